#!/usr/bin/env bash
# Throughput of the job pipeline: JOBS webhook jobs (one variable placeholder, no script)
# through the development gateway, kestrune and a local JSON target, all on loopback.
# Prints completed jobs per second, kestrune's CPU time per job, its peak RSS and its thread
# count (the most seen while the jobs ran).
#   bench/jobs_bench.sh [build-dir] [jobs] [target-delay-ms] [concurrency] [max-jobs-active] [poll|stream]
# Without concurrency and max-jobs-active the worker runs with its defaults (4 and 32); stream
# turns on StreamEnabled.
#
# Latency of one job at a time, polling versus streaming: JOBS jobs enqueued one every
# INTERVAL ms into an idle worker; prints the median (and 90th percentile) time from enqueue to
# completion, as the gateway clocks them, for each mode. Both modes run twice: against a gateway
# that long-polls (it answers a waiting ActivateJobs as soon as a job arrives) and against one
# with long polling off (a job waits for the worker's next poll).
#   bench/jobs_bench.sh latency [build-dir] [jobs=1000] [interval-ms=5] [target-delay-ms=0]
#
# Throughput with tracing: the same JOBS jobs three times, each with a fresh gateway and worker:
# tracing off, tracing on at ratio 1 exporting to a collector that accepts every export, and
# tracing on with a collector that never answers.
#   bench/jobs_bench.sh tracing [build-dir] [jobs=5000] [target-delay-ms=0]
set -euo pipefail
cd "$(dirname "$0")/.."
TRACING=0
if [ "${1:-}" = tracing ]; then
    TRACING=1
    shift
fi
if [ "${1:-}" = latency ]; then
    LATENCY=1
    shift
    BUILD=${1:-build}
    JOBS=${2:-1000}
    INTERVAL=${3:-5}
    DELAY=${4:-0}
    MODE=poll
else
    LATENCY=0
    BUILD=${1:-build}
    JOBS=${2:-5000}
    DELAY=${3:-0}
    CONCURRENCY=${4:-}
    MAX_JOBS=${5:-}
    MODE=${6:-poll}
fi
KESTRUNE="$BUILD/src/kestrune"
GATEWAY="$BUILD/tools/kestrune-devgateway"
TARGET="$BUILD/bench/kestrune_bench_target"
for bin in "$KESTRUNE" "$GATEWAY" "$TARGET"; do
    [ -x "$bin" ] || { echo "missing $bin: run scripts/build.sh first" >&2; exit 1; }
done

source bench/lib.sh

start_target "$TARGET" "$DELAY"

# start_gateway [flags...]: sets GPID, GRPC_ADDR and HTTP_ADDR.
start_gateway() {
    rm -f "$WORK/gateway.out"
    "$GATEWAY" serve --grpc 127.0.0.1:0 --http 127.0.0.1:0 "$@" > "$WORK/gateway.out" &
    GPID=$!
    PIDS+=("$GPID")
    wait_line "$WORK/gateway.out"
    read -r _ GRPC_ADDR _ HTTP_ADDR < "$WORK/gateway.out"
}

start_redis

config=$(printf '{"url":"http://127.0.0.1:%s/device/${id}","method":"GET","paramList":[{"name":"data_id"}]}' "$TARGET_PORT")

if [ "$LATENCY" = 1 ]; then
    for gateway_kind in long-polling no-long-polling; do
        if [ "$gateway_kind" = long-polling ]; then start_gateway; else start_gateway --no-long-polling; fi
        for mode in poll stream; do
            extra=""
            [ "$mode" = stream ] && extra="StreamEnabled: true"
            start_kestrune "$GRPC_ADDR" "" "$extra"
            # Idle: the worker's long poll (and stream) are open before the first job.
            sleep 1
            python3 - "$HTTP_ADDR" "$config" "$JOBS" "$INTERVAL" "$mode" "$DELAY" "$gateway_kind" <<'PY'
import http.client, json, statistics, sys, time
addr, config, jobs, interval, mode = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
gateway_kind = sys.argv[7]
host, port = addr.rsplit(":", 1)
conn = http.client.HTTPConnection(host, int(port), timeout=30)
def call(method, target, body=None):
    conn.request(method, target, body=body, headers={"Content-Type": "application/json"})
    r = conn.getresponse()
    return json.loads(r.read())
before = call("GET", "/stats")
job = json.dumps({"type": "kestrune-bench", "bpmnProcessId": "bench", "elementId": "step1",
                  "customHeaders": {"config": config}, "variables": {"#project": "p1", "id": "A-7"},
                  "retries": 1})
keys, start = [], time.monotonic()
for i in range(jobs):
    # Paced on the schedule, not on the previous request: a slow request does not shift the rest.
    wait = start + i * interval / 1000 - time.monotonic()
    if wait > 0:
        time.sleep(wait)
    keys += call("POST", "/jobs", job)["keys"]
latencies, deadline = [], time.monotonic() + 120
for key in keys:
    left = max(0, int((deadline - time.monotonic()) * 1000))
    j = call("GET", f"/jobs/{key}?wait={left}")
    if j["state"] != "completed":
        sys.exit(f"job {key} not completed: {j['state']}")
    latencies.append(j["completedMs"] - j["createdMs"])
after = call("GET", "/stats")
latencies.sort()
p90 = latencies[int(len(latencies) * 0.9) - 1]
print(f"{gateway_kind} gateway, {mode}: {jobs} jobs one every {interval:g} ms, target delay {sys.argv[6]} ms: enqueue to completion median "
      f"{statistics.median(latencies):.1f} ms, p90 {p90} ms, max {latencies[-1]} ms; "
      f"jobs pushed {after['jobsPushed'] - before['jobsPushed']}, "
      f"polled {after['jobsPolled'] - before['jobsPolled']}, "
      f"ActivateJobs calls {after['activateRequests'] - before['activateRequests']}")
PY
            kill "$KPID"
            wait "$KPID" 2>/dev/null || true
        done
        kill "$GPID"
        wait "$GPID" 2>/dev/null || true
    done
    exit 0
fi

# Runs the throughput measurement once (the rest of this script) when sourced as a function.
throughput() {
start_gateway

zeebe_extra=""
[ -n "$CONCURRENCY" ] && zeebe_extra="Concurrency: $CONCURRENCY"
[ -n "$MAX_JOBS" ] && zeebe_extra="${zeebe_extra:+$zeebe_extra, }MaxJobsActive: $MAX_JOBS"
[ "$MODE" = stream ] && zeebe_extra="${zeebe_extra:+$zeebe_extra, }StreamEnabled: true"
start_kestrune "$GRPC_ADDR" "" "$zeebe_extra"

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$KPID/stat"; }
threads() { awk '/^Threads:/ { print $2 }' "/proc/$KPID/status"; }
CLK_TCK=$(getconf CLK_TCK)
threads_idle=$(threads)
body=$(python3 -c 'import json,sys; print(json.dumps({"type":"kestrune-bench","bpmnProcessId":"bench","elementId":"step1","customHeaders":{"config":sys.argv[1]},"variables":{"#project":"p1","id":"A-7"},"retries":1,"count":int(sys.argv[2])}))' "$config" "$JOBS")

cpu_before=$(cpu_ticks)
threads_max=$threads_idle
curl -sf -X POST "http://$HTTP_ADDR/jobs" -H 'Content-Type: application/json' -d "$body" > /dev/null
deadline=$((SECONDS + 600))
while :; do
    t=$(threads)
    [ "$t" -gt "$threads_max" ] && threads_max=$t
    stats=$(curl -sf "http://$HTTP_ADDR/stats")
    # Failed for good (retries 1): in incident; a job handed back by a full streaming worker
    # keeps its retries and comes round again.
    # Read in the shell: a process per look would take CPU from what is measured.
    done_jobs=0
    [[ $stats =~ \"completions\":([0-9]+) ]] && done_jobs=${BASH_REMATCH[1]}
    [[ $stats =~ \"incident\":([0-9]+) ]] && done_jobs=$((done_jobs + BASH_REMATCH[1]))
    [ "$done_jobs" -ge "$JOBS" ] && break
    [ "$SECONDS" -lt "$deadline" ] || { echo "timed out: $stats" >&2; exit 1; }
    sleep 0.2
done
cpu_after=$(cpu_ticks)

python3 - "$stats" "$JOBS" "$((cpu_after - cpu_before))" "$CLK_TCK" "$(awk '/VmHWM/ { print $2 }' /proc/$KPID/status)" "$threads_idle" "$threads_max" "$DELAY" "${CONCURRENCY:-default}" "${MAX_JOBS:-default}" "$MODE" <<'PY'
import json, sys
stats, jobs, ticks, hz, hwm_kb = json.loads(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
idle, peak, delay, conc, maxjobs, mode = sys.argv[6], sys.argv[7], sys.argv[8], sys.argv[9], sys.argv[10], sys.argv[11]
span_ms = stats["lastCompletionMs"] - stats["firstActivationMs"]
print(f"target delay: {delay} ms, Concurrency: {conc}, MaxJobsActive: {maxjobs}, jobs by: {mode}")
print(f"jobs: {jobs}, completed: {stats['completions']}, FailJob calls: {stats['failures']} "
      f"(in incident: {stats.get('incident', 0)}), pushed: {stats['jobsPushed']}, polled: {stats['jobsPolled']}")
print(f"completed jobs/s: {stats['completions'] / (span_ms / 1000):.0f} (first activation to last completion {span_ms} ms)")
print(f"kestrune CPU per job: {ticks / hz / jobs * 1000:.3f} ms")
print(f"kestrune peak RSS: {hwm_kb / 1024:.1f} MB")
print(f"kestrune threads: {idle} idle, {peak} at most while running")
PY
if [ -n "${METRICS_PORT:-}" ]; then
    curl -sf "http://127.0.0.1:$METRICS_PORT/metrics" | grep '^kestrune_trace_spans' || true
fi
kill "$KPID" "$GPID" 2>/dev/null || true
wait "$KPID" "$GPID" 2>/dev/null || true
}

if [ "$TRACING" = 0 ]; then
    throughput
    exit 0
fi

# The collector doubles: one answers every export with 200, one takes connections and never
# answers.
start_collector() {  # mode (accept|hang): sets COLLECTOR_PORT
    python3 - "$1" > "$WORK/collector.port" <<'PY' &
import http.server, socket, sys, threading
mode = sys.argv[1]
if mode == "accept":
    class H(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", 0)))
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"{}")
        def log_message(self, *args):
            pass
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
    print(server.server_address[1], flush=True)
    server.serve_forever()
else:
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(128)
    print(s.getsockname()[1], flush=True)
    held = []
    while True:
        conn, _ = s.accept()
        held.append(conn)
PY
    COLLECTOR_PID=$!
    PIDS+=("$COLLECTOR_PID")
    wait_line "$WORK/collector.port"
    COLLECTOR_PORT=$(head -1 "$WORK/collector.port")
}

for variant in off on hanging; do
    echo "== tracing $variant"
    METRICS_PORT=$(free_port)
    KESTRUNE_BENCH_CONFIG="Management: {Enable: true, Host: 127.0.0.1, Port: $METRICS_PORT}"
    if [ "$variant" != off ]; then
        mode=accept
        [ "$variant" = hanging ] && mode=hang
        start_collector "$mode"
        KESTRUNE_BENCH_CONFIG="$KESTRUNE_BENCH_CONFIG
Tracing: {Enable: true, Endpoint: \"http://127.0.0.1:$COLLECTOR_PORT/v1/traces\", SampleRatio: 1, Propagate: true}"
    fi
    export KESTRUNE_BENCH_CONFIG
    throughput
    if [ "$variant" != off ]; then
        kill "$COLLECTOR_PID" 2>/dev/null || true
        wait "$COLLECTOR_PID" 2>/dev/null || true
    fi
done
