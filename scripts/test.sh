#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test under a
# virtual display. --no-install skips the package set-up for day-to-day
# runs on a machine that has it already; CI always runs the full set-up.
# Other arguments go to ctest, e.g. `bash scripts/test.sh --no-install -R gateway`.
# After the main tests come the checking builds: the sanitizer builds
# (scripts/sanitizers.sh) and 30 s of fuzzing per target (scripts/fuzz.sh).
# QZ_SKIP_CHECKING_BUILDS=1 leaves them out of a day-to-day run; CI always
# runs them.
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
(cd build && xvfb-run -a -s "-screen 0 1920x1200x24" ctest --output-on-failure --timeout 600 "$@")
if [ "${QZ_SKIP_CHECKING_BUILDS:-0}" != 1 ]; then
  bash scripts/sanitizers.sh
  bash scripts/fuzz.sh 30
fi
