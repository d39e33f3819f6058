#!/usr/bin/env bash
# Script evaluation against Node's vm module, in the same run, then the RSS after 1000
# evaluations on 4 threads. Builds nothing.
#   bench/js_bench.sh <build-dir> [evaluations]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:?usage: bench/js_bench.sh <build-dir> [evaluations]}
N=${2:-300}
BIN="$BUILD/bench/kestrune_bench_js"
[ -x "$BIN" ] || { echo "missing $BIN (build target kestrune_bench_js)" >&2; exit 1; }
NODE=${NODE:-/usr/bin/node}

ours=$("$BIN" --median "$N" 2>&1)
node_out=$("$NODE" bench/js_bench.js "$N")
echo "$ours"
echo "$node_out"
lib=$(awk '/median_library_ms/ {print $2}' <<<"$ours")
node=$(awk '/median_node_ms/ {print $2}' <<<"$node_out")
lib_cpu=$(awk '/median_library_cpu_ms/ {print $2}' <<<"$ours")
node_cpu=$(awk '/median_node_cpu_ms/ {print $2}' <<<"$node_out")
awk -v a="$lib" -v b="$node" 'BEGIN { printf "ratio_library_to_node %.2f (goal <= 0.70)\n", a / b }'
awk -v a="$lib_cpu" -v b="$node_cpu" 'BEGIN { printf "ratio_library_to_node_cpu %.2f\n", a / b }'
"$BIN" --rss 1000 4 2>&1
