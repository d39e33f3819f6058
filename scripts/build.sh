#!/usr/bin/env bash
# Configures and builds kestrune into build/ (or $KESTRUNE_BUILD_DIR). Extra arguments go to cmake;
# $KESTRUNE_BUILD_TARGETS names the targets to build (default: all, tests and benchmarks included).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${KESTRUNE_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
# shellcheck disable=SC2086 # a list of target names
ninja -C "$build_dir" -j2 ${KESTRUNE_BUILD_TARGETS:-}
