#!/usr/bin/env bash
# Every benchmark in one go, one table at the end: figure, reference, ratio, goal.
# References are measured in the same run wherever they can run here (Node's vm for scripts,
# the bare target for the test endpoint, the concurrency limit for slow targets); the machine is
# shared and noisy, so compare ratios, not absolute figures, between runs.
#   bench/all.sh [build-dir] [quick]
# quick: shorter runs (a smoke test of the scripts, not figures to quote). Builds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
QUICK=${2:-}
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

if [ "$QUICK" = quick ]; then
    JS_BLOCKS=3 JS_N=5 JOBS=500 SLOW_JOBS=500 HTTP_SECONDS=2
else
    # Runs of several seconds: a rate counts from the first activation to the last completion,
    # so filling and draining the slots weigh less (with 5,000 jobs the 100 ms target's rate came
    # out 2-3% below its steady rate), and the tracing rows compare runs long enough to settle.
    JS_BLOCKS=15 JS_N=20 JOBS=15000 SLOW_JOBS=20000 HTTP_SECONDS=10
fi

run() {  # name, command...: runs one benchmark, keeps its output, shows it as it goes
    local name=$1
    shift
    echo "== $name: $*" >&2
    "$@" > "$OUT/$name.txt" 2>&1 || { cat "$OUT/$name.txt" >&2; echo "$name failed" >&2; exit 1; }
    cat "$OUT/$name.txt" >&2
}
field() {  # file, awk pattern, field number: the first match
    awk -v n="$3" "/$2/ { v = \$n; gsub(/[^0-9.]/, \"\", v); print v; exit }" "$OUT/$1.txt"
}

run js bash bench/js_bench.sh "$BUILD" "$JS_BLOCKS" "$JS_N"
run jobs bash bench/jobs_bench.sh "$BUILD" "$JOBS"
run jobs_wide bash bench/jobs_bench.sh "$BUILD" "$JOBS" 0 256 512
run jobs_slow bash bench/jobs_bench.sh "$BUILD" "$SLOW_JOBS" 100 256 512
run http bash bench/http_bench.sh "$BUILD" "$HTTP_SECONDS" 16
run tracing bash bench/jobs_bench.sh tracing "$BUILD" "$JOBS"

js_ours=$(field js '^median_library_ms' 2)
js_node=$(field js '^median_node_ms' 2)
js_ratio=$(field js '^ratio_library_to_node ' 2)
jobs_rate=$(field jobs 'completed jobs\/s' 3)
jobs_cpu=$(field jobs 'CPU per job' 5)
wide_rate=$(field jobs_wide 'completed jobs\/s' 3)
wide_cpu=$(field jobs_wide 'CPU per job' 5)
slow_rate=$(field jobs_slow 'completed jobs\/s' 3)
http_rps=$(awk '/^POST \/kestrune\/test, keep-alive/ { print $(NF-3); exit }' "$OUT/http.txt")
http_ceiling=$(awk '/^bare target, close/ { print $(NF-3); exit }' "$OUT/http.txt")
# The rate after each "== tracing <variant>" line.
traced() { awk -v v="$1" '$0 == "== tracing " v { on = 1 } on && /completed jobs\/s/ { gsub(/[^0-9.]/, "", $3); print $3; exit }' "$OUT/tracing.txt"; }
trace_off=$(traced off)
trace_on=$(traced on)
trace_hang=$(traced hanging)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf (b > 0 ? "%.2f" : "-"), (b > 0 ? a / b : 0) }'; }

echo
echo "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2/1048576 }' /proc/meminfo), $(uname -r), $(date -u +%Y-%m-%dT%H:%MZ)"
printf '| %-44s | %-14s | %-34s | %-6s | %-18s |\n' work figure reference ratio goal
printf '|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..46})" "$(printf -- '-%.0s' {1..16})" \
    "$(printf -- '-%.0s' {1..36})" "$(printf -- '-%.0s' {1..8})" "$(printf -- '-%.0s' {1..20})"
row() { printf '| %-44s | %-14s | %-34s | %-6s | %-18s |\n' "$@"; }
row "script with moment.js and lodash" "$js_ours ms" "Node vm, fresh context: $js_node ms" "$js_ratio" "<= 0.5"
row "fast target, default settings: CPU per job" "$jobs_cpu ms" "0.38 ms (earlier figure)" \
    "$(ratio "$jobs_cpu" 0.38)" "<= 0.3 ms"
row "fast target, default settings: jobs/s" "$jobs_rate" "1718 (earlier figure)" "$(ratio "$jobs_rate" 1718)" ">= 1"
row "fast target, Concurrency 256: CPU per job" "$wide_cpu ms" "default settings: $jobs_cpu ms" \
    "$(ratio "$wide_cpu" "$jobs_cpu")" "<= 1"
row "fast target, Concurrency 256: jobs/s" "$wide_rate" "default settings: $jobs_rate" \
    "$(ratio "$wide_rate" "$jobs_rate")" ">= 1"
row "100 ms target, Concurrency 256: jobs/s" "$slow_rate" "limit 256 / 0.1 s: 2560" \
    "$(ratio "$slow_rate" 2560)" ">= 0.9"
row "POST /kestrune/test, 16 keep-alive clients" "$http_rps req/s" "target, new connections: $http_ceiling" \
    "$(ratio "$http_rps" "$http_ceiling")" ">= 0.5"
row "fast target, tracing at ratio 1: jobs/s" "$trace_on" "tracing off: $trace_off" \
    "$(ratio "$trace_on" "$trace_off")" ">= 0.85"
row "fast target, collector hanging: jobs/s" "$trace_hang" "tracing off: $trace_off" \
    "$(ratio "$trace_hang" "$trace_off")" ">= 0.85"
