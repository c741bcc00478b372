#!/usr/bin/env bash
# Configures and builds one sanitizer build tree, everything or only the targets named:
#   asan: build-asan/, clang with AddressSanitizer and UndefinedBehaviorSanitizer; the libraries
#         also carry libFuzzer's coverage hooks, so the fuzz targets (build-asan/fuzz/<name>)
#         link against the very objects the test suite ran: one build for both.
#   tsan: build-tsan/, GCC with ThreadSanitizer.
#   scripts/sanitizer-build.sh asan|tsan [target...]
# Used by scripts/test-sanitizers.sh and scripts/fuzz.sh; scripts/setup.sh fuzz installs clang.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:?asan or tsan}
shift
case "$kind" in
  asan) compiler=clang++ fuzz=ON
        flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined" ;;
  tsan) compiler=g++ fuzz=OFF
        flags="-fsanitize=thread" ;;
  *) echo "sanitizer-build: unknown sanitizer: $kind" >&2; exit 2 ;;
esac
# -O1 and line tables only: reports keep their file and line, and the extra builds of the whole
# program stay within CI's time.
flags="$flags -O1 -g1 -fno-omit-frame-pointer"
cmake -S . -B "build-$kind" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_COMPILER="$compiler" \
  -DVELARIX_BUILD_BENCH=OFF -DVELARIX_FUZZ="$fuzz" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
targets=()
if [ $# -gt 0 ]; then targets=(--target "$@"); fi
cmake --build "build-$kind" "${targets[@]}"
