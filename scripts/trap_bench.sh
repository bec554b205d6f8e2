#!/usr/bin/env bash
# Builds the trap benchmark (optimised, -O2) and runs it: a sender of raw
# UDP SNMPv1 traps, vesk-trapsink and the receiver in four forms (a bare
# reader of the sink's records, the session's trap handler during a wait,
# Snmp_Receive in asynchronous working, Net-SNMP's own listener); per form
# received per second, lost (as fast as one sender sends, and at 80% of the
# bare reader's rate for 10 s), p50 and p99 send-to-hand latency at 20,000
# traps a second, with the spread over the rounds and the receiver's
# processor time and context switches per trap, and with --syscalls the
# receiver's system calls per trap (strace -c -f). See bench/trap_bench.cc
# for the flags.
# Usage: [JOBS=n] scripts/trap_bench.sh [--rounds=R] [--traps=N] [--pin=SSDDRR]
#        [--syscalls] [flags...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_BENCH=ON \
  -DVESK_TESTS=OFF >/dev/null
cmake --build "$build" --target trap_bench -j "${JOBS:-$(nproc)}" >/dev/null
exec "$build/bench/trap_bench" "$@"
