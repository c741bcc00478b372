#!/usr/bin/env bash
# Builds (scripts/sanitizer-build.sh) and runs the whole test suite twice more: under
# AddressSanitizer with UndefinedBehaviorSanitizer (clang, build-asan/, which also holds the fuzz
# targets of scripts/fuzz.sh), and under ThreadSanitizer (GCC, build-tsan/). Any report fails
# the run.
#   bash scripts/test-sanitizers.sh [asan|tsan]...   (both when none is named)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh fuzz   # clang for the AddressSanitizer build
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
  start=$(date +%s)
  bash scripts/sanitizer-build.sh "$kind"
  built=$(date +%s)
  (
    cd "build-$kind"
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:suppressions=$supp/asan.supp"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp"
    ctest --output-on-failure --timeout 600 -j2
  )
  echo "sanitizers: $kind built in $((built - start)) s, tested in $(($(date +%s) - built)) s"
done
