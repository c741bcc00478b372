#!/usr/bin/env bash
# Idle footprint of the connector with no server configured: peak RSS and CPU share after
# SECONDS_IDLE seconds (default 60), once with the window (offscreen platform) and once headless.
#   bash bench/footprint.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
exe=build/velarix-connector
[ -x "$exe" ] || { echo "build first: bash scripts/build.sh" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$exe" "$work/"
echo '{}' > "$work/settings.json"
ticks=$(getconf CLK_TCK)

measure() {
  local label=$1; shift
  "$@" 2>"$work/$label.log" &
  local pid=$!
  sleep "$secs"
  local hwm cpu
  hwm=$(awk '/VmHWM/ {print $2}' /proc/$pid/status)
  cpu=$(awk -v t="$ticks" -v s="$secs" '{printf "%.3f", ($14 + $15) / t / s * 100}' /proc/$pid/stat)
  kill -TERM $pid
  wait $pid || true
  printf '%-9s peak RSS %6.1f MB   CPU %s %% of one core over %s s\n' "$label" "$(awk -v k="$hwm" 'BEGIN{print k/1024}')" "$cpu" "$secs"
}

QT_QPA_PLATFORM=offscreen measure window "$work/velarix-connector"
measure headless "$work/velarix-connector" --headless
