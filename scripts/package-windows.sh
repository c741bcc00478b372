#!/usr/bin/env bash
# The Windows installer (NSIS): build-win/velarix-connector-setup-<version>.exe, built from the
# cross-built executables (scripts/build-windows.sh), their icon (ImageMagick draws the pages'
# picture from it) and the documentation rendered to HTML (scripts/render-docs.sh).
#   scripts/package-windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."
command -v makensis >/dev/null || { echo "package-windows: makensis missing: run scripts/setup.sh windows" >&2; exit 1; }
bash scripts/build-windows.sh velarix-connector velarix-connector-console
bash scripts/render-docs.sh build-win/doc
# The picture of the first and last pages: the icon on the dark of its own background.
icons=build-win/packaging/icon
convert -size 164x314 xc:'#1e293b' \( "$icons/256.png" -resize 120x120 \) -gravity north -geometry +0+60 -composite \
  -type truecolor "BMP3:$icons/wizard.bmp"
version=$(sed -n 's/^project(velarix_connector VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
out="build-win/velarix-connector-setup-$version.exe"
# The script is UTF-8 (its texts have accents); makensis would read it in another code page.
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DBUILD="$PWD/build-win" -DDOCS="$PWD/build-win/doc" \
  -DICON="$PWD/$icons/velarix-connector.ico" -DWIZARD="$PWD/$icons/wizard.bmp" -DOUT="$PWD/$out" packaging/windows/installer.nsi
echo "package-windows: $out ($(du -k "$out" | cut -f1) kB)"
