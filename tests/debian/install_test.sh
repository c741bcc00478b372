#!/usr/bin/env bash
# The Debian package as a venue technician installs it: apt installs it with its dependencies,
# the menu entry and the user service are in place, `velarix-connector` typed by a user (not
# root, with a home of its own) writes its settings with --init into ~/.config/velarix,
# registers with the npm Socket.IO server and logs to ~/.local/state/velarix; apt removes it
# and leaves the user's settings and log. Needs root (apt) and the build tree of scripts/test.sh.
#   tests/debian/install_test.sh [build-folder]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
[ "$(id -u)" = 0 ] || { echo "install_test: needs root (apt)" >&2; exit 1; }
work=$(mktemp -d)
chmod 755 "$work"
peer_pid=""; connector_pid=""; installed=""
cleanup() {
  # A failed run leaves the machine as it found it.
  [ -n "$installed" ] && DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq velarix-connector >/dev/null 2>&1 || true
  [ -n "$connector_pid" ] && kill "$connector_pid" 2>/dev/null || true
  [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "install_test: FAIL: $*" >&2; exit 1; }
check() { local what=$1; shift; "$@" >/dev/null 2>&1 || fail "$what"; echo "install_test: ok: $what"; }

if dpkg-query -W -f='${Status}' velarix-connector 2>/dev/null | grep -q "install ok installed"; then
  fail "velarix-connector is installed on this machine already: remove it first (apt-get remove velarix-connector)"
fi
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null
deb=$(echo "$work"/deb/velarix-connector_*.deb)
[ -f "$deb" ] || fail "cpack made no package"

DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >"$work/apt.log" 2>&1 || fail "apt install: $(tail -5 "$work/apt.log")"
installed=yes
check "the programs are on the PATH" test -x /usr/bin/velarix-connector -a -x /usr/bin/velarix-effects
check "the menu entry" test -f /usr/share/applications/velarix-connector.desktop
check "the user service" test -f /usr/lib/systemd/user/velarix-connector.service
check "the example settings" test -f /usr/share/doc/velarix-connector/examples/settings.json
check "the documentation as HTML pages" test -f /usr/share/doc/velarix-connector/README.html -a -f /usr/share/doc/velarix-connector/docs/settings.html
check "the sample server with its instructions" test -f /usr/share/doc/velarix-connector/docs/sample-server/server.js -a -f /usr/share/doc/velarix-connector/docs/sample-server/README.html
check "--version" sh -c "velarix-connector --version | grep -qx 'velarix-connector $(sed -n 's/^project(velarix_connector VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)'"

# A user of its own, as on a venue's PC: nobody, with a home folder in the work folder.
home="$work/home"
mkdir -p "$home"
chown nobody "$home"
# An array, not a function: started in the background, the function would be a subshell of its
# own, and its pid not the connector's.
as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups env -i HOME="$home" PATH=/usr/bin:/bin)

# The server ends when its standard input does: this script holds it open.
mkfifo "$work/peer.in" "$work/peer.out"
(cd tests/peer && exec node server.js) <"$work/peer.in" >"$work/peer.out" 2>"$work/peer.err" &
peer_pid=$!
exec 4>"$work/peer.in" 3<"$work/peer.out"
read -r -t 20 first <&3 || fail "the test server did not start: $(cat "$work/peer.err")"
port=$(echo "$first" | sed -n 's/.*"port":\([0-9]*\).*/\1/p')

# Without settings, the hint names the documentation where the package put it.
hint=$(timeout -s TERM 3 "${as_user[@]}" velarix-connector --headless 2>&1 || true)
echo "$hint" | grep -qF "(formato en /usr/share/doc/velarix-connector/docs/settings.html)" ||
  fail "without a server the hint does not name the installed page: $hint"
echo "install_test: ok: the hint names the installed settings page"

out=$("${as_user[@]}" velarix-connector --init "http://127.0.0.1:$port" --instance paquete 2>&1) || fail "--init: $out"
[ "$out" = "Configuración guardada en $home/.config/velarix/settings.json" ] || fail "--init said: $out"
echo "install_test: ok: --init writes ~/.config/velarix/settings.json"

"${as_user[@]}" velarix-connector --headless >"$work/connector.err" 2>&1 &
connector_pid=$!
registered=""
while read -r -t 30 line <&3; do
  case "$line" in *'"name":"register-connector"'*'"paquete"'*) registered=yes; break ;; esac
done
[ -n "$registered" ] || fail "the installed connector did not register: $(cat "$work/connector.err")"
echo "install_test: ok: the installed connector registered with the server"
for _ in $(seq 100); do grep -q "Registrado con el servidor" "$work/connector.err" && break; sleep 0.1; done
kill -TERM "$connector_pid"
status=0; wait "$connector_pid" || status=$?
connector_pid=""
[ "$status" = 0 ] || fail "the connector ended with status $status on SIGTERM: $(tail -5 "$work/connector.err")"
pgrep -u nobody -f '^velarix-connector' >/dev/null && fail "a connector is still running after SIGTERM"
echo "install_test: ok: SIGTERM ends it with status 0"
grep -q "Registrado con el servidor" "$home/.local/state/velarix/connector.log" || fail "no log in ~/.local/state/velarix: $(cat "$work/connector.err")"
echo "install_test: ok: its log is in ~/.local/state/velarix"

DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq velarix-connector >"$work/apt.log" 2>&1 || fail "apt remove: $(tail -5 "$work/apt.log")"
installed=""
check "apt removes the programs" test ! -e /usr/bin/velarix-connector -a ! -e /usr/bin/velarix-effects
check "and the menu entry" test ! -e /usr/share/applications/velarix-connector.desktop
check "and keeps the user's settings" test -f "$home/.config/velarix/settings.json"
check "and the log" test -f "$home/.local/state/velarix/connector.log"
echo "install_test: passed"
