#!/usr/bin/env bash
# The console build as a terminal runs it, under Wine: velarix-connector-console.exe --headless
# from a folder whose name has accents and spaces registers with the npm Socket.IO server, its
# log reaches standard error with "\n" line ends, and Ctrl+C (SIGINT to Wine arrives as
# CTRL_C_EVENT) takes the bounded close: status 0 within a second, the server sees it leave.
#   tests/windows/console_test.sh [build-win]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-build-win}")
wine=/usr/lib/wine/wine64
work=$(mktemp -d)
export WINEDEBUG=-all WINEPREFIX=${WINEPREFIX:-$HOME/.wine-velarix}
peer_pid=""; connector_pid=""
cleanup() {
  [ -n "$connector_pid" ] && kill -9 "$connector_pid" 2>/dev/null || true
  [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "console_test: FAIL: $*" >&2; exit 1; }

# The server ends when its standard input does: this script holds it open.
mkfifo "$work/peer.in" "$work/peer.out"
node tests/peer/server.js <"$work/peer.in" >"$work/peer.out" 2>"$work/peer.err" &
peer_pid=$!
exec 4>"$work/peer.in" 3<"$work/peer.out"
read -r -t 20 first <&3 || fail "the test server did not start: $(cat "$work/peer.err")"
port=$(echo "$first" | sed -n 's/.*"port":\([0-9]*\).*/\1/p')

folder="$work/José Núñez/Escritorio/conector"
mkdir -p "$folder"
cp "$build/velarix-connector-console.exe" "$folder/"
printf '{"serverUrl":"http://127.0.0.1:%s","instanceId":"consola"}' "$port" >"$folder/settings.json"
# Started from another folder: the settings can only be found beside the executable.
(cd "$work" && exec $wine "$folder/velarix-connector-console.exe" --headless) 2>"$work/connector.err" &
connector_pid=$!
registered=""
while read -r -t 60 line <&3; do
  case "$line" in *'"name":"register-connector"'*'"consola"'*) registered=yes; break ;; esac
done
[ -n "$registered" ] || fail "no registration: $(cat "$work/connector.err")"
for _ in $(seq 100); do grep -q "Registrado con el servidor" "$work/connector.err" && break; sleep 0.1; done
grep -q "Registrado con el servidor" "$work/connector.err" || fail "no log on standard error: $(cat "$work/connector.err")"
grep -q $'\r' "$work/connector.err" && fail "standard error has \\r\\n line ends"
echo "console_test: ok: registered from a folder with accents and spaces, log on standard error"

start=$(date +%s%N)
kill -INT "$connector_pid"
status=0
wait "$connector_pid" || status=$?
connector_pid=""
ms=$(( ($(date +%s%N) - start) / 1000000 ))
[ "$status" = 0 ] || fail "Ctrl+C ended it with status $status"
[ "$ms" -lt 1000 ] || fail "Ctrl+C took $ms ms"
left=""
while read -r -t 5 line <&3; do
  case "$line" in *'"type":"disconnect"'*) left=yes; break ;; esac
done
[ -n "$left" ] || fail "the server did not see it leave"
echo "console_test: ok: Ctrl+C ends it in $ms ms with status 0, the server sees it leave"
echo "console_test: passed"
