#!/usr/bin/env bash
# The Windows installer (NSIS): build-win/velarix-connector-setup-<version>.exe, built from the
# cross-built executables (scripts/build-windows.sh), their icon and the documentation rendered
# to HTML (scripts/render-docs.sh).
#   scripts/package-windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."
command -v makensis >/dev/null || { echo "package-windows: makensis missing: run scripts/setup.sh windows" >&2; exit 1; }
bash scripts/build-windows.sh velarix-connector velarix-connector-console
bash scripts/render-docs.sh build-win/doc
version=$(sed -n 's/^project(velarix_connector VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
out="build-win/velarix-connector-setup-$version.exe"
# The script is UTF-8 (its texts have accents); makensis would read it in another code page.
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DBUILD="$PWD/build-win" -DDOCS="$PWD/build-win/doc" \
  -DICON="$PWD/build-win/packaging/icon/velarix-connector.ico" -DOUT="$PWD/$out" packaging/windows/installer.nsi
echo "package-windows: $out ($(du -k "$out" | cut -f1) kB)"
