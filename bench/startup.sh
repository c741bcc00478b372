#!/usr/bin/env bash
# Start-up time to a visible window: from exec until the window "Velarix" is mapped on a
# virtual X display, over RUNS runs (default 10). Needs Xvfb and xdotool (installed if missing).
#   bash bench/startup.sh [runs]
# VELARIX_EXE names another build of the program to measure (default build/velarix-connector).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
for tool in Xvfb:xvfb xdotool:xdotool; do
  command -v "${tool%%:*}" >/dev/null || apt-get install -y -qq "${tool##*:}" >/dev/null
done
exe=${VELARIX_EXE:-build/velarix-connector}
[ -x "$exe" ] || { echo "build first: bash scripts/build.sh" >&2; exit 1; }
work=$(mktemp -d)
cp "$exe" "$work/velarix-connector"
echo '{}' > "$work/settings.json"
display=:$(( 90 + RANDOM % 100 ))
Xvfb "$display" -screen 0 1024x768x24 >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$work"' EXIT
export DISPLAY=$display
for _ in $(seq 100); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.05; done
times=()
refused=0
while [ ${#times[@]} -lt "$runs" ]; do
  t0=$(date +%s%N)
  "$work/velarix-connector" 2>"$work/run.log" &
  pid=$!
  # xdotool's own --sync polls twice a second; poll faster here.
  deadline=$(( $(date +%s) + 10 ))
  shown=1
  until xdotool search --onlyvisible --name '^Velarix$' >/dev/null 2>&1; do
    [ "$(date +%s)" -lt "$deadline" ] || { echo "no window within 10 s" >&2; cat "$work/run.log" >&2; kill $pid; exit 1; }
    # Under this polling, a busy Xvfb now and then refuses a connection; the connector then
    # rightly goes on headless. Such a run says nothing about start-up: it is done again.
    if grep -q 'se ejecuta sin ventana' "$work/run.log"; then shown=0; break; fi
    sleep 0.005
  done
  t1=$(date +%s%N)
  kill -TERM $pid
  wait $pid || true
  if [ $shown = 1 ]; then
    times+=($(( (t1 - t0) / 1000000 )))
  else
    refused=$((refused + 1))
    [ $refused -le "$runs" ] || { echo "the X server refused the connector $refused times" >&2; exit 1; }
  fi
done
[ $refused = 0 ] || echo "($refused runs repeated: the X server refused the connection)"
printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "start-up to visible window: median %d ms, min %d ms, max %d ms over %d runs\n", a[int((NR+1)/2)], a[1], a[NR], NR}'
