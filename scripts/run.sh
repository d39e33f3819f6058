#!/usr/bin/env bash
# Installs what is missing, builds, and runs kestrune on the local sample set-up until Ctrl-C.
# KESTRUNE_CONFIG picks another configuration file (config/config.json, config/config.toml).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
exec "${KESTRUNE_BUILD_DIR:-build}/src/kestrune" --conf "${KESTRUNE_CONFIG:-./config/config.yaml}"
