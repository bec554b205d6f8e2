#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a bounded
# time from its seed corpus; fails on any crash, leak or sanitizer report.
# Usage: scripts/fuzz.sh [seconds-per-target]   (default: FUZZ_SECONDS or 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${FUZZ_SECONDS:-60}}
build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVESK_FUZZ=ON -DVESK_TESTS=OFF -DVESK_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

mapfile -t targets < <(find "$build/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x | sort)
if ((${#targets[@]} == 0)); then
  echo "fuzz: no targets"
  exit 0
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Everything a run writes, the targets' own scratch files included (they
# make them under TMPDIR), lies under one directory that is removed at the
# end, also when the run is stopped.
work=$(mktemp -d)
pids=()
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2317  # run by the trap
stop_targets() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait
  exit 1
}
trap stop_targets INT TERM
for t in "${targets[@]}"; do
  name=$(basename "$t"); name=${name#fuzz_}
  mkdir -p "$work/$name/corpus" "$work/$name/artifacts" "$work/$name/tmp"
  if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$work/$name/corpus/"; fi
  echo "fuzz: $name for ${seconds}s"
  TMPDIR="$work/$name/tmp" "$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/$name/artifacts/" "$work/$name/corpus" \
    >"$work/$name/log" 2>&1 &
  pids+=("$!")
done
status=0
for i in "${!targets[@]}"; do
  name=$(basename "${targets[$i]}"); name=${name#fuzz_}
  if wait "${pids[$i]}"; then
    echo "fuzz: $name: no finding ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name/log" | grep -o '[0-9]*$' || echo '?') runs)"
  else
    status=1
    echo "fuzz: $name FAILED"
    tail -n 60 "$work/$name/log"
    for a in "$work/$name/artifacts"/*; do [ -f "$a" ] && { echo "input:"; od -An -tx1 "$a" | head -20; }; done
  fi
done
exit $status
