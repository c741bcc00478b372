#!/usr/bin/env bash
# The Windows installer as a user runs it, under Wine in a fresh prefix: a silent install with
# "start at login", the files, the Start-menu entry and the registry entries it leaves; the
# installed connector writes its settings with --init into %APPDATA%\Velarix and registers with
# the npm Socket.IO server; an upgrade keeps the settings and drops the unticked start at login;
# the silent uninstall removes the program and its entries and keeps the settings and the log.
#   tests/windows/installer_test.sh SETUP.exe
set -euo pipefail
cd "$(dirname "$0")/../.."
setup=$(realpath "$1")
wine=/usr/lib/wine/wine64
work=$(mktemp -d)
export WINEDEBUG=-all WINEPREFIX=$work/prefix
peer_pid=""; connector_pid=""
cleanup() {
  [ -n "$connector_pid" ] && kill "$connector_pid" 2>/dev/null || true
  [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null || true
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "installer_test: FAIL: $*" >&2; exit 1; }
check() { local what=$1; shift; "$@" >/dev/null 2>&1 || fail "$what"; echo "installer_test: ok: $what"; }
reg_has() { $wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | grep -q "$3"; }
reg_lacks_key() { ! $wine reg query "$1" >/dev/null 2>&1; }
reg_lacks_value() { ! $wine reg query "$1" /v "$2" >/dev/null 2>&1; }

$wine wineboot -i >/dev/null 2>&1 || true     # the prefix, created once (about 15 s)
user_dir="$WINEPREFIX/drive_c/users/$(id -un)"   # Wine names the profile after the Unix user
user=$(basename "$user_dir")
programs="$user_dir/AppData/Local/Programs/Velarix"
settings="$user_dir/AppData/Roaming/Velarix/settings.json"
log="$user_dir/AppData/Local/Velarix/connector.log"
RUN='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
UNINSTALL='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\VelarixConnector'
exe_win="C:\\users\\$user\\AppData\\Local\\Programs\\Velarix\\velarix-connector.exe"

$wine "$setup" /S /AUTOSTART=1 || fail "the silent install returned $?"
/usr/lib/wine/wineserver -w
check "the programs and the uninstaller are in %LOCALAPPDATA%\\Programs\\Velarix" test -f "$programs/velarix-connector.exe" -a -f "$programs/velarix-connector-console.exe" -a -f "$programs/Uninstall.exe"
check "the documentation is installed, the README and the pictures it links" test -f "$programs/README.md" -a -f "$programs/docs/settings.md" -a -f "$programs/docs/windows-window.png"
check "the effect gallery that effects.md shows" test -f "$programs/docs/gallery/009_rainbow.gif"
check "the Start-menu entry" test -f "$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Velarix/Conector Velarix.lnk"
check "listed among the installed apps" reg_has "$UNINSTALL" DisplayName "Conector Velarix"
check "with its version" reg_has "$UNINSTALL" DisplayVersion "$(sed -n 's/^project(velarix_connector VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
check "and a silent uninstall command" reg_has "$UNINSTALL" QuietUninstallString 'Uninstall.exe" /S'
check "start at login" reg_has "$RUN" VelarixConnector "velarix-connector.exe"

# The npm Socket.IO server, answering the status endpoint and the device list by itself.
# The server ends when its standard input does: this script holds it open.
mkfifo "$work/peer.in" "$work/peer.out"
node tests/peer/server.js <"$work/peer.in" >"$work/peer.out" 2>"$work/peer.err" &
peer_pid=$!
exec 4>"$work/peer.in" 3<"$work/peer.out"
read -r -t 20 first <&3 || fail "the test server did not start: $(cat "$work/peer.err")"
port=$(echo "$first" | sed -n 's/.*"port":\([0-9]*\).*/\1/p')
[ -n "$port" ] || fail "no port in: $first"

init_out=$($wine "$exe_win" --init "http://127.0.0.1:$port" --instance instalado 2>&1 | tr -d '\r')
echo "$init_out" | grep -q 'Configuracion guardada en C:\\users\\'"$user"'\\AppData\\Roaming\\Velarix\\settings.json' \
  || fail "--init said: $init_out"
check "--init wrote %APPDATA%\\Velarix\\settings.json" grep -q '"instanceId": *"instalado"' "$settings"

$wine "$exe_win" --headless >"$work/connector.err" 2>&1 &
connector_pid=$!
registered=""
while read -r -t 30 line <&3; do
  case "$line" in *'"name":"register-connector"'*'"instalado"'*) registered=yes; break ;; esac
done
[ -n "$registered" ] || fail "the installed connector did not register: $(cat "$work/connector.err")"
echo "installer_test: ok: the installed connector registered with the server"
for _ in $(seq 100); do grep -q "Registrado con el servidor" "$work/connector.err" && break; sleep 0.1; done
kill "$connector_pid"; wait "$connector_pid" 2>/dev/null || true; connector_pid=""
/usr/lib/wine/wineserver -k 2>/dev/null || true
check "its log is in %LOCALAPPDATA%\\Velarix" grep -q "Registrado con el servidor" "$log"

# An upgrade without "start at login": the settings stay, the earlier choice goes.
$wine "$setup" /S || fail "the upgrade returned $?"
/usr/lib/wine/wineserver -w
check "the upgrade keeps the settings" grep -q '"instanceId": *"instalado"' "$settings"
check "the upgrade drops the unticked start at login" reg_lacks_value "$RUN" VelarixConnector

$wine "$programs/Uninstall.exe" /S || fail "the silent uninstall returned $?"
/usr/lib/wine/wineserver -w
for _ in $(seq 50); do [ -e "$programs" ] || break; sleep 0.2; done
check "the uninstaller removes the program folder" test ! -e "$programs"
check "and its entry among the installed apps" reg_lacks_key "$UNINSTALL"
check "and the Start-menu entry" test ! -e "$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Velarix"
check "and keeps the user's settings" test -f "$settings"
check "and the log" test -f "$log"
echo "installer_test: passed"
