#!/usr/bin/env bash
# The Windows tests' loopback HTTP servers need cpp-httplib whole: Debian's libcpp-httplib-dev
# ships it split into a header and a Linux library. This takes the same version's Debian source
# package through apt-get (deb-src lists of its own, in a folder of their own: the system's apt
# setup is left as it is), applies Debian's patches and leaves the single header at
#   build-win/cpp-httplib/httplib.h
# which cmake/windows-libraries.cmake takes. Does nothing when it is there already.
#   scripts/windows-httplib.sh
set -euo pipefail
cd "$(dirname "$0")/.."
out=build-win/cpp-httplib
[ -f "$out/httplib.h" ] && exit 0
version=$(dpkg-query -W -f='${source:Version}' libcpp-httplib-dev 2>/dev/null || true)
[ -n "$version" ] || { echo "libcpp-httplib-dev is not installed: run scripts/setup.sh" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/parts" "$work/lists/partial" "$work/cache/archives/partial" "$work/src"
# The same mirrors and keys as the system's binary lists, for sources.
sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$work/parts/debian.sources"
apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/parts"
          -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o APT::Sandbox::User=root)
apt-get "${apt_opts[@]}" -qq update
(cd "$work/src" && apt-get "${apt_opts[@]}" -qq source --download-only "cpp-httplib=$version" >/dev/null)
tar -C "$work/src" -xf "$work"/src/cpp-httplib_*.orig.tar.*
tar -C "$work/src" -xf "$work"/src/cpp-httplib_*.debian.tar.*
tree=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d ! -name debian | head -1)
if [ -f "$work/src/debian/patches/series" ]; then
  while read -r p; do
    case "$p" in ''|'#'*) continue ;; esac
    patch -s -d "$tree" -p1 <"$work/src/debian/patches/$p"
  done <"$work/src/debian/patches/series"
fi
mkdir -p "$out"
cp "$tree/httplib.h" "$tree/LICENSE" "$out/"
echo "cpp-httplib $version (whole header) in $out"
