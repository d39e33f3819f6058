#!/usr/bin/env bash
# Refreshes docs/playground.png (1280x800) and docs/playground-mobile.png (390x844): builds the
# binary, then runs the browser tests, which take the screenshots after a run of the page.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${KESTRUNE_BUILD_DIR:-build}
KESTRUNE_BUILD_TARGETS=kestrune bash scripts/build.sh
KESTRUNE_BINARY="$build_dir/src/kestrune" PLAYGROUND_SCREENSHOT="$PWD/docs/playground.png" \
    node --test --test-concurrency=1 tests/browser/playground.test.mjs
echo "playground_screenshot: wrote docs/playground.png and docs/playground-mobile.png"
