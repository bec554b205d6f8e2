#!/usr/bin/env bash
# Configures, builds and runs every test twice: an optimised build and one
# with AddressSanitizer, UndefinedBehaviorSanitizer and leak detection;
# then the tests whose programs run threads (label "threads") a third time,
# built with ThreadSanitizer. Every run goes to the end; the last line
# counts the tests of all, "tests: N passed, N failed", and the status is 1
# when one failed.
# Usage: scripts/test.sh [build-root]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
root=${1:-build}
jobs=$(nproc)
passed=0
failed=0

# run_suite NAME CMAKE-ARGS...: builds the tree and runs its tests, adding
# ctest's counts to passed and failed. A build that fails ends the script.
# With LABEL set, only the tests of that label are built and run.
run_suite() {
  local name=$1 log total bad
  local targets=() select=()
  shift
  echo "=== $name build ==="
  cmake -S . -B "$root/$name" -G Ninja "$@"
  if [[ -n ${LABEL:-} ]]; then
    select=(-L "^$LABEL\$")
    # The programs of the label's tests: ctest names each test after it.
    mapfile -t targets < <(cd "$root/$name" && ctest -N "${select[@]}" |
      sed -n 's/^ *Test *#[0-9]*: \(.*\)$/\1/p')
    cmake --build "$root/$name" -j "$jobs" --target "${targets[@]}"
  else
    cmake --build "$root/$name" -j "$jobs"
  fi
  log="$root/$name/ctest.log"
  (cd "$root/$name" && ctest --output-on-failure -j "$jobs" "${select[@]}") 2>&1 | tee "$log" || true
  # ctest's summary: "100% tests passed, 0 tests failed out of 212".
  if read -r bad total < <(sed -n 's/^.* tests passed, \([0-9]*\) tests failed out of \([0-9]*\)$/\1 \2/p' "$log"); then
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  else
    echo "$name: ctest gave no summary"
    failed=$((failed + 1))
  fi
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TOLK_LOG=${TOLK_LOG:-off}

run_suite release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_SANITIZE=OFF -DVESK_BENCH=ON -DVESK_WERROR=ON
run_suite sanitize -DCMAKE_BUILD_TYPE=Debug -DVESK_SANITIZE=ON -DVESK_WERROR=ON
# A report of ThreadSanitizer fails its test.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 LABEL=threads \
  run_suite tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_TSAN=ON -DVESK_WERROR=ON
echo "tests: $passed passed, $failed failed"
((failed == 0))
