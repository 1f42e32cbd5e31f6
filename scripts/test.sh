#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test under a
# virtual display. --no-install skips the package set-up for day-to-day
# runs on a machine that has it already; CI always runs the full set-up.
# Other arguments go to ctest, e.g. `bash scripts/test.sh --no-install -R gateway`.
set -euo pipefail
cd "$(dirname "$0")/.."
install=1
if [ "${1:-}" = "--no-install" ]; then
  install=0
  shift
fi
if [ "$install" = 1 ]; then bash scripts/install-deps.sh; fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_WERROR=ON
cmake --build build -j"$(nproc)"
cd build
xvfb-run -a -s "-screen 0 1920x1200x24" ctest --output-on-failure --timeout 600 "$@"
