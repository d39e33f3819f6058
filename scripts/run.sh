#!/usr/bin/env bash
# Installs what is missing, builds, and runs kestrune on the local sample set-up until Ctrl-C:
# a redis-server on 127.0.0.1:6379 and the development Zeebe gateway on 127.0.0.1:26500 (control
# API on 127.0.0.1:26580) are started first unless something already listens there.
# KESTRUNE_CONFIG picks another configuration file (config/config.json, config/config.toml).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Only what runs here: the service and the development gateway (the tests take far longer).
KESTRUNE_BUILD_TARGETS="kestrune kestrune-devgateway" bash scripts/build.sh
BUILD=${KESTRUNE_BUILD_DIR:-build}

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_port() {
    for _ in $(seq 100); do listening "$1" && return 0; sleep 0.1; done
    echo "run: nothing listens on 127.0.0.1:$1" >&2
    exit 1
}

PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT

mkdir -p data
if ! listening 6379; then
    redis-server --port 6379 --bind 127.0.0.1 --save '' --appendonly no --dir "$PWD/data" \
        > data/redis.log 2>&1 &
    PIDS+=($!)
    wait_port 6379
fi
if ! listening 26500; then
    "$BUILD/tools/kestrune-devgateway" serve --grpc 127.0.0.1:26500 \
        --http 127.0.0.1:26580 > data/devgateway.log 2>&1 &
    PIDS+=($!)
    wait_port 26580
fi

"$BUILD/src/kestrune" --conf "${KESTRUNE_CONFIG:-./config/config.yaml}"
