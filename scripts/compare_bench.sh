#!/usr/bin/env bash
# Our manager library side by side with Net-SNMP's client library and with
# gosnmp (a Go library), in one run against the same trivial responder
# (bench_responder), client and agents pinned to processors of their own,
# several rounds; prints one table: per library the synchronous rate, the
# rate of 8 threads (gosnmp: 8 goroutines, a GoSNMP value each), the rate
# with 64 requests in flight (gosnmp: 64 goroutines), the processor time of
# the client process per request (getrusage: user and kernel, for all
# three) and the client's instructions per request as callgrind counts
# them; each figure the median of the rounds with the lowest and highest.
# Then what happens when threads share one session (Net-SNMP's traditional
# API, one GoSNMP value; each run bounded), and traps as fast as one sender
# sends to gosnmp's TrapListener, Net-SNMP's listener and our session's trap
# handler behind vesk-trapsink. The raw lines of every round are kept in
# build/bench/compare/.
#
# Not run in CI (Go is not installed there). To run it (as root when a
# package is missing: it installs golang-go, golang-github-gosnmp-gosnmp-dev
# and the build tools it needs from Debian):
#
#   bash scripts/compare_bench.sh [--rounds=R] [--requests=N] [--pin=CCAA]
#        [--sink-cpu=D] [--traps=N] [--no-callgrind] [--no-traps]
#
# --pin=CCAA runs the clients (and trap receivers) on processor CC and the
# agents (and the trap sender) on AA, as client_bench's --pin; the default
# is the last two processors. The trap sink runs on --sink-cpu (default the
# processor before CC).
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=5
requests=20000
cpus=$(nproc)
pin=$(((cpus - 2) * 100 + cpus - 1))
sink_cpu=
traps=200000
callgrind=1
trap_rows=1
for arg in "$@"; do
  case $arg in
    --rounds=*) rounds=${arg#*=} ;;
    --requests=*) requests=${arg#*=} ;;
    --pin=*) pin=${arg#*=} ;;
    --sink-cpu=*) sink_cpu=${arg#*=} ;;
    --traps=*) traps=${arg#*=} ;;
    --no-callgrind) callgrind=0 ;;
    --no-traps) trap_rows=0 ;;
    *) echo "compare_bench: unknown argument $arg" >&2; exit 2 ;;
  esac
done
client_cpu=$((10#$pin / 100))
agent_cpu=$((10#$pin % 100))
[[ -n $sink_cpu ]] || sink_cpu=$(((client_cpu + cpus - 1) % cpus))

# --- What it needs ---
gosnmp_src=/usr/share/gocode/src/github.com/gosnmp/gosnmp
bash scripts/setup.sh golang-go golang-github-gosnmp-gosnmp-dev
go=$(command -v go || echo /usr/lib/go/bin/go)
[[ -x $go && -d $gosnmp_src ]] || { echo "compare_bench: go or gosnmp not found" >&2; exit 1; }

# --- Build ---
build=build/bench
out=$build/compare
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_BENCH=ON \
  -DVESK_TESTS=OFF >/dev/null
cmake --build "$build" --target client_bench netsnmp_threads bench_responder trap_bench \
  -j "${JOBS:-6}" >/dev/null
rm -rf "$out"
mkdir -p "$out"
# gosnmp from the Debian package's source (GOPATH form, nothing fetched),
# its logging compiled out as its documentation advises for speed; a second
# build with the race detector.
goenv=(env GOPATH=/usr/share/gocode GO111MODULE=off GOFLAGS= GOCACHE="$PWD/$build/go-cache")
"${goenv[@]}" "$go" build -tags gosnmp_nodebug -o "$PWD/$out/gosnmp_bench" ./bench/gosnmp/main.go
race=
if "${goenv[@]}" "$go" build -race -tags gosnmp_nodebug -o "$PWD/$out/gosnmp_bench_race" \
  ./bench/gosnmp/main.go 2>"$out/race-build.txt"; then
  race=$out/gosnmp_bench_race
fi
client_bench=$build/bench/client_bench
threads=$build/bench/netsnmp_threads
trap_bench=$build/bench/trap_bench
sink=$build/src/platform/trapsink/vesk-trapsink
gosnmp=$out/gosnmp_bench
on_client=(taskset -c "$client_cpu")
on_agent=(taskset -c "$agent_cpu")

# --- Processes: every one started here is stopped at the end ---
pids=()
running() {  # pid: not ended (an ended child not yet waited for is a zombie)
  local state=
  [[ -r /proc/$1/stat ]] && read -r _ _ state _ <"/proc/$1/stat" 2>/dev/null
  [[ -n $state && $state != Z ]]
}
stop() {  # pid: TERM, then KILL after 5 s; waited for and taken off the list
  local left=() p
  if running "$1"; then
    kill "$1" 2>/dev/null || true
    for _ in $(seq 100); do
      running "$1" || break
      sleep 0.05
    done
    running "$1" && kill -KILL "$1" 2>/dev/null
  fi
  wait "$1" 2>/dev/null || true
  for p in "${pids[@]}"; do [[ $p == "$1" ]] || left+=("$p"); done
  pids=("${left[@]}")
}
cleanup() {
  while ((${#pids[@]})); do stop "${pids[0]}"; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# first_line FILE PREFIX: waits up to 10 s for a line starting with PREFIX.
first_line() {
  local line
  for _ in $(seq 200); do
    line=$(grep -m1 "^$2" "$1" 2>/dev/null || true)
    [[ -n $line ]] && { echo "$line"; return 0; }
    sleep 0.05
  done
  echo "compare_bench: no \"$2\" line in $1" >&2
  return 1
}

"${on_agent[@]}" "$build/bench/bench_responder" >"$out/responder.txt" &
pids+=("$!")
port=$(first_line "$out/responder.txt" "[0-9]")
target=127.0.0.1:$port

# --- Rounds ---
# field FILE ROW COLUMN: a column of client_bench's closing table.
field() { awk -v row="$2" -v col="$3" '$1 == row && $2 ~ /^[0-9.]+$/ {print $col}' "$1"; }
# kv FILE KEY: the value of KEY=VALUE on the line.
kv() { sed -n "s|.* $2=\([^ ]*\).*|\1|p" "$1" | head -1; }
record() { if [[ -n $3 ]]; then echo "$3" >>"$out/$1.$2"; fi; }

for round in $(seq "$rounds"); do
  echo "round $round of $rounds" >&2
  r=$out/round$round
  # Ours and Net-SNMP's: one request at a time and 64 in flight (client_bench
  # starts its own responder and snmpd, pinned as given).
  "$client_bench" --rounds=2 --requests="$requests" --pin="$pin" --benchmark_color=false \
    '--benchmark_filter=^responder/(netsnmp|vesk)/1(\+async64)?/' >"$r.client.txt" 2>&1
  for lib in vesk netsnmp; do
    record $lib sync "$(field "$r.client.txt" responder/$lib/1 2)"
    record $lib sync_cpu "$(field "$r.client.txt" responder/$lib/1 9)"
    record $lib async "$(field "$r.client.txt" responder/$lib/1+async64 2)"
    record $lib async_cpu "$(field "$r.client.txt" responder/$lib/1+async64 9)"
  done
  # Ours with 8 threads sharing the session.
  "$client_bench" --threads=8 --requests=$((requests / 40)) --pin="$pin" >"$r.vesk-threads.txt" 2>&1
  record vesk threads "$(awk '/x8 threads/ {print $NF}' "$r.vesk-threads.txt")"
  # Net-SNMP's 8 threads, a single-session handle each.
  "${on_client[@]}" "$threads" "$port" own 8 "$requests" 1 >"$r.netsnmp-threads.txt" 2>&1
  record netsnmp threads "$(kv "$r.netsnmp-threads.txt" req/s)"
  record netsnmp threads_cpu "$(kv "$r.netsnmp-threads.txt" cpu_us)"
  # gosnmp: 1, 8 and 64 goroutines.
  "${on_client[@]}" "$gosnmp" -target "$target" -requests "$requests" -goroutines 1,8,64 \
    >"$r.gosnmp.txt" 2>&1
  for g in 1:sync 8:threads 64:async; do
    grep "goroutines=${g%:*} " "$r.gosnmp.txt" >"$r.gosnmp.$g.txt" || true
    record gosnmp "${g#*:}" "$(kv "$r.gosnmp.$g.txt" req/s)"
    record gosnmp "${g#*:}_cpu" "$(kv "$r.gosnmp.$g.txt" cpu_us)"
  done
done

# --- Instructions per request (callgrind), the client process alone ---
few=200
many=2200
collected() { sed -n 's/.*Collected : \([0-9]*\).*/\1/p'; }
vesk_count() {  # row n
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$client_bench" --count "$1" "$2" 2>&1 |
    collected
}
# Go's runtime preempts goroutines with signals, which callgrind does not
# follow; asyncpreemptoff leaves them out (the goroutines still yield at
# calls). With more than one processor the runtime's idle threads spin for
# work, and how long they spin depends on the timing (a count can be a
# thousand times the others); GOMAXPROCS=1 is what the pinned runs above
# have, and gives counts within 2%. Taken three times.
go_count() {  # n
  GOMAXPROCS=1 GODEBUG=asyncpreemptoff=1 valgrind --tool=callgrind --callgrind-out-file=/dev/null \
    "$gosnmp" -target "$target" -count "$1" 2>&1 | collected
}
if ((callgrind)); then
  echo "callgrind" >&2
  for lib in vesk netsnmp; do
    for row in sync:responder/$lib/1 async:responder/$lib/1+async64; do
      a=$(vesk_count "${row#*:}" $few)
      b=$(vesk_count "${row#*:}" $many)
      if [[ -n $a && -n $b ]]; then record $lib "${row%%:*}_instr" $(((b - a) / (many - few))); fi
    done
  done
  for _ in 1 2 3; do
    a=$(go_count $few)
    b=$(go_count $many)
    if [[ -n $a && -n $b ]]; then record gosnmp sync_instr $(((b - a) / (many - few))); fi
  done
fi

# --- Sharing one session between threads (each run bounded) ---
# On the client's processor alone, and on two, where the threads truly run
# at once.
echo "sharing" >&2
shared=$out/shared.txt
: >"$shared"
for on in "$client_cpu" "$client_cpu,$sink_cpu"; do
  echo "on processors $on:" >>"$shared"
  # Ours: client_bench's threads share the session (and here the processors
  # with its own responder); it stops at the first answer that is not to
  # its request.
  for t in 2 8; do
    if timeout 60 taskset -c "$on" "$client_bench" --threads=$t --requests=400 \
      >"$out/vesk-shared$t.$on.txt" 2>&1; then
      echo "vesk shared threads=$t ended: $((4000 * (t + 1))) Gets, each answer its own," \
        "$(awk '/x'$t' thread/ {print $NF}' "$out/vesk-shared$t.$on.txt") req/s" >>"$shared"
    else
      echo "vesk shared threads=$t failed: $(tail -1 "$out/vesk-shared$t.$on.txt")" >>"$shared"
    fi
  done
  for t in 2 8; do
    taskset -c "$on" "$threads" "$port" shared $t 4000 5 3 >>"$shared" 2>&1 || true
  done
  for g in 2 8; do
    taskset -c "$on" "$gosnmp" -target "$target" -shared $g -requests 2000 -limit 3 >>"$shared" 2>&1 ||
      true
    if [[ -n $race ]]; then
      taskset -c "$on" "$race" -target "$target" -shared $g -requests 2000 -limit 3 \
        >"$out/race$g.$on.txt" 2>&1 || true
      echo "gosnmp -race $(grep -m1 '^gosnmp shared' "$out/race$g.$on.txt" | cut -d' ' -f2-)," \
        "data races reported: $(grep -c 'WARNING: DATA RACE' "$out/race$g.$on.txt" || true)" >>"$shared"
    fi
  done
done

# --- Traps: one sender as fast as it sends, the same sender for all ---
# rate_of SENT_LINE DONE_LINE: received, lost, received per second (from the
# first send to the last receipt).
rate_of() {
  awk -v s="$1" -v d="$2" 'BEGIN {
    split(s, a, " "); split(d, b, " ");
    printf "%d %d %.0f\n", b[2], a[2] - b[2], (b[3] > a[3] ? b[2] * 1e9 / (b[3] - a[3]) : 0) }'
}
trap_run() {  # form round
  local form=$1 dir=$out/traps.$1.$2 rpid spid=
  mkdir -p "$dir"
  local to
  case $form in
    gosnmp)
      "${on_client[@]}" "$gosnmp" -trap-listen -traps "$traps" >"$dir/receiver.txt" 2>&1 &
      rpid=$!
      pids+=("$rpid")
      to=$(first_line "$dir/receiver.txt" ready)
      to=${to#ready } ;;
    netsnmp)
      "${on_client[@]}" "$trap_bench" --receiver netsnmp - "$traps" "$dir/latency.bin" "$dir" \
        >"$dir/receiver.txt" 2>&1 &
      rpid=$!
      pids+=("$rpid")
      to=$(first_line "$dir/receiver.txt" ready)
      to=${to#ready } ;;
    handler)
      TOLK_LOG=off taskset -c "$sink_cpu" "$sink" -b $((256 << 20)) -t 60000 0 "$dir/draxl" \
        >"$dir/sink.txt" 2>&1 &
      spid=$!
      pids+=("$spid")
      to=$(first_line "$dir/sink.txt" ready)
      to=${to#*:}
      to=${to%% *}
      TOLK_LOG=off "${on_client[@]}" "$trap_bench" --receiver handler "$dir/draxl" "$traps" \
        "$dir/latency.bin" "$dir" >"$dir/receiver.txt" 2>&1 &
      rpid=$!
      pids+=("$rpid")
      first_line "$dir/receiver.txt" ready >/dev/null
      sleep 0.2 ;;  # for the sink to take the receiver's connection in
  esac
  "${on_agent[@]}" "$gosnmp" -trap-send "127.0.0.1:$to" -traps "$traps" >"$dir/sender.txt" \
    2>"$dir/sender.err" || true
  local done_line
  for _ in $(seq 600); do
    running "$rpid" || break
    sleep 0.1
  done
  stop "$rpid"
  if [[ -n $spid ]]; then stop "$spid"; fi
  done_line=$(grep -m1 '^done' "$dir/receiver.txt" || echo "done 0 0")
  read -r got lost per_second <<<"$(rate_of "$(cat "$dir/sender.txt")" "$done_line")"
  record "$form" traps "$per_second"
  record "$form" traps_lost "$lost"
  echo "  round $2 $form received $got lost $lost ${per_second}/s" >>"$out/traps.txt"
}
if ((trap_rows)); then
  echo "traps" >&2
  : >"$out/traps.txt"
  for round in $(seq "$rounds"); do
    for form in gosnmp netsnmp handler; do trap_run $form "$round"; done
  done
fi
cleanup

# --- The table ---
# cell LIB KEY: median [lowest-highest] of the rounds, or "-".
cell() {
  local f=$out/$1.$2
  [[ -s $f ]] || { echo "-"; return; }
  sort -g "$f" | awk '{v[NR] = $1} END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    if (NR == 1) printf "%g\n", m; else printf "%g [%g-%g]\n", m, v[1], v[NR] }'
}
echo
echo "=== side by side: $rounds rounds against bench_responder, client on processor $client_cpu," \
  "agents on $agent_cpu; median [lowest-highest] ==="
row() { printf '%-18s %-24s %-24s %-24s\n' "$@"; }
row "" "vesk (libveskmon)" "Net-SNMP (libnetsnmp)" "gosnmp"
line() {  # title key
  row "$1" "$(cell vesk "$2")" "$(cell netsnmp "$2")" "$(cell gosnmp "$2")"
}
line "sync req/s" sync
line "8 threads req/s" threads
line "64 in flight req/s" async
line "cpu us/req sync" sync_cpu
line "cpu us/req 8 thr" threads_cpu
line "cpu us/req 64" async_cpu
line "instr/req sync" sync_instr
line "instr/req 64" async_instr
if ((trap_rows)); then
  row "traps/s (burst)" "$(cell handler traps)" "$(cell netsnmp traps)" "$(cell gosnmp traps)"
  row "traps lost" "$(cell handler traps_lost)" "$(cell netsnmp traps_lost)" "$(cell gosnmp traps_lost)"
fi
cat <<EOF

rows: vesk sync and 64 in flight: client_bench rows responder/vesk/1 and
responder/vesk/1+async64 (Snmp_Get with the wait flag; Snmp_SendAsync and
Snmp_LoopProcess); 8 threads: client_bench --threads=8 (one session shared).
Net-SNMP: responder/netsnmp/1 (snmp_synch_response), responder/netsnmp/1+async64
(snmp_async_send, snmp_select_info, snmp_read); 8 threads: netsnmp_threads own 8
(snmp_sess_open and snmp_sess_synch_response in each thread). gosnmp: 1, 8 and 64
goroutines with a GoSNMP value each. cpu us: the client process's user and
kernel time per request (client_bench's column for its rows; its --threads
mode prints none). Traps: $traps traps from one gosnmp sender to gosnmp's
TrapListener, Net-SNMP's listener (trap_bench's receiver) and our session's
handler behind vesk-trapsink, one round each per round above; the sink
receives with a 4 MiB socket buffer, the two listeners with the system's
default ($(cat /proc/sys/net/core/rmem_default) bytes), so their losses
follow how long the receiver's processor is taken from it.
EOF
echo
echo "=== threads sharing one session (Net-SNMP: 5 runs each, 3 s and a 5 s grace; gosnmp: 3 s) ==="
cat "$shared"
if ((trap_rows)); then
  echo
  echo "=== traps ==="
  cat "$out/traps.txt"
fi
