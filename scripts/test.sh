#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit tests and the whole paths through
# the built binary. Extra arguments go to ctest (e.g. -L unit, -R Logger).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
build_dir=${KESTRUNE_BUILD_DIR:-build}
ctest --test-dir "$build_dir" --output-on-failure -j2 --timeout 300 "$@"
