#!/usr/bin/env bash
# Script evaluation against Node's vm module, then the RSS after 1000 evaluations on 4 threads.
# The machine is shared and noisy: each of our evaluations is followed by one of Node's, and
# the figure is the median of the pairwise ratios. Builds nothing.
#   bench/js_bench.sh <build-dir> [evaluation pairs]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:?usage: bench/js_bench.sh <build-dir> [evaluation pairs]}
N=${2:-500}
BIN="$BUILD/bench/kestrune_bench_js"
[ -x "$BIN" ] || { echo "missing $BIN (build target kestrune_bench_js)" >&2; exit 1; }
NODE=${NODE:-/usr/bin/node}

"$BIN" --paired "$N" "$NODE" bench/js_bench.js 2>&1
"$BIN" --rss 1000 4 2>&1
