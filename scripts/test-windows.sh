#!/usr/bin/env bash
# Cross-builds the Windows programs and their test suites, then runs each suite under Wine as
# one ctest test (the executable whole, less what tests/windows-exclusions.txt names with its
# reason), against the same native peers as on Linux: node's Socket.IO server, loopback HTTP
# devices, UDP receivers. Prints each suite's result and time; exits non-zero on any failure.
#   scripts/test-windows.sh [ctest arguments, e.g. -R net_tests]
# WINEPREFIX defaults to ~/.wine-velarix, made on first use.
set -euo pipefail
cd "$(dirname "$0")/.."
# The window's suite needs a display: without one, the whole run moves to a virtual one, so
# that the Wine desktop, made by the first program started, has it from the start.
if [ -z "${DISPLAY:-}" ]; then
  command -v xvfb-run >/dev/null || { echo "test-windows: xvfb-run missing: run scripts/setup.sh windows" >&2; exit 1; }
  exec xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" "$@"
fi
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || { echo "test-windows: $wine missing: run scripts/setup.sh windows" >&2; exit 1; }
command -v node >/dev/null || { echo "test-windows: node missing: run scripts/setup.sh" >&2; exit 1; }
[ -d tests/peer/node_modules/socket.io ] || { echo "test-windows: tests/peer/node_modules missing: run scripts/setup.sh" >&2; exit 1; }

start=$SECONDS
bash scripts/build-windows.sh
echo "test-windows: built in $((SECONDS - start)) s"

export WINEDEBUG=-all WINEPREFIX=${WINEPREFIX:-$HOME/.wine-velarix}
# The prefix is made once, before the suites start side by side; one wineserver then serves
# every start instead of each start waiting for one of its own.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "test-windows: making the Wine prefix $WINEPREFIX"
  "$wine" wineboot --init >/dev/null 2>&1
fi
/usr/lib/wine/wineserver -p 2>/dev/null || true  # (one may be running already)
# A crash prints its backtrace and the suite fails; no dialog waits for a click on the display.
"$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT

echo "test-windows: left out (tests/windows-exclusions.txt):"
grep -v '^[[:space:]]*\(#\|$\)' tests/windows-exclusions.txt | sed 's/^/  /'
cd build-win
ctest --output-on-failure --timeout 600 -j2 "$@"
[ $# -eq 0 ] || exit 0   # a chosen part of the suites only
cd ..
# The console program as a terminal runs it (Ctrl+C), and the installer in a fresh prefix.
bash tests/windows/console_test.sh build-win
bash scripts/package-windows.sh
bash tests/windows/installer_test.sh build-win/velarix-connector-setup-*.exe
echo "test-windows: everything passed in $((SECONDS - start)) s"
