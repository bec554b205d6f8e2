#!/usr/bin/env bash
# Builds the client benchmark (optimised, -O2), runs it and prints, for each
# row, requests per second, p50 and p99 latency and the ratios to the limit
# (raw sendto/recvfrom) and to Net-SNMP's client; then the client-side
# instructions per request, counted by callgrind (the agents run as
# processes of their own and are not counted).
# Usage: [JOBS=n] scripts/client_bench.sh [--rounds=R] [--requests=N] [--pin=CCAA]
#        [benchmark flags...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_BENCH=ON \
  -DVESK_TESTS=OFF >/dev/null
cmake --build "$build" --target client_bench -j "${JOBS:-$(nproc)}" >/dev/null
bench="$build/bench/client_bench"

echo "=== requests (interleaved rounds) ==="
"$bench" --benchmark_color=false "$@"

# Instructions: two runs of one row, with few and with many requests; the
# difference divided by the difference in count leaves out start-up and
# set-up.
few=200
many=2200
count() {  # row n -> instructions of the whole client process
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$bench" --count "$1" "$2" 2>&1 |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
per_request() {  # row -> instructions per request
  local a b
  a=$(count "$1" $few)
  b=$(count "$1" $many)
  echo $(((b - a) / (many - few)))
}

echo
echo "=== client instructions per request (callgrind) ==="
printf '%-32s %12s %14s\n' row instructions "netsnmp/ours"
declare -A instructions
for row in $("$bench" --list-rows); do
  instructions[$row]=$(per_request "$row")
  # Our rows against Net-SNMP's on the same agent with the same bindings
  # (the pipelined row against Net-SNMP's pipelined row).
  theirs=${row/\/vesk\//\/netsnmp\/}
  [[ $theirs == *+async* ]] || theirs=${theirs%+*}
  ratio=
  if [[ $row == */vesk/* && -n ${instructions[$theirs]:-} ]]; then
    ratio=$(awk -v a="${instructions[$row]}" -v b="${instructions[$theirs]}" \
      'BEGIN {printf "%.2fx", b / a}')
  fi
  printf '%-32s %12s %14s\n' "$row" "${instructions[$row]}" "$ratio"
done
