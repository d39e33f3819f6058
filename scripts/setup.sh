#!/usr/bin/env bash
# Installs everything kestrune needs to build, test and run on Debian 12.
# Idempotent: packages already present are left alone.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
    build-essential cmake ninja-build pkg-config git ca-certificates
    libgtest-dev libgmock-dev libbenchmark-dev
    libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
    libhiredis-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
    libboost-dev libboost-system-dev libboost-stacktrace-dev
    nlohmann-json3-dev libyaml-cpp-dev libtomlplusplus-dev libcli11-dev libfmt-dev
    libexpected-dev libre2-dev libjavascriptcoregtk-4.1-dev
    redis-server redis-tools wrk curl clang-format
    prometheus dpkg-dev
    chromium fonts-wqy-zenhei
)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)

if [ "${#missing[@]}" -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    as_root apt-get update -q
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# A packaged redis-server starts a system instance; the tests start their own on free ports.
# moment.js and lodash, pinned by package-lock.json, are embedded into the binary at build time;
# playwright-core and axe-core drive the system chromium in the browser tests (the CJK font
# renders the service's own texts there and in the playground's screenshot).
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --ignore-scripts
fi
