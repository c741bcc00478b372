#!/usr/bin/env bash
# Cross-builds the Windows connector with mingw-w64 into build-win/ (scripts/setup.sh windows
# installs the toolchain): build-win/velarix-connector.exe, one self-contained file, and the
# test executables that run under Wine (scripts/test-windows.sh).
#   scripts/build-windows.sh [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
# The test executables are configured with everything else, and their loopback servers need
# cpp-httplib as one header: fetched once into build-win/cpp-httplib/ (nothing when it is there).
bash scripts/windows-httplib.sh
cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DVELARIX_BUILD_TESTS=ON >/dev/null
targets=()
if [ $# -gt 0 ]; then targets=(--target "$@"); fi
cmake --build build-win "${targets[@]}"
