#!/usr/bin/env bash
# Builds and runs the whole test suite twice more: under AddressSanitizer with
# UndefinedBehaviorSanitizer, and under ThreadSanitizer. Any report fails the run.
#   bash scripts/test-sanitizers.sh [asan|tsan]...   (both when none is named)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(asan tsan)
# Run as root, the process tests start the connector as nobody, and the sanitizer runtime in it
# reads the suppression files named below: they are handed over from a folder every user can
# read, as the tests hand over a copy of the connector, whatever the checkout's folders allow.
supp=$(mktemp -d)
trap 'rm -rf "$supp"' EXIT
cp tests/sanitizers/*.supp "$supp/"
chmod 755 "$supp"
chmod 644 "$supp"/*.supp
if [ "$(id -u)" = 0 ] && [ -x /usr/bin/setpriv ] &&
   ! /usr/bin/setpriv --reuid=nobody --regid=nogroup --clear-groups test -r "$supp/asan.supp"; then
  echo "test-sanitizers: nobody cannot read $supp: set TMPDIR to a folder every user can read" >&2
  exit 1
fi

for kind in "${kinds[@]}"; do
  case "$kind" in
    asan) flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined" ;;
    tsan) flags="-fsanitize=thread" ;;
    *) echo "unknown sanitizer: $kind" >&2; exit 2 ;;
  esac
  dir="build-$kind"
  start=$(date +%s)
  # -O1 and line tables only: reports keep their file and line, and the two extra builds of the
  # whole program stay within CI's time.
  flags="$flags -O1 -g1 -fno-omit-frame-pointer"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=None -DVELARIX_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
  cmake --build "$dir"
  built=$(date +%s)
  (
    cd "$dir"
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:suppressions=$supp/asan.supp"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp"
    ctest --output-on-failure --timeout 600 -j2
  )
  echo "sanitizers: $kind built in $((built - start)) s, tested in $(($(date +%s) - built)) s"
done
