#!/usr/bin/env bash
# Configures and builds into build/: everything (the program is build/velarix-connector), or
# only the targets named.
#   scripts/build.sh [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=()
if [ $# -gt 0 ]; then targets=(--target "$@"); fi
cmake --build build "${targets[@]}"
