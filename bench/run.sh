#!/usr/bin/env bash
# Builds everything and runs every benchmark, one after the other. Each one
# measures the program beside its reference in the same run and prints the
# ratios; on a shared machine the ratios are the figures to read.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
display=(xvfb-run -a -s "-screen 0 1920x1200x24")

echo "== Start-up and memory: the program against a bare window with a web view"
"${display[@]}" node bench/startup.mjs
echo "== Panel render times against the engine's floor"
"${display[@]}" node bench/panel_render.mjs
echo "== Gateway: direct, ours and the peer gateway in front of one fake upstream"
node bench/gateway_bench.mjs "$@"
echo "== Gateway against the floor of a reverse proxy (nginx), loaded by wrk"
node bench/proxy_floor.mjs "$@"
