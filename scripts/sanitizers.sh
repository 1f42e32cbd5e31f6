#!/usr/bin/env bash
# Builds the gateway and the shell's display-free parts twice more and runs
# their tests there: build-asan/ (AddressSanitizer + UndefinedBehavior-
# Sanitizer: unit tests and every gateway integration test) and build-tsan/
# (ThreadSanitizer: the gateway's unit tests and the concurrency integration
# test). Any finding fails the run.
#   scripts/sanitizers.sh [asan|tsan]...   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
kinds=("$@")
if [ "${#kinds[@]}" -eq 0 ]; then kinds=(asan tsan); fi
jobs="$(nproc)"

# The soak test skips its memory figure and the integration tests wait
# longer: sanitizers hold freed memory back and run several times slower.
export QZ_GATEWAY_SANITIZED=1

configure_and_build() {
  local dir="$1" sanitizers="$2"
  shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_SANITIZE="$sanitizers" >/dev/null
  cmake --build "$dir" -j"$jobs" "$@"
}

# Every report goes to a file of its own in <build>/sanitizer-reports/ as
# well as failing the process that made it: the integration tests start
# the gateway themselves and most of them never look at its exit code, so a
# leak found at its exit would otherwise pass unseen.
reports_dir() {
  local dir="$PWD/$1/sanitizer-reports"
  rm -rf "$dir"
  mkdir -p "$dir"
  echo "$dir"
}

check_reports() {
  local dir="$1" status="$2"
  if compgen -G "$dir/*" >/dev/null; then
    for report in "$dir"/*; do
      echo "== sanitizer report $report" >&2
      cat "$report" >&2
    done
    status=1
  fi
  return "$status"
}

for kind in "${kinds[@]}"; do
  case "$kind" in
    asan)
      configure_and_build build-asan address,undefined
      reports="$(reports_dir build-asan)"
      export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:log_path=$reports/asan"
      export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
      status=0
      (cd build-asan && ctest --output-on-failure --timeout 600) || status=$?
      check_reports "$reports" "$status"
      ;;
    tsan)
      configure_and_build build-tsan thread --target qz_gateway_tests qz_arvex_gateway
      reports="$(reports_dir build-tsan)"
      # Reports end the program with a distinct code, so a test that only
      # checks "it exited" still fails.
      export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:log_path=$reports/tsan"
      status=0
      # Both runs go ahead, so that one report shows every finding.
      (cd build-tsan && ctest --output-on-failure --timeout 600 -E '^gateway_node_') || status=$?
      (cd build-tsan && ctest --output-on-failure --timeout 600 -R '^gateway_node_concurrent_streams$') || status=$?
      check_reports "$reports" "$status"
      ;;
    *)
      echo "unknown sanitizer build: $kind (asan or tsan)" >&2
      exit 2
      ;;
  esac
done
