#!/usr/bin/env bash
# Builds the Debian package: build/velarix-connector_<version>_<arch>.deb, with the connector,
# the effects lab, the menu entry, the user service and the documentation.
#   bash scripts/package.sh
# Install it with `apt install ./build/velarix-connector_<version>_amd64.deb`.
#
# Only what the two programs take is installed and built: no test or benchmark libraries, no
# Node.js and no npm packages. The build tree is a separate one, build-deb/, configured without
# the tests and the benchmarks, so the development tree build/ keeps its own settings.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVELARIX_BUILD_TESTS=OFF -DVELARIX_BUILD_BENCH=OFF >/dev/null
cmake --build build-deb --target velarix-connector velarix-effects
mkdir -p build
cpack -G DEB --config build-deb/CPackConfig.cmake -B build
