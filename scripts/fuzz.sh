#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for a
# bounded time, starting from its seed corpus in fuzz/corpus/.
#   scripts/fuzz.sh [seconds per target, default 30] [target...]
# New inputs that reach new code go to build-fuzz/corpus/<target>/ (the
# seeds in the repository stay as they are); a crash leaves its input in
# build-fuzz/crashes/ and fails the run. Replay one with
#   build-fuzz/<target> build-fuzz/crashes/<file>
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
shift || true
build=build-fuzz
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Reports name functions and lines only with clang's own symbolizer.
if [ -x /usr/lib/llvm-14/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
fi
mkdir -p "$build/crashes"
for target in "${targets[@]}"; do
  mkdir -p "$build/corpus/$target"
  echo "== $target: ${seconds}s"
  # -rss_limit_mb and -malloc_limit_mb keep a runaway input a finding, not
  # a stalled machine; -max_len covers a request body with room to spare.
  status=0
  "$build/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$build/crashes/$target-" \
    "$build/corpus/$target" "fuzz/corpus/$target" >"$build/$target.log" 2>&1 || status=$?
  grep -E "^(stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb)" "$build/$target.log" || true
  if [ "$status" -ne 0 ]; then
    grep -E "^(==[0-9]+==|SUMMARY|artifact_prefix|Test unit written)|runtime error" "$build/$target.log" >&2 || true
    echo "$target failed (exit $status); full output in $build/$target.log" >&2
    exit 1
  fi
done
