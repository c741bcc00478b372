#!/usr/bin/env bash
# Idle footprint of the connector with no server configured, after SECONDS_IDLE seconds
# (default 60), once with the window (offscreen platform) and once headless:
#   RSS            resident pages now (VmRSS), and the peak (VmHWM)
#   private dirty  pages written by this process alone (Private_Dirty of smaps_rollup): what
#                  one more connector really costs, as clean library pages are shared
#   CPU            user + system time over the idle period, in % of one core
# and, when gdb is installed, how long `gdb -batch -p PID -ex 'info threads'` takes to attach
# to the windowed connector, list its threads and detach (killed after 60 s).
#   bash bench/footprint.sh [seconds]
# VELARIX_EXE names another build of the program to measure (default build/velarix-connector).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
exe=${VELARIX_EXE:-build/velarix-connector}
[ -x "$exe" ] || { echo "build first: bash scripts/build.sh" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$exe" "$work/velarix-connector"
echo '{}' > "$work/settings.json"
ticks=$(getconf CLK_TCK)

mb() { awk -v k="$1" 'BEGIN{printf "%.1f", k/1024}'; }

measure() {
  local label=$1; shift
  "$@" 2>"$work/$label.log" &
  local pid=$!
  sleep "$secs"
  local rss hwm dirty cpu
  rss=$(awk '/^VmRSS/ {print $2}' /proc/$pid/status)
  hwm=$(awk '/^VmHWM/ {print $2}' /proc/$pid/status)
  dirty=$(awk '/^Private_Dirty/ {print $2}' /proc/$pid/smaps_rollup)
  cpu=$(awk -v t="$ticks" -v s="$secs" '{printf "%.3f", ($14 + $15) / t / s * 100}' /proc/$pid/stat)
  local attach=""
  if [ "$label" = window ] && command -v gdb >/dev/null; then
    local t0 t1
    t0=$(date +%s%N)
    if timeout -s KILL 60 gdb -batch -p $pid -ex 'info threads' >"$work/gdb.log" 2>&1; then
      t1=$(date +%s%N)
      attach=$(printf '   gdb attach %d ms' $(( (t1 - t0) / 1000000 )))
    else
      attach='   gdb attach: no answer within 60 s'
      kill -CONT $pid 2>/dev/null || true
    fi
  fi
  kill -TERM $pid
  wait $pid || true
  printf '%-9s RSS %5s MB (peak %5s MB)   private dirty %5s MB   CPU %s %% of one core over %s s%s\n' \
    "$label" "$(mb "$rss")" "$(mb "$hwm")" "$(mb "$dirty")" "$cpu" "$secs" "$attach"
}

QT_QPA_PLATFORM=offscreen measure window "$work/velarix-connector"
measure headless "$work/velarix-connector" --headless
