#!/bin/sh
# vesk_session_test.sh VESK VESK-PLATFORM: the session commands of vesk
# against the simulated platform (Net-SNMP's snmpd as the agent, our trap
# sink and door server): their output and statuses, a table of bad command
# lines, and agreement with Net-SNMP's own tools on the same agent (values
# read, values written, a walk, traps sent).
set -u
vesk=$1
platform=$2
failures=0
work=$(mktemp -d)
out=$work/out
err=$work/err
listener=""
stopped=""
cleanup() {
  [ -n "$stopped" ] && kill -CONT "$stopped" 2>/dev/null
  if [ -n "$listener" ]; then kill "$listener" 2>/dev/null; wait "$listener" 2>/dev/null; fi
  "$platform" stop "$work/p" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
env=$("$platform" start "$work/p" 2>"$err") || { echo "the platform did not start:"; cat "$err"; exit 1; }
eval "$env"
agent=127.0.0.1:$VESK_AGENT_PORT
# The platform's private root (its enterprise number is a build setting).
R=$("$vesk" info platformAmbientTemp | sed -n 's/^  oid: *\(.*\)\.1\.1\.3$/\1/p')
[ -n "$R" ] || { echo "FAILED: vesk info platformAmbientTemp"; exit 1; }

fail() {
  failures=$((failures + 1))
  echo "FAILED: $*"
}

# expect STATUS STDOUT STDERR ARGS...: runs vesk ARGS; the status must be
# STATUS, standard output STDOUT exactly (lines joined by \n; "" for none)
# and standard error match STDERR (grep -E; "" for none). A failure says
# why in exactly one line.
expect() {
  want_status=$1 want_out=$2 want_err=$3
  shift 3
  "$vesk" "$@" >"$out" 2>"$err"
  status=$?
  ok=1
  [ "$status" -eq "$want_status" ] || ok=0
  [ "$(cat "$out")" = "$(printf '%b' "$want_out")" ] || ok=0
  if [ -z "$want_err" ]; then [ ! -s "$err" ] || ok=0; else grep -Eq -- "$want_err" "$err" || ok=0; fi
  if [ "$status" -ne 0 ] && [ "$(wc -l <"$err")" -ne 1 ]; then ok=0; fi
  if [ "$ok" -eq 0 ]; then
    fail "vesk $* (exit $status, wanted $want_status)"
    echo "--- stdout:"; cat "$out"
    echo "--- stderr:"; cat "$err"
  fi
}

# What the platform's state file holds, read, written and looked up.
expect 0 'the agent answers' '' probe
expect 0 'platformAmbientTemp.0 = INTEGER: 24\nplatformName.0 = STRING: "vesk simulated platform"' '' \
  get platformAmbientTemp.0 platformName.0
expect 0 'confNumProc.0 = INTEGER: 4' '' get "$R.1.2.3.0"
expect 0 'platformMainHostName.0 = STRING: "main 2"' '' set platformMainHostName.0 s "main 2"
expect 0 'platformMainHostName.0 = STRING: "main 2"' '' get platformMainHostName.0
expect 0 'platformOrvFailoverCode.0 = INTEGER: -3' '' set platformOrvFailoverCode.0 i -3
expect 0 'platformSpareHostName.0 = Hex-STRING: 00 FF 41' '' set platformSpareHostName.0 x "00 ff 41"
expect 0 'confNumDomain.0 = INTEGER: 3\nconfNumProc.0 = INTEGER: 4\nconfMaxProcPerSysBrd.0 = INTEGER: 4' '' \
  walk "$R.1.2"
expect 0 'domainName.0 = STRING: "simdom-a"\ndomainName.1 = STRING: "simdom-b"\ndomainName.2 = STRING: "simdom-c"' '' \
  walk domainName
expect 0 'domain simdom-c: instance 2' '' domain simdom-c
expect 0 'processor 13: instance 3' '' proc 13
# The same through the helpers' schedule.
expect 0 'domain simdom-c: instance 2' '' --platform-retries domain simdom-c
expect 0 'processor 13: instance 3' '' --platform-retries proc 13
expect 0 'platformAmbientTemp.0 = INTEGER: 24' '' --platform-retries get platformAmbientTemp.0
expect 0 'the agent answers' '' --platform-retries probe
expect 0 'confNumDomain.0 3\nconfNumProc.0 4\nconfMaxProcPerSysBrd.0 4' '' --platform-retries -Oq walk platformConfiguration
expect 0 'sysContact\n  oid:    1.3.6.1.2.1.1.4\n  syntax: OCTET STRING\n  access: read-write' '' info sysContact
expect 0 'failover code 7 sent' '' failover 7

# Refusals of the agent, and of the platform.
expect 2 'platformName.0 = STRING: "vesk simulated platform"' '^vesk: get: the agent answered noSuchName \(2\) for platformName.7$' \
  get platformName.0 platformName.7
expect 2 '' '^vesk: set: the agent answered noSuchName \(2\) for sysDescr.0 \(no such instance, or not writable\)$' \
  set sysDescr.0 s x
expect 1 '' "^vesk: domain: no row for 'simdom'$" domain simdom
expect 1 '' "^vesk: domain: no row for 'simdom'$" --platform-retries domain simdom
expect 1 '' '^vesk: proc: no row for processor 14$' proc 14
expect 1 'waiting for traps' '^vesk: traps: 0 of 1 traps in 1 s$' traps -n 1 -t 1

# Bad command lines: one line, status 2, nothing sent.
expect 2 '' '^vesk: get: no NAME.INSTANCE given$' get
for bad in sysDescr sysDescr. .0 sysDescr.x sysDescr.-1 sysDescr.2147483648 sysDescr.0x; do
  expect 2 '' "^vesk: get: '$bad' is not NAME.INSTANCE \\(such as sysDescr.0\\)$" get "$bad"
done
expect 2 '' "^vesk: get: unknown object 'fooBar'$" get sysDescr.0 fooBar.0
expect 2 '' "^vesk: get: bad object name '1..3'$" get 1..3.0
expect 2 '' '^vesk: set: wants NAME.INSTANCE TYPE VALUE$' set platformReset.0 i
expect 2 '' "^vesk: set: unknown type 'q' \\(one of i u c t a o s x\\)$" set platformReset.0 q 1
expect 2 '' "^vesk: set: unknown type 'ii' " set platformReset.0 ii 1
expect 2 '' "^vesk: set: 'abc' is not an INTEGER$" set platformReset.0 i abc
expect 2 '' "^vesk: set: '2147483648' is not an INTEGER$" set platformReset.0 i 2147483648
expect 2 '' "^vesk: set: '-1' is not a number from 0 to 4294967295$" set platformReset.0 u -1
expect 2 '' "^vesk: set: '1.2.3.256' is not an IPv4 address$" set atNetAddress.0 a 1.2.3.256
expect 2 '' "^vesk: set: 'zz' is not hex$" set platformName.0 x zz
expect 2 '' '^vesk: set: platformAmbientTemp is INTEGER, not OCTET STRING$' set platformAmbientTemp.0 s 20
expect 2 '' "^vesk: set: unknown object 'fooBar'$" set fooBar.0 i 1
expect 2 '' "^vesk: walk: unknown object 'fooBar'$" walk fooBar
expect 2 '' '^vesk: walk: at most one NAME$' walk sysDescr sysName
expect 2 '' "^vesk: info: unknown object 'fooBar'$" info fooBar
expect 2 '' '^vesk: info: wants one NAME$' info
expect 2 '' '^vesk: domain: wants one domain NAME$' domain
expect 2 '' '^vesk: domain: the name is longer than 1023 bytes$' domain "$(head -c 1024 /dev/zero | tr '\0' d)"
for bad in -1 64 x 1.5; do
  expect 2 '' "^vesk: proc: '$bad' is not a processor number \\(0 to 63\\)$" proc "$bad"
done
expect 2 '' '^vesk: probe: takes no arguments$' probe now
expect 2 '' '^vesk: traps: unknown option -x$' traps -x 1
expect 2 '' '^vesk: traps: option -n needs a value$' traps -n
expect 2 '' "^vesk: traps: -t wants a number of at least 1, not '0'$" traps -t 0
expect 2 '' '^vesk: failover: wants one CODE, a signed 32-bit number$' failover 5x
expect 2 '' '^vesk: option -c needs a value$' -c

# The environment a session needs, and the door.
VESK_DOOR_PATH=$work/none expect 1 '' "^vesk: failover: the agent's door $work/none cannot be reached$" failover 5
# A door server that takes no call: the call gives up after
# VESK_DOOR_TIMEOUT seconds, and the failure names the door.
stopped=$(head -n 1 "$work/p/run/doord.pid")
kill -STOP "$stopped"
VESK_DOOR_TIMEOUT=1 timeout 20 "$vesk" failover 5 >"$out" 2>"$err"
status=$?
kill -CONT "$stopped" && stopped=""
if [ "$status" -ne 1 ] || [ -s "$out" ] ||
  [ "$(cat "$err")" != "vesk: failover: the agent's door $VESK_DOOR_PATH cannot be reached" ]; then
  fail "failover to a stopped door server (exit $status)"
  cat "$out" "$err"
fi
ORVETC= expect 1 '' '^vesk: get: ORVETC is not set' get sysName.0
TARQ_HOSTNAME= expect 1 '' '^vesk: traps: TARQ_HOSTNAME is not set' traps -t 1
mkdir "$work/noport"
printf 'domain simdom-a sim\n' >"$work/noport/platform.conf"
ORVETC=$work/noport expect 1 '' \
  "^vesk: get: cannot open the session to the agent \\(no agent port for simdom-a in $work/noport/platform.conf\\)$" \
  get sysName.0

# -v: the libraries' events on standard error, the session's resolved port
# among them.
"$vesk" -v get sysName.0 >"$out" 2>"$err" ||
  fail "vesk -v get sysName.0 (exit $?)"
grep -Eqx "vesk: event <7> snmpmgr:[0-9]+ Snmp_Open: port = $VESK_AGENT_PORT" "$err" ||
  { fail "vesk -v shows no Snmp_Open event"; cat "$err"; }

# Net-SNMP's tools on the same agent agree with vesk.
# (snmpget ends a Hex-STRING with a blank.)
value() { sed -e 's/^[^=]* = //' -e 's/^OID: \./OID: /' -e 's/ $//'; }
for object in sysDescr.0 sysObjectID.0 sysContact.0 platformName.0 platformAmbientTemp.0 \
  domainName.1 procStateGenTemp.3 platformSpareHostName.0; do
  oid=$("$vesk" info "${object%.*}" | sed -n 's/^  oid: *//p').${object##*.}
  ours=$("$vesk" get "$object" | value)
  theirs=$(snmpget -v1 -c harvel -On "$agent" "$oid" | value)
  if [ -z "$ours" ] || [ "$ours" != "$theirs" ]; then fail "get $object: vesk '$ours', snmpget '$theirs'"; fi
done
"$vesk" set platformCbFailoverCode.0 i 9 >/dev/null || fail "vesk set platformCbFailoverCode.0"
theirs=$(snmpget -v1 -c harvel -On "$agent" "$R.1.1.16.0" | value)
[ "$theirs" = 'INTEGER: 9' ] || fail "snmpget after vesk set: '$theirs'"
snmpset -v1 -c harvel "$agent" "$R.1.1.13.0" s "set by snmpset" >/dev/null ||
  fail "snmpset"
expect 0 'platformMainHostName.0 = STRING: "set by snmpset"' '' get platformMainHostName.0
ours=$("$vesk" walk "$R.1.5" | value)
theirs=$(snmpwalk -v1 -c harvel -On "$agent" "$R.1.5" | value)
if [ -z "$ours" ] || [ "$ours" != "$theirs" ]; then
  fail "walk: vesk and snmpwalk differ"
  echo "$ours"; echo "$theirs"
fi

# Traps from Net-SNMP's snmptrap through the trap sink, printed as they
# arrive.
"$vesk" traps -n 2 -t 20 >"$out" 2>"$err" &
listener=$!
i=0
while [ $i -lt 100 ] && ! grep -q '^waiting for traps' "$out"; do sleep 0.1; i=$((i + 1)); done
snmptrap -v1 -c harvel 127.0.0.1:"$VESK_TRAP_PORT" 1.3.6.1.4.1.32473 127.0.0.1 6 17 0 \
  1.3.6.1.2.1.1.5.0 s "from snmptrap" "$R.1.1.3.0" i 30 || fail "snmptrap"
snmptrap -v1 -c harvel 127.0.0.1:"$VESK_TRAP_PORT" 1.3.6.1.4.1.32473 127.0.0.1 2 0 0 || fail "snmptrap"
wait "$listener"
status=$?
listener=""
want='waiting for traps
TIME 127.0.0.1:PORT
  enterprise: 1.3.6.1.4.1.32473
  agent address: 127.0.0.1
  trap: enterpriseSpecific (6), specific 17
  uptime: 0:00:00.00
  sysName.0 = STRING: "from snmptrap"
  platformAmbientTemp.0 = INTEGER: 30
TIME 127.0.0.1:PORT
  enterprise: 1.3.6.1.4.1.32473
  agent address: 127.0.0.1
  trap: linkDown (2), specific 0
  uptime: 0:00:00.00'
sed -i -E 's/^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} 127\.0\.0\.1:[0-9]+$/TIME 127.0.0.1:PORT/' "$out"
if [ "$status" -ne 0 ] || [ "$(cat "$out")" != "$want" ] || [ -s "$err" ]; then
  fail "traps (exit $status)"
  cat "$out" "$err"
fi

# A FIFO in place of the MIB file is refused at once, not waited on (the
# time limit only bounds a reader that would wait).
mib=$(ls "$ORVETC"/snmp/*.dat)
mv "$mib" "$mib.kept" && mkfifo "$mib"
timeout 20 "$vesk" info sysContact >"$out" 2>"$err"
status=$?
if [ "$status" -ne 1 ] || [ -s "$out" ] ||
  [ "$(cat "$err")" != "vesk: info: cannot open the session to the agent (port $VESK_AGENT_PORT): error accessing MIB" ]; then
  fail "info with a FIFO for the MIB file (exit $status)"
  cat "$out" "$err"
fi
rm -f "$mib" && mv "$mib.kept" "$mib"

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "vesk session commands: all cases passed"
