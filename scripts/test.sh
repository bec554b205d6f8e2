#!/usr/bin/env bash
# Configures, builds and runs every test twice: an optimised build and one
# with AddressSanitizer, UndefinedBehaviorSanitizer and leak detection.
# Usage: scripts/test.sh [build-root]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
root=${1:-build}
jobs=$(nproc)

run_suite() {
  local name=$1; shift
  echo "=== $name build ==="
  cmake -S . -B "$root/$name" -G Ninja "$@"
  cmake --build "$root/$name" -j "$jobs"
  (cd "$root/$name" && ctest --output-on-failure -j "$jobs")
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TOLK_LOG=${TOLK_LOG:-off}

run_suite release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_SANITIZE=OFF -DVESK_BENCH=ON -DVESK_WERROR=ON
run_suite sanitize -DCMAKE_BUILD_TYPE=Debug -DVESK_SANITIZE=ON -DVESK_WERROR=ON
