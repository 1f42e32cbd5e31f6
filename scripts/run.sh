#!/usr/bin/env bash
# Installs what is needed, builds everything, starts the gateway on its
# embedded defaults and opens the program. Closing the window stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
build/qz_arvex_gateway &
gateway=$!
trap 'kill "$gateway" 2>/dev/null; wait "$gateway" 2>/dev/null' EXIT
build/qz_arvex
