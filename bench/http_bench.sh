#!/usr/bin/env bash
# Load test of POST /kestrune/test with wrk, beside the bare JSON target in the same run.
# Every test request makes one outbound call that opens a new connection, so the target's
# Connection: close rate is the ceiling for the service.
#   bench/http_bench.sh [build-dir] [seconds-per-run] [connections]
# Loopback only; all processes started here are stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
SECONDS_PER_RUN=${2:-10}
CONNS=${3:-16}
KESTRUNE="$BUILD/src/kestrune"
TARGET="$BUILD/bench/kestrune_bench_target"
for bin in "$KESTRUNE" "$TARGET"; do
    [ -x "$bin" ] || { echo "missing $bin: run scripts/build.sh first" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/setup.sh installs it)" >&2; exit 1; }

source bench/lib.sh

# The JSON target.
start_target "$TARGET"

# Redis for the service's start-up check.
start_redis

# No gateway listens there: the job worker idles while the test endpoint is measured.
start_kestrune "127.0.0.1:1" "MaxLoggerLength: 4096"

cat > "$WORK/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"url":"http://127.0.0.1:$TARGET_PORT/","method":"GET","paramList":[{"name":"data_id"}]}'
wrk.headers["Content-Type"] = "application/json"
LUA

# Prints "<requests/s> <p50 ms> <p99 ms> <non-2xx>" for one wrk run.
run_wrk() {
    local out
    out=$(wrk -t2 -c"$CONNS" -d"${SECONDS_PER_RUN}s" --timeout 10s --latency "$@")
    echo "$out" > "$WORK/last.wrk"
    awk '
        function ms(v) { if (v ~ /us$/) return v/1000; if (v ~ /ms$/) return v+0; if (v ~ /s$/) return v*1000; return v }
        /Requests\/sec:/ { rps = $2 }
        /^ +50%/ { p50 = ms($2) }
        /^ +99%/ { p99 = ms($2) }
        /Non-2xx/ { bad = $NF }
        END { printf "%.0f %.2f %.2f %d\n", rps, p50, p99, bad }' <<<"$out"
}

# Figures of the idle service, before any request.
proc_field() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$KPID/status"; }
IDLE_THREADS=$(proc_field Threads)
IDLE_RSS_KB=$(proc_field VmRSS)

# Warm up both peers.
wrk -t1 -c2 -d1s "http://127.0.0.1:$TARGET_PORT/" >/dev/null
wrk -t1 -c2 -d1s -s "$WORK/post.lua" "http://127.0.0.1:$HTTP_PORT/kestrune/test" >/dev/null

printf "%-34s %10s %9s %9s %8s\n" "run ($CONNS connections, ${SECONDS_PER_RUN}s)" "req/s" "p50 ms" "p99 ms" "non-2xx"
declare -A RPS
for mode in keep-alive close; do
    extra=()
    [ "$mode" = close ] && extra=(-H "Connection: close")
    read -r rps p50 p99 bad < <(run_wrk "${extra[@]}" "http://127.0.0.1:$TARGET_PORT/")
    RPS[target-$mode]=$rps
    printf "%-34s %10s %9s %9s %8s\n" "bare target, $mode" "$rps" "$p50" "$p99" "$bad"
    # The thread count halfway through the run.
    (sleep "$((SECONDS_PER_RUN / 2))"; proc_field Threads > "$WORK/threads.$mode") &
    sampler=$!
    read -r rps p50 p99 bad < <(run_wrk "${extra[@]}" -s "$WORK/post.lua" "http://127.0.0.1:$HTTP_PORT/kestrune/test")
    wait "$sampler"
    RPS[service-$mode]=$rps
    printf "%-34s %10s %9s %9s %8s\n" "POST /kestrune/test, $mode" "$rps" "$p50" "$p99" "$bad"
done
ceiling=${RPS[target-close]}
for mode in keep-alive close; do
    awk -v s="${RPS[service-$mode]}" -v c="$ceiling" -v m="$mode" \
        'BEGIN { printf "service %s / target close ceiling: %.0f%%\n", m, (c > 0 ? 100*s/c : 0) }'
done
echo "service peak RSS: $(awk '/VmHWM/ { printf "%.1f MB", $2/1024 }' "/proc/$KPID/status")"
echo "service idle: RSS $((IDLE_RSS_KB / 1024)) MB, $IDLE_THREADS threads"
for mode in keep-alive close; do
    echo "service threads under $CONNS $mode clients: $(cat "$WORK/threads.$mode")"
done
