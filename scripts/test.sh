#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit tests and the whole paths through
# the built binary, then the sanitizer builds (scripts/sanitize.sh; KESTRUNE_SANITIZERS=0 skips
# them). Extra arguments go to the first ctest run (e.g. -L unit, -R Logger).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Every C++ source must match .clang-format before anything is built.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
else
    find src tests tools bench -name '*.cpp' -o -name '*.h' | xargs clang-format --dry-run -Werror
fi
bash scripts/build.sh
build_dir=${KESTRUNE_BUILD_DIR:-build}
ctest --test-dir "$build_dir" --output-on-failure -j2 --timeout 300 "$@"
if [ "${KESTRUNE_SANITIZERS:-1}" != 0 ]; then
    bash scripts/sanitize.sh
fi
