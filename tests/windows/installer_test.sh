#!/usr/bin/env bash
# The Windows installer as a user runs it, under Wine in a fresh prefix: a silent install with
# the defaults (start at login, no desktop shortcut), the files, the documentation as HTML pages,
# the Start-menu entries and the registry entries it leaves; the installed connector writes its
# settings with --init into %APPDATA%\Velarix and registers with the npm Socket.IO server; an
# upgrade keeps the settings, takes the choices it is given and keeps the earlier ones when given
# none, and closes a running connector as its close button does, then starts it again; the silent
# uninstall closes the running windowed connectors the same way, ends the console program,
# removes the program and its entries, leaves no executable behind and keeps the settings and
# the log.
#   tests/windows/installer_test.sh SETUP.exe
set -euo pipefail
cd "$(dirname "$0")/../.."
# The windowed connector needs a display: without one, the whole test moves to a virtual one.
if [ -z "${DISPLAY:-}" ]; then
  command -v xvfb-run >/dev/null || { echo "installer_test: xvfb-run missing: run scripts/setup.sh windows" >&2; exit 1; }
  exec xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" "$@"
fi
setup=$(realpath "$1")
wine=/usr/lib/wine/wine64
work=$(mktemp -d)
export WINEDEBUG=-all WINEPREFIX=$work/prefix
peer_pid=""; connector_pid=""; window_pid=""; console_pid=""; other_pid=""
cleanup() {
  for pid in "$connector_pid" "$window_pid" "$console_pid" "$other_pid"; do [ -n "$pid" ] && kill "$pid" 2>/dev/null || true; done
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
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# Waits up to $2 seconds for a line of the server's that matches the extended regex $1.
server_said() {
  local i
  for ((i = 0; i < ${2:-30} * 10; i++)); do
    grep -Eq "$1" "$work/peer.out" && return 0
    sleep 0.1
  done
  return 1
}
# The Socket.IO ids of the connections that registered instance $1, one a line.
sids_of() { grep '"name":"register-connector"' "$work/peer.out" | grep "\"instanceId\":\"$1\"" | sed -n 's/.*"sid":"\([^"]*\)".*/\1/p' | uniq; }
registrations() { sids_of "$1" | wc -l; }
# Waits up to $3 seconds for a connection that registers instance $1 after the $2 there were;
# its id in $sid.
new_registration() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    sid=$(sids_of "$1" | sed -n "$(($2 + 1))p")
    [ -n "$sid" ] && return 0
    sleep 0.1
  done
  return 1
}
# Whether process $1 (a child of this script) has ended.
ended() { ! kill -0 "$1" 2>/dev/null || [ "$(ps -o stat= -p "$1" | cut -c1)" = Z ]; }
# Runs a program of the prefix as copy $1 through cmd.exe, which writes the program's exit status
# into $work/$1.status when it ends: Wine's own status of a process ended from outside is not
# reliably the one it was given, Windows' is (0: it closed by itself, 1: the uninstaller ended
# it). $2: "window" or "console"; the program and its arguments follow. The pid in $pid.
run_copy() {
  local name=$1 kind=$2; shift 2
  local bat="$work/$name.bat" line='@%*'
  [ "$kind" = window ] && line='@start "" /wait %*'
  printf '%s\r\n@echo exit %%errorlevel%%\r\n' "$line" >"$bat"
  $wine cmd /c "Z:${bat//\//\\}" "$@" >"$work/$name.status" 2>"$work/$name.err" &
  pid=$!
}
# Waits up to $2 seconds for copy $1 (started by run_copy, its pid $3) to end; its exit status in
# $status.
await_exit() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do ended "$3" && break; sleep 0.1; done
  ended "$3" || return 1
  wait "$3" 2>/dev/null || true
  status=$(tr -d '\r' <"$work/$1.status" | sed -n 's/^exit //p')
}
$wine wineboot -i >/dev/null 2>&1 || true     # the prefix, created once (about 15 s)
# A crash prints its backtrace; no dialog waits for a click on the display.
$wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
user_dir="$WINEPREFIX/drive_c/users/$(id -un)"   # Wine names the profile after the Unix user
user=$(basename "$user_dir")
programs="$user_dir/AppData/Local/Programs/Velarix"
settings="$user_dir/AppData/Roaming/Velarix/settings.json"
log="$user_dir/AppData/Local/Velarix/connector.log"
start_menu="$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Velarix"
desktop_link="$user_dir/Desktop/Conector Velarix.lnk"
RUN='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
UNINSTALL='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\VelarixConnector'
exe_win="C:\\users\\$user\\AppData\\Local\\Programs\\Velarix\\velarix-connector.exe"

# A script's typo is refused before anything is installed.
status=0; $wine "$setup" /S /AUTOSTART=si || status=$?
[ "$status" = 2 ] || fail "/AUTOSTART=si returned $status, not 2"
check "an option value other than 0 or 1 stops the installer, which installs nothing" test ! -e "$programs"

$wine "$setup" /S || fail "the silent install returned $?"
/usr/lib/wine/wineserver -w
check "the programs and the uninstaller are in %LOCALAPPDATA%\\Programs\\Velarix" test -f "$programs/velarix-connector.exe" -a -f "$programs/velarix-connector-console.exe" -a -f "$programs/Uninstall.exe"
check "the documentation is installed as HTML pages, with the pictures they show" test -f "$programs/README.html" -a -f "$programs/docs/settings.html" -a -f "$programs/docs/windows-window.png"
check "and no Markdown" test -z "$(find "$programs" -name '*.md')"
check "the effect gallery that the effects page shows" test -f "$programs/docs/gallery/009_rainbow.gif" -a -f "$programs/docs/gallery/index.html"
check "the sample server with its instructions" test -f "$programs/docs/sample-server/server.js" -a -f "$programs/docs/sample-server/package.json" -a -f "$programs/docs/sample-server/README.html"
check "the pages link one another as HTML" grep -q 'href="docs/settings.html#where-the-file-is"' "$programs/README.html"
check "the Start-menu entry" test -f "$start_menu/Conector Velarix.lnk"
check "the Start-menu entry of the documentation" test -f "$start_menu/Documentación.lnk"
check "which opens its index" sh -c "tr -d '\\000' <'$start_menu/Documentación.lnk' | grep -q 'Velarix.README.html'"
check "no desktop shortcut by default" test ! -e "$desktop_link"
check "listed among the installed apps" reg_has "$UNINSTALL" DisplayName "Conector Velarix"
check "with its version" reg_has "$UNINSTALL" DisplayVersion "$(sed -n 's/^project(velarix_connector VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
check "and a silent uninstall command" reg_has "$UNINSTALL" QuietUninstallString 'Uninstall.exe" /S'
check "start at login by default" reg_has "$RUN" VelarixConnector "velarix-connector.exe"

# The npm Socket.IO server, answering the status endpoint and the device list by itself. It
# ends when its standard input does: this script holds it open.
mkfifo "$work/peer.in"
node tests/peer/server.js <"$work/peer.in" >"$work/peer.out" 2>"$work/peer.err" &
peer_pid=$!
exec 4>"$work/peer.in"
server_said '"type":"listening"' 20 || fail "the test server did not start: $(cat "$work/peer.err")"
port=$(sed -n 's/.*"type":"listening","port":\([0-9]*\).*/\1/p' "$work/peer.out")
[ -n "$port" ] || fail "no port in: $(cat "$work/peer.out")"

init_out=$($wine "$exe_win" --init "http://127.0.0.1:$port" --instance instalado 2>&1 | tr -d '\r')
echo "$init_out" | grep -q 'Configuración guardada en C:\\users\\'"$user"'\\AppData\\Roaming\\Velarix\\settings.json' \
  || fail "--init said: $init_out"
check "--init wrote %APPDATA%\\Velarix\\settings.json" grep -q '"instanceId": *"instalado"' "$settings"

$wine "$exe_win" --headless >"$work/connector.err" 2>&1 &
connector_pid=$!
server_said '"name":"register-connector".*"instalado"' 30 || fail "the installed connector did not register: $(cat "$work/connector.err")"
echo "installer_test: ok: the installed connector registered with the server"
for _ in $(seq 100); do grep -q "Registrado con el servidor" "$work/connector.err" && break; sleep 0.1; done
kill "$connector_pid"; wait "$connector_pid" 2>/dev/null || true; connector_pid=""
/usr/lib/wine/wineserver -k 2>/dev/null || true
check "its log is in %LOCALAPPDATA%\\Velarix" grep -q "Registrado con el servidor" "$log"

# An upgrade told to drop start at login and to make a desktop shortcut.
$wine "$setup" /S /AUTOSTART=0 /DESKTOP=1 || fail "the upgrade returned $?"
/usr/lib/wine/wineserver -w
check "the upgrade keeps the settings" grep -q '"instanceId": *"instalado"' "$settings"
check "the upgrade drops start at login when told" reg_lacks_value "$RUN" VelarixConnector
check "and makes the desktop shortcut when told" test -f "$desktop_link"

# An upgrade told nothing, while the connector runs with its window: the earlier choices stay,
# and the running copy is closed as its close button closes it (it ends by itself, status 0; one
# ended by force would end with 1), then started again.
before=$(registrations instalado)
run_copy instalado window "$exe_win"
connector_pid=$pid
new_registration instalado "$before" 30 || fail "the windowed connector did not register: $(cat "$work/instalado.err")"
first_sid=$sid
before=$(registrations instalado)
$wine "$setup" /S || fail "the upgrade over a running connector returned $?"
await_exit instalado 15 "$connector_pid" || fail "the connector still runs after the upgrade"
connector_pid=""
[ "$status" = 0 ] || fail "the running connector ended with status $status, not by itself"
server_said "\"type\":\"disconnect\",\"sid\":\"$first_sid\"" 10 || fail "the server did not see the running connector leave"
echo "installer_test: ok: the upgrade closes the running connector as its close button does: it ends by itself and leaves the server"
check "the upgrade keeps start at login off when told nothing" reg_lacks_value "$RUN" VelarixConnector
check "and the desktop shortcut" test -f "$desktop_link"
new_registration instalado "$before" 30 || fail "the upgraded connector was not started again"
echo "installer_test: ok: the silent upgrade starts the connector it closed"
restarted_sid=$sid

# Three more copies, on settings of their own: one with its window, the console program as a
# script would leave it running, and a copy of it in a folder of its own, which is not the
# installed program's to end.
for name in ventana consola otra; do
  mkdir -p "$work/$name"
  printf '{"serverUrl":"http://127.0.0.1:%s","instanceId":"%s"}' "$port" "$name" >"$work/$name/settings.json"
done
run_copy ventana window "$exe_win" --settings "Z:$work/ventana/settings.json"
window_pid=$pid
new_registration ventana 0 30 || fail "the second windowed connector did not register: $(cat "$work/ventana.err")"
window_sid=$sid
run_copy consola console "$programs/velarix-connector-console.exe" --headless --settings "Z:$work/consola/settings.json"
console_pid=$pid
new_registration consola 0 30 || fail "the console program did not register: $(cat "$work/consola.err")"
console_sid=$sid
cp "$programs/velarix-connector-console.exe" "$work/otra/"
$wine "$work/otra/velarix-connector-console.exe" --headless >"$work/otra.err" 2>&1 &
other_pid=$!
new_registration otra 0 30 || fail "the copy in a folder of its own did not register: $(cat "$work/otra.err")"
other_sid=$sid

# The silent uninstall while they run.
started=$(now_ms)
$wine "$programs/Uninstall.exe" /S || fail "the silent uninstall returned $?"
await_exit ventana 30 "$window_pid" || fail "the windowed connector still runs after the uninstall"
window_ms=$(($(now_ms) - started))
[ "$status" = 0 ] || fail "the windowed connector ended with status $status, not by itself"
await_exit consola 30 "$console_pid" || fail "the console program still runs after the uninstall"
console_ms=$(($(now_ms) - started))
[ "$status" = 1 ] || fail "the console program ended with status $status, not 1 (ended by the uninstaller)"
echo "installer_test: ok: the uninstaller closes a windowed connector as its close button does (it ended by itself $window_ms ms after the uninstaller started)"
echo "installer_test: ok: and ends the console program ($console_ms ms after the uninstaller started)"
for sid in "$restarted_sid" "$window_sid" "$console_sid"; do
  server_said "\"type\":\"disconnect\",\"sid\":\"$sid\"" 60 || fail "the server did not see connection $sid leave"
done
echo "installer_test: ok: the server sees the three leave"
check "the copy in a folder of its own still runs" sh -c "! grep -q '\"type\":\"disconnect\",\"sid\":\"$other_sid\"' '$work/peer.out' && kill -0 $other_pid"
kill "$other_pid"; wait "$other_pid" 2>/dev/null || true; other_pid=""
# Every program of the prefix has ended, the connector the upgrade started among them.
timeout 60 /usr/lib/wine/wineserver -w || fail "a program of the prefix still runs a minute after the uninstall"
echo "installer_test: ok: nothing runs any more; the uninstall ended $(($(now_ms) - started)) ms after it started"
for _ in $(seq 50); do [ -e "$programs" ] || break; sleep 0.2; done
check "the uninstaller removes the program folder, no executable left" test ! -e "$programs"
check "and its entry among the installed apps" reg_lacks_key "$UNINSTALL"
check "and start at login" reg_lacks_value "$RUN" VelarixConnector
check "and the Start-menu entries" test ! -e "$start_menu"
check "and the desktop shortcut" test ! -e "$desktop_link"
check "and keeps the user's settings" test -f "$settings"
check "and the log" test -f "$log"
echo "installer_test: passed"
