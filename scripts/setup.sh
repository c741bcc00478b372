#!/usr/bin/env bash
# Installs what the build and the tests need and is not there yet: Debian packages through
# apt-get, and the npm test peer from its committed lock file. Safe to run again.
#   scripts/setup.sh [fuzz] [windows] | build
#     fuzz:    clang and its libFuzzer runtime as well (scripts/fuzz.sh)
#     windows: the mingw-w64 cross compiler, Wine and Xvfb (scripts/build-windows.sh,
#              scripts/test-windows.sh)
#     build:   only what building the two programs and their Debian package takes: no test or
#              benchmark libraries, no Node.js, no npm packages (scripts/package.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-}"
wants() { local m; for m in "${@:2}"; do [ "$m" = "$1" ] && return 0; done; return 1; }

packages=(cmake ninja-build g++ pkg-config
          qt6-base-dev libcurl4-openssl-dev nlohmann-json3-dev
          libcli11-dev libpng-dev libgif-dev
          libasio-dev                      # the effects' device loop (header only; Windows too)
          libcpp-httplib-dev               # the panel's loopback server (and the tests' devices)
          dpkg-dev file                    # the Debian package: dpkg-shlibdeps, and what it reads
          cmark-gfm                        # the documentation rendered to HTML (scripts/render-docs.sh)
          librsvg2-bin)                    # the program's icon drawn from its SVG (rsvg-convert)
if [ "$mode" != build ]; then
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev
             desktop-file-utils systemd    # the package's tests: desktop-file-validate, systemd-analyze
             chromium)                     # the panel's page in a real browser (puppeteer-core)
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi
wants fuzz "$@" && packages+=(clang libclang-rt-14-dev)
# Wine 8 runs the 64-bit programs only (no wine32): enough for what is built here. Xvfb and
# xdotool for the window's test, imagemagick for its screenshot, NSIS for the installer.
wants windows "$@" && packages+=(g++-mingw-w64-x86-64-posix wine64 xvfb xauth xdotool imagemagick nsis)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Again whenever the lock file is newer than what npm last installed from it.
if [ "$mode" != build ] && [ -f tests/peer/package-lock.json ] &&
   { [ ! -f tests/peer/node_modules/.package-lock.json ] ||
     [ tests/peer/package-lock.json -nt tests/peer/node_modules/.package-lock.json ]; }; then
  echo "setup: installing the Socket.IO test peer and puppeteer-core"
  (cd tests/peer && npm ci --no-audit --no-fund --loglevel=error)
fi
