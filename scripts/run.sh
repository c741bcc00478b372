#!/usr/bin/env bash
# Installs what is missing, builds, and starts the connector (arguments are passed on,
# e.g. --headless). settings.json is read from build/, beside the executable.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
exec build/velarix-connector "$@"
