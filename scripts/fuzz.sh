#!/usr/bin/env bash
# Builds the fuzz targets (clang's libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer)
# into build-fuzz/, replays each committed corpus (fuzz/corpus/<target>/), then fuzzes each target
# for N seconds, two at a time. A crash, a hang (10 s for one input), a leak or a broken invariant
# fails the run; the input that did it is kept under build-fuzz/findings/<target>/, and what the
# run found new under build-fuzz/corpus/<target>/ (the committed corpora are only read).
#   bash scripts/fuzz.sh [seconds] [target...]    (default 20 s, every target)
#   VELARIX_FUZZ_JOBS=N: N targets at a time (default 2)
# Replaying a finding: build-fuzz/fuzz/<target> build-fuzz/findings/<target>/crash-...
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
shift || true
scripts/setup.sh fuzz

start=$(date +%s)
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DVELARIX_FUZZ=ON -DVELARIX_BUILD_TESTS=OFF -DVELARIX_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build build-fuzz --target velarix_fuzzers
built=$(date +%s)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do
    name=$(basename "$source" .cpp)
    targets+=("${name%_fuzz}")
  done
fi

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p build-fuzz/logs

# One target: replay its corpus, then fuzz. Its log is build-fuzz/logs/<target>.log.
fuzz_one() {
  local t=$1
  local corpus=fuzz/corpus/$t new=build-fuzz/corpus/$t findings=build-fuzz/findings/$t
  local log=build-fuzz/logs/$t.log
  mkdir -p "$corpus" "$new" "$findings"
  local opts=(-timeout=10 -rss_limit_mb=2048 -artifact_prefix="$findings/" -print_final_stats=1)
  [ -f "fuzz/$t.dict" ] && opts+=(-dict="fuzz/$t.dict")
  # Its engines and render threads allocate in the background of every input, and still run
  # when the process exits: LeakSanitizer's check at exit then waits for ever on their thread
  # registry. Leaks are not looked for there at all, during the run or at its end.
  local asan=$ASAN_OPTIONS
  [ "$t" = handle_command ] && opts+=(-detect_leaks=0) && asan="abort_on_error=1:detect_leaks=0"
  # Its flood inputs are poll replies of up to 8 MiB, which the client reads in a scan; listing
  # their millions of packets, or throwing for each, breaks these bounds.
  [ "$t" = engineio_codec ] && opts+=(-timeout=5 -malloc_limit_mb=64 -rss_limit_mb=1024)
  # A run that hangs past its time (outside any one input, where -timeout cannot see it) is a
  # failure, never a stalled CI.
  if ! ASAN_OPTIONS=$asan timeout -k 10 600 "build-fuzz/fuzz/$t" "${opts[@]}" -runs=0 "$corpus" >"$log" 2>&1; then
    echo "fuzz: $t: FAILED replaying fuzz/corpus/$t" >&2
    tail -n 40 "$log" >&2
    return 1
  fi
  if ! ASAN_OPTIONS=$asan timeout -k 10 $((seconds + 600)) "build-fuzz/fuzz/$t" "${opts[@]}" -max_total_time="$seconds" \
      "$new" "$corpus" >>"$log" 2>&1; then
    echo "fuzz: $t: FAILED (input kept in $findings/)" >&2
    tail -n 60 "$log" >&2
    return 1
  fi
  local runs
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*$')
  echo "fuzz: $t: ${runs:-?} executions in ${seconds} s, $(ls "$corpus" | wc -l) corpus files replayed, no failure"
}

# Two at a time: the machine has two cores (VELARIX_FUZZ_JOBS sets another number).
jobs=${VELARIX_FUZZ_JOBS:-2}
failed=0
passed=0
pids=()
names=()
reap_one() {
  local i
  wait -n "${pids[@]}" 2>/dev/null || true
  for i in "${!pids[@]}"; do
    if ! kill -0 "${pids[$i]}" 2>/dev/null; then
      if wait "${pids[$i]}"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
      unset 'pids[i]' 'names[i]'
    fi
  done
  pids=("${pids[@]}")
  names=("${names[@]}")
}
for t in "${targets[@]}"; do
  [ -f "fuzz/${t}_fuzz.cpp" ] || { echo "fuzz: no target $t" >&2; exit 2; }
  while [ ${#pids[@]} -ge "$jobs" ]; do reap_one; done
  fuzz_one "$t" &
  pids+=($!)
  names+=("$t")
done
while [ ${#pids[@]} -gt 0 ]; do reap_one; done

echo "fuzz: built in $((built - start)) s, fuzzed in $(($(date +%s) - built)) s"
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
