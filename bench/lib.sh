# Shared by the benchmark scripts: a scratch dir, processes stopped on exit, loopback ports.
WORK=$(mktemp -d)
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.1
    done
    echo "port $1 did not open" >&2; exit 1
}
wait_line() {  # file: waits until it holds a line
    for _ in $(seq 100); do [ -s "$1" ] && return 0; sleep 0.1; done
    echo "$1 stayed empty" >&2; exit 1
}

# Starts a redis-server on a free port (no persistence) and sets REDIS_PORT.
start_redis() {
    REDIS_PORT=$(free_port)
    redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save '' --appendonly no \
        --dir "$WORK" > "$WORK/redis.log" 2>&1 &
    PIDS+=($!)
    wait_port "$REDIS_PORT"
}

# Starts the JSON target on a free port (answers held back $2 ms) and sets TARGET_PORT.
start_target() {
    "$1" 0 "${2:-0}" > "$WORK/target.port" &
    PIDS+=($!)
    wait_line "$WORK/target.port"
    TARGET_PORT=$(head -1 "$WORK/target.port")
}

# Starts the service ($KESTRUNE) on a free port against Redis ($REDIS_PORT) and a gateway
# address ($1), logging info to a file; sets HTTP_PORT and KPID. Extra HTTP settings: $2;
# extra Zeebe settings: $3.
start_kestrune() {
    HTTP_PORT=$(free_port)
    cat > "$WORK/config.yaml" <<CONF
RunMode: release
FlowTypeName: kestrune-bench
HTTP: {Host: 127.0.0.1, Port: $HTTP_PORT, ShutdownTimeout: 5${2:+, $2}}
Log: {Level: 4, Format: text, Output: file, OutputFile: $WORK/log/kestrune.log, RotationCount: 2}
Zeebe: {GatewayAddress: "$1", UsePlaintextConnection: true${3:+, $3}}
Redis: {Type: single, Addrs: ["127.0.0.1:$REDIS_PORT"]}
CORS: {Enable: false}
CONF
    # More settings for a comparison run, e.g. KESTRUNE_BENCH_CONFIG='Management: {Enable: true}'.
    if [ -n "${KESTRUNE_BENCH_CONFIG:-}" ]; then printf '%s\n' "$KESTRUNE_BENCH_CONFIG" >> "$WORK/config.yaml"; fi
    "$KESTRUNE" -c "$WORK/config.yaml" > "$WORK/kestrune.out" 2>&1 &
    KPID=$!
    PIDS+=($KPID)
    wait_port "$HTTP_PORT"
}
