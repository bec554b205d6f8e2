#!/usr/bin/env bash
# Builds the codec benchmark (optimised, -O2) and prints, for each row, the
# time per operation of this library and of Net-SNMP's library with their
# ratio, then the instructions per operation of both, counted by callgrind.
# Usage: scripts/bench.sh [benchmark flags...]   (e.g. --benchmark_repetitions=5)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_BENCH=ON -DVESK_WERROR=ON \
  -DVESK_TESTS=OFF >/dev/null
cmake --build "$build" --target codec_bench -j "$(nproc)" >/dev/null
bench="$build/bench/codec_bench"

echo "=== time per operation ==="
"$bench" --benchmark_color=false "$@" | tee "$build/times.txt"

# Instructions: two runs of one row on one side, with few and with many
# operations; the difference divided by the difference in count leaves out
# start-up and set-up.
few=1000
many=11000
count() {  # row side n -> instructions of the whole process
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$bench" --count "$1" "$2" "$3" 2>&1 |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
per_op() {  # row side -> instructions per operation
  local a b
  a=$(count "$1" "$2" $few)
  b=$(count "$1" "$2" $many)
  echo $(((b - a) / (many - few)))
}

echo
echo "=== instructions per operation (callgrind) ==="
printf '%-28s %12s %12s %10s %12s %12s %10s\n' row "vesk ns" "netsnmp ns" ratio \
  "vesk instr" "netsnmp instr" ratio
rows=(encode_get_1_built encode_get_1_build encode_get_10_built encode_get_10_build
  decode_response_string40 decode_response_counter10)
for row in "${rows[@]}"; do
  ours=$(per_op "$row" vesk)
  theirs=$(per_op "$row" netsnmp)
  times=$(awk -v r="$row" '$1 == r && NF == 4 {print $2, $3, $4}' "$build/times.txt")
  read -r ours_ns theirs_ns time_ratio <<<"${times:-? ? ?}"
  printf '%-28s %12s %12s %10s %12s %12s %9sx\n' "$row" "$ours_ns" "$theirs_ns" "$time_ratio" \
    "$ours" "$theirs" "$(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.2f", b / a}')"
done
