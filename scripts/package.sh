#!/usr/bin/env bash
# Builds the Debian package: build/velarix-connector_<version>_<arch>.deb, with the connector,
# the effects lab, the menu entry, the user service and the documentation.
#   bash scripts/package.sh
# Install it with `apt install ./build/velarix-connector_<version>_amd64.deb`.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# Only the two programs: packing does not need the tests and the benchmarks.
scripts/build.sh velarix-connector velarix-effects
(cd build && cpack -G DEB --config CPackConfig.cmake)
