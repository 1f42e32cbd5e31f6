#!/usr/bin/env bash
# The C++ guard rails, run by CTest: `lint.sh format` checks every C++ file
# against .clang-format; `lint.sh tidy BUILD_DIR` runs clang-tidy with
# .clang-tidy over every project source in BUILD_DIR's compile database.
set -euo pipefail
cd "$(dirname "$0")/.."
files() { git ls-files -- '*.cc' '*.h' | grep -v '^bench/\.peer/'; }
case "${1:-}" in
  format)
    files | xargs clang-format --dry-run -Werror
    ;;
  tidy)
    build="${2:?build directory}"
    # The fuzz targets are built by their own clang build, not in BUILD_DIR;
    # headers are checked through the files that include them. Only the
    # per-file "N warnings generated." counts are dropped: every finding and
    # every error (a file that does not compile) is shown.
    set +e
    files | grep '\.cc$' | grep -v '^fuzz/' | xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet 2>&1 |
      grep -v -E '^[0-9]+ warnings?( and [0-9]+ errors?)? generated\.$'
    status=${PIPESTATUS[3]}
    exit "$status"
    ;;
  *)
    echo "usage: lint.sh format | tidy BUILD_DIR" >&2
    exit 2
    ;;
esac
