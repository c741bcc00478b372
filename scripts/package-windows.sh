#!/usr/bin/env bash
# The Windows installer (NSIS): build-win/velarix-connector-setup-<version>.exe, built from the
# cross-built executable (scripts/build-windows.sh) and the documentation.
#   scripts/package-windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."
command -v makensis >/dev/null || { echo "package-windows: makensis missing: run scripts/setup.sh windows" >&2; exit 1; }
bash scripts/build-windows.sh velarix-connector velarix-connector-console
version=$(sed -n 's/^project(velarix_connector VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
out="build-win/velarix-connector-setup-$version.exe"
makensis -V2 -DVERSION="$version" -DBUILD="$PWD/build-win" -DDOCS="$PWD/docs" \
  -DOUT="$PWD/$out" packaging/windows/installer.nsi
echo "package-windows: $out ($(du -k "$out" | cut -f1) kB)"
