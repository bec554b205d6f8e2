#!/bin/sh
# tour_test.sh RUN_SH BUILD_DIR: runs the main job's tour (scripts/run.sh on
# the built tree) and checks what it shows, step by step and in order, the
# trap that the failover code causes included; then the same tour with a
# door server that cannot start, which must fail at the failover step and
# still stop the platform. Neither run may leave a process behind.
set -u
run_sh=$1
build=$2
failures=0
scratch=$(mktemp -d)
tour_pid=""
trap 'rm -rf "$scratch"' EXIT
# Stopped from outside (a time limit): the tour stops its platform first.
trap 'if [ -n "$tour_pid" ]; then kill "$tour_pid"; wait "$tour_pid"; fi; exit 1' INT TERM

# tour NAME [ENV...]: runs the tour with its temporary files under a
# directory of its own; the output goes to $scratch/NAME.out.
tour() {
  name=$1
  shift
  mkdir -p "$scratch/$name"
  env TMPDIR="$scratch/$name" "$@" bash "$run_sh" "$build" >"$scratch/$name.out" 2>&1 &
  tour_pid=$!
  wait "$tour_pid"
  status=$?
  tour_pid=""
  if pgrep -f -- "$scratch/$name" >/dev/null; then
    failures=$((failures + 1))
    echo "FAILED: the $name tour left processes behind:"
    pgrep -a -f -- "$scratch/$name"
  fi
  return $status
}

# in_order FILE PATTERN...: each pattern (grep -E, whole line) matches a
# line after the line the one before it matched.
in_order() {
  file=$1
  shift
  from=0
  for pattern in "$@"; do
    line=$(tail -n +$((from + 1)) "$file" | grep -n -x -E -m 1 -- "$pattern" | cut -d: -f1)
    if [ -z "$line" ]; then
      failures=$((failures + 1))
      echo "FAILED: no line '$pattern' after line $from of the tour:"
      cat "$file"
      return 1
    fi
    from=$((from + line))
  done
}

tour full
status=$?
[ "$status" -eq 0 ] || { failures=$((failures + 1)); echo "FAILED: the tour ended with status $status"; cat "$scratch/full.out"; }
in_order "$scratch/full.out" \
  '== start the simulated platform' "export ORVETC='.*'" "export TARQ_HOSTNAME='simdom-a'" \
  '== is the agent there\?' '\$ vesk probe' 'the agent answers' \
  '== the ambient temperature' '\$ vesk get platformAmbientTemp.0' 'platformAmbientTemp.0 = INTEGER: 24' \
  '== set an object and read it back' '\$ vesk set platformMainHostName.0 s sim-main-2' \
  'platformMainHostName.0 = STRING: "sim-main-2"' '\$ vesk get platformMainHostName.0' \
  'platformMainHostName.0 = STRING: "sim-main-2"' \
  '== the system group' '\$ vesk walk system' 'sysDescr.0 = STRING: ".*"' \
  'sysObjectID.0 = OID: [0-9.]+' 'sysUpTime.0 = Timeticks: \([0-9]+\) ([0-9]+ days?, )?[0-9]+:[0-9]{2}:[0-9]{2}\.[0-9]{2}' \
  'sysName.0 = STRING: ".*"' \
  '== the rows of a domain and of a processor' 'domain simdom-b: instance 1' 'processor 12: instance 2' \
  '== a failover code, and the trap it causes' '\$ vesk traps -n 1 -t 10 &' '\$ vesk failover 5' \
  'failover code 5 sent' 'waiting for traps' '[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} [0-9.]+:[0-9]+' \
  '  enterprise: [0-9.]+' '  agent address: [0-9.]+' '  trap: enterpriseSpecific \(6\), specific 5' \
  '  uptime: [0-9]+:[0-9]{2}:[0-9]{2}\.[0-9]{2}' \
  '== what the MIB description says of an object' '\$ vesk info platformAmbientTemp' \
  'platformAmbientTemp' '  oid:    1\.3\.6\.1\.4\.1\.[0-9]+\.2\.16\.1\.1\.3' '  syntax: INTEGER' \
  '  access: read-only' '== stop the platform'
if grep -q '(exit status' "$scratch/full.out"; then
  failures=$((failures + 1))
  echo "FAILED: a step of the tour failed:"; cat "$scratch/full.out"
fi

# No door server: the failover step fails, the tour goes on to the end and
# stops the platform, and says so in its status.
tour no_door VESK_DOORD="$scratch/no/vesk-doord"
status=$?
[ "$status" -eq 1 ] || { failures=$((failures + 1)); echo "FAILED: the tour without a door ended with status $status"; }
in_order "$scratch/no_door.out" '\$ vesk failover 5' "vesk: failover: the agent's door .*/door cannot be reached" \
  '\(exit status 1\)' '== what the MIB description says of an object' '== stop the platform'

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "the tour: every step shown, the platform stopped"
