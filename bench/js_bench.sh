#!/usr/bin/env bash
# Script evaluation against Node's vm module, then the RSS after 1000 evaluations on 4 threads.
# The machine is shared and noisy: blocks of our evaluations alternate with blocks of Node's,
# and the figure is the median of the per-block ratios. Builds nothing.
#   bench/js_bench.sh <build-dir> [blocks] [evaluations per block]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:?usage: bench/js_bench.sh <build-dir> [blocks] [evaluations per block]}
BLOCKS=${2:-25}
N=${3:-20}
BIN="$BUILD/bench/kestrune_bench_js"
[ -x "$BIN" ] || { echo "missing $BIN (build target kestrune_bench_js)" >&2; exit 1; }
NODE=${NODE:-/usr/bin/node}

"$BIN" --paired "$BLOCKS" "$N" "$NODE" bench/js_bench.js 2>&1
"$BIN" --rss 1000 4 2>&1
