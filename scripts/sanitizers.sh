#!/usr/bin/env bash
# Builds the gateway and the shell's display-free parts twice more and runs
# their tests there: build-asan/ (AddressSanitizer + UndefinedBehavior-
# Sanitizer: unit tests and every gateway integration test) and build-tsan/
# (ThreadSanitizer: the unit tests and the concurrency integration test).
# Any finding ends the program under test and so fails the run.
#   scripts/sanitizers.sh [asan|tsan]...   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
kinds=("$@")
if [ "${#kinds[@]}" -eq 0 ]; then kinds=(asan tsan); fi
jobs="$(nproc)"

# The soak test skips its memory figure: sanitizers hold freed memory back.
export QZ_GATEWAY_SANITIZED=1
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Reports end the program with a distinct code, so a test that only checks
# "it exited" still fails.
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1"

configure_and_build() {
  local dir="$1" sanitizers="$2"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_SANITIZE="$sanitizers" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

for kind in "${kinds[@]}"; do
  case "$kind" in
    asan)
      configure_and_build build-asan address,undefined
      (cd build-asan && ctest --output-on-failure --timeout 600)
      ;;
    tsan)
      configure_and_build build-tsan thread
      (cd build-tsan && ctest --output-on-failure --timeout 600 -E '^gateway_node_' &&
        ctest --output-on-failure --timeout 600 -R '^gateway_node_concurrent_streams$')
      ;;
    *)
      echo "unknown sanitizer build: $kind (asan or tsan)" >&2
      exit 2
      ;;
  esac
done
