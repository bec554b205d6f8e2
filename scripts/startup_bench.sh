#!/usr/bin/env bash
# Builds the start-up benchmark (optimised, -O2), prints the time per call
# of each row, then the instructions per call counted by callgrind inside
# the row's own function (and the functions it calls) alone.
# Usage: scripts/startup_bench.sh [benchmark flags...]   (e.g. --benchmark_repetitions=5)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_BENCH=ON \
  -DVESK_TESTS=OFF >/dev/null
cmake --build "$build" --target startup_bench -j "${JOBS:-$(nproc)}" >/dev/null
bench="$build/bench/startup_bench"

echo "=== time per call ==="
"$bench" --benchmark_color=false "$@"

# Each row's function: instructions collected only while it runs, for n
# calls of the row.
n=20
count() {  # row function -> instructions per call of function
  local total
  total=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null --toggle-collect="$2" \
    "$bench" --count "$1" $n 2>&1 | sed -n 's/.*Collected : \([0-9]*\).*/\1/p')
  echo $((total / n))
}

echo
echo "=== instructions per call (callgrind) ==="
printf '%-20s %-20s %12s\n' row function instructions
for pair in "new_mib_from_file NewMIBFromFile" "snmp_open Snmp_Open" \
  "platform_config get_domain_config" "platform_config get_platform_port"; do
  read -r row function <<<"$pair"
  printf '%-20s %-20s %12s\n' "$row" "$function" "$(count "$row" "$function")"
done
