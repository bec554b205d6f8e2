#!/bin/sh
# vesk_peer_test.sh VESK VESK-PLATFORM: vesk beside Net-SNMP's tools on the
# same simulated platform: the output forms and JSON, a partial answer,
# walks of groups, the reverse look-up of info, traps beside snmptrapd's
# view of the same datagram, answers too big to take in, and a stopped
# agent (short waits that name the agent, the community kept out of the
# process list).
set -u
vesk=$1
platform=$2
failures=0
work=$(mktemp -d)
out=$work/out
err=$work/err
pids=""
stopped=""
cleanup() {
  [ -n "$stopped" ] && kill -CONT "$stopped" 2>/dev/null
  for p in $pids; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  "$platform" stop "$work/p" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
env=$("$platform" start "$work/p" 2>"$err") || { echo "the platform did not start:"; cat "$err"; exit 1; }
eval "$env"
unset VESK_COMMUNITY
agent=127.0.0.1:$VESK_AGENT_PORT
R=$("$vesk" info platformAmbientTemp | sed -n 's/^  oid: *\(.*\)\.1\.1\.3$/\1/p')
[ -n "$R" ] || { echo "FAILED: vesk info platformAmbientTemp"; exit 1; }

fail() {
  failures=$((failures + 1))
  echo "FAILED: $*"
}

# expect STATUS STDOUT STDERR ARGS...: runs vesk ARGS; status, standard
# output and standard error must be exactly as given (lines joined by \n;
# "" for none).
expect() {
  want_status=$1 want_out=$2 want_err=$3
  shift 3
  "$vesk" "$@" >"$out" 2>"$err"
  status=$?
  if [ "$status" -ne "$want_status" ] || [ "$(cat "$out")" != "$(printf '%b' "$want_out")" ] ||
    [ "$(cat "$err")" != "$(printf '%b' "$want_err")" ]; then
    fail "vesk $(echo "$*" | cut -c 1-200) (exit $status, wanted $want_status)"
    echo "--- stdout:"; cat "$out"
    echo "--- stderr:"; cat "$err"
  fi
}

snmp() { tool=$1; shift; "$tool" -v1 -c harvel -m '' "$@"; }
ms() { echo $(($(date +%s%N) / 1000000)); }

# --- Output forms, beside snmpget's ---
"$vesk" set platformSpareHostName.0 x "00 ff 41" >/dev/null || fail "vesk set platformSpareHostName.0"
for object in platformName.0 platformAmbientTemp.0 sysObjectID.0 platformSpareHostName.0 \
  ipAdEntAddr.127.0.0.1 ifSpeed.1 sysUpTime.0; do
  name=${object%%.*}
  oid=$("$vesk" info "$name" | sed -n 's/^  oid: *//p').${object#*.}
  for form in n qn vn qvn; do
    ours=$("$vesk" -O$form get "$object")
    theirs=$(snmp snmpget -O$form "$agent" "$oid" | sed 's/ $//; s/ "$/"/')
    if [ "$name" = sysUpTime ]; then  # it moves on: the forms, not the values
      ours=$(echo "$ours" | sed -E 's/[0-9]+/N/g')
      theirs=$(echo "$theirs" | sed -E 's/[0-9]+/N/g')
    fi
    [ -n "$ours" ] && [ "$ours" = "$theirs" ] || fail "-O$form get $object: vesk '$ours', snmpget '$theirs'"
  done
done
# Names as walk prints them, whichever way the instance was asked for.
expect 0 'platformAmbientTemp.0 = INTEGER: 24' '' -Os get ".$R.1.1.3.0"
"$vesk" get "$R.1.1.3.0" >"$out"
for form in q v qv s; do "$vesk" -O$form get "$R.1.1.3.0" >>"$out"; done
[ "$(cat "$out")" = "$(printf 'platformAmbientTemp.0 = INTEGER: 24\nplatformAmbientTemp.0 24\nINTEGER: 24\n24\nplatformAmbientTemp.0 = INTEGER: 24')" ] ||
  { fail "-O q v qv s"; cat "$out"; }
"$vesk" -O q get sysUpTime.0 | grep -Eqx 'sysUpTime\.0 [0-9]+:[0-9]+:[0-9]{2}:[0-9]{2}\.[0-9]{2}' ||
  fail "-O q: the time ticks"

# --- JSON: one document, parsed ---
check_json() {  # check_json PYTHON-ASSERTIONS < document
  python3 -c "import json, sys
d = json.load(sys.stdin)
$1" || fail "--json $2"
}
"$vesk" --json get platformName.0 platformAmbientTemp.0 sysObjectID.0 platformSpareHostName.0 |
  check_json "assert [sorted(b) for b in d] == [['name', 'oid', 'type', 'value']] * 3 + [['hex', 'name', 'oid', 'type', 'value']], d
assert d[0] == {'name': 'platformName.0', 'oid': '$R.1.1.2.0', 'type': 'OCTET STRING', 'value': 'vesk simulated platform'}, d[0]
assert d[1]['value'] == 24 and d[1]['type'] == 'INTEGER', d[1]
assert d[2] == {'name': 'sysObjectID.0', 'oid': '1.3.6.1.2.1.1.2.0', 'type': 'OBJECT IDENTIFIER', 'value': '$(snmp snmpget -Oqvn "$agent" 1.3.6.1.2.1.1.2.0 | sed 's/^\.//')'}, d[2]
assert d[3]['value'] == '00 FF 41' and d[3]['hex'] is True, d[3]" get
"$vesk" --json walk domainName |
  check_json "assert [b['name'] for b in d] == ['domainName.0', 'domainName.1', 'domainName.2'], d
assert [b['value'] for b in d] == ['simdom-a', 'simdom-b', 'simdom-c'], d" walk
expect 2 '' 'vesk: get: the agent answered noSuchName (2) for sysName.7' --json get sysName.7

# --- One unknown instance among several: the others, and its name ---
"$vesk" get platformName.0 sysName.7 platformAmbientTemp.0 >"$out" 2>"$err"
status=$?
snmp snmpget "$agent" "$R.1.1.2.0" 1.3.6.1.2.1.1.5.7 "$R.1.1.3.0" >"$work/theirs" 2>/dev/null
their_status=$?
if [ "$status" -ne "$their_status" ] ||
  [ "$(sed 's/^[^=]* = //' "$out")" != "$(sed 's/^[^=]* = //' "$work/theirs")" ] ||
  [ "$(cat "$err")" != 'vesk: get: the agent answered noSuchName (2) for sysName.7' ] ||
  [ "$(sed 's/ = .*//' "$out" | tr '\n' ' ')" != 'platformName.0 platformAmbientTemp.0 ' ]; then
  fail "partial answer: vesk exit $status, snmpget exit $their_status"
  cat "$out" "$err" "$work/theirs"
fi
"$vesk" get sysName.7 sysName.8 >"$out" 2>"$err"
status=$?
[ "$status" -eq 2 ] && [ ! -s "$out" ] &&
  [ "$(sort "$err")" = "$(printf 'vesk: get: the agent answered noSuchName (2) for sysName.%s\n' 7 8)" ] ||
  { fail "get sysName.7 sysName.8 (exit $status)"; cat "$out" "$err"; }

# --- Walks of groups, of the whole tree and of one instance ---
names() { sed 's/ = .*//'; }
for group in "system 1.3.6.1.2.1.1" "interfaces 1.3.6.1.2.1.2" "snmp 1.3.6.1.2.1.11" \
  ".1.3.6.1.2.1.1 1.3.6.1.2.1.1" "platformConfiguration $R.1.2" "domainTable $R.1.3" \
  "procStateGenEntry $R.1.5.1" "platform $R"; do
  set -- $group
  ours=$("$vesk" -On walk "$1" | names)
  theirs=$(snmp snmpwalk -On "$agent" "$2" | names)
  [ -n "$ours" ] && [ "$ours" = "$theirs" ] || { fail "walk $1: not snmpwalk's names"; echo "$ours" | head -3; }
done
for root in iso 1; do
  ours=$("$vesk" -On walk "$root" 2>/dev/null | head -n 20 | names)
  theirs=$(snmp snmpwalk -On "$agent" 1 | head -n 20 | names)
  [ -n "$ours" ] && [ "$ours" = "$theirs" ] || fail "walk $root: not snmpwalk's first names"
done
expect 0 'platformName.0 = STRING: "vesk simulated platform"' '' walk platformName.0
[ "$("$vesk" walk sysContact.0)" = "sysContact.0 = $(snmp snmpwalk "$agent" 1.3.6.1.2.1.1.4.0 | sed 's/^[^=]* = //')" ] ||
  fail "walk sysContact.0: not snmpwalk's"
expect 1 '' 'vesk: walk: the agent has nothing under sysContact.5' walk sysContact.5
expect 2 '' "vesk: walk: unknown object 'nosuchGroup'" walk nosuchGroup

# --- info by identifier, and by name with an instance ---
sysname='sysName\n  oid:    1.3.6.1.2.1.1.5\n  syntax: OCTET STRING\n  access: read-write'
expect 0 "$sysname" '' info 1.3.6.1.2.1.1.5
expect 0 "$sysname\n  instance: 0" '' info .1.3.6.1.2.1.1.5.0
expect 0 "$sysname\n  instance: 0" '' info sysName.0
expect 0 "domainName\n  oid:    $R.1.3.1.2\n  syntax: OCTET STRING\n  access: read-write\n  instance: 2" '' \
  info "$R.1.3.1.2.2"
expect 2 '' "vesk: info: no object has the identifier '1.3.6.1.99'" info 1.3.6.1.99
expect 2 '' "vesk: info: unknown object 'sysNope.0'" info sysNope.0
expect 2 '' "vesk: info: bad object name 'sysName..0'" info sysName..0

# --- Traps: one datagram to the trap sink and to snmptrapd ---
SNMPTRAPD=$(command -v snmptrapd || echo /usr/sbin/snmptrapd)
if [ -x "$SNMPTRAPD" ]; then
  ports=$(python3 -c 'import socket
s = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(" ".join(str(x.getsockname()[1]) for x in s))')
  set -- $ports
  relay_port=$1 trapd_port=$2
  echo 'disableAuthorization yes' >"$work/trapd.conf"
  "$SNMPTRAPD" -f -Lo -n -m '' -On -C -c "$work/trapd.conf" \
    -F 'from=%b agent=%a enterprise=%N generic=%w specific=%q uptime=%T\n%v\n' \
    "udp:127.0.0.1:$trapd_port" >"$work/trapd.out" 2>&1 &
  pids="$pids $!"
  # The relay sends what it receives, from one socket, to both.
  python3 -c 'import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.settimeout(20)
print("relaying", flush=True)
data, _ = s.recvfrom(65536)
for port in sys.argv[2:]: s.sendto(data, ("127.0.0.1", int(port)))' \
    "$relay_port" "$VESK_TRAP_PORT" "$trapd_port" >"$work/relay.out" &
  relay=$!
  pids="$pids $relay"
  "$vesk" -On traps -n 1 -t 20 -C >"$work/traps.out" 2>&1 &
  text_listener=$!
  pids="$pids $text_listener"
  "$vesk" --json traps -n 1 -t 20 >"$work/traps.json" 2>"$work/traps.err" &
  json_listener=$!
  pids="$pids $json_listener"
  i=0
  while [ $i -lt 100 ] && ! { grep -q '^waiting for traps' "$work/traps.out" &&
    grep -q '^waiting for traps' "$work/traps.err" && grep -q '^relaying' "$work/relay.out" &&
    grep -q 'NET-SNMP version' "$work/trapd.out"; }; do sleep 0.1; i=$((i + 1)); done
  snmptrap -v1 -c harvel "127.0.0.1:$relay_port" 1.3.6.1.4.1.32473 127.0.0.2 6 17 12345 \
    1.3.6.1.2.1.1.5.0 s "from snmptrap" "$R.1.1.3.0" i 30 || fail "snmptrap"
  for p in $pids; do [ "$p" = "$relay" ] || [ "$p" = "$json_listener" ] || continue; wait "$p"; done
  i=0
  while [ $i -lt 100 ] && ! grep -q '^from=' "$work/trapd.out"; do sleep 0.1; i=$((i + 1)); done
  wait "$text_listener"
  theirs=$(sed -n 's/^from=UDP: \[\([0-9.]*\)\]:\([0-9]*\)->.* agent=\(.*\) enterprise=\(.*\) generic=\(.*\) specific=\.*\(.*\) uptime=\(.*\)$/\1:\2 \3 \4 \5 \6 \7/p' "$work/trapd.out")
  their_bindings=$(grep -A1 '^from=' "$work/trapd.out" | tail -n 1 | tr '\t' '\n')
  set -- $theirs
  want="waiting for traps
DATE TIME $1
  community: \"harvel\"
  enterprise: $3
  agent address: $2
  trap: enterpriseSpecific (6), specific $5
  uptime: 0:02:03.45
$(echo "$their_bindings" | sed 's/^/  /')"
  got=$(sed -E '2s/^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} /DATE TIME /' "$work/traps.out")
  if [ -z "$theirs" ] || [ "$4" != 6 ] || [ "$6" != 12345 ] || [ "$got" != "$want" ]; then
    fail "traps: not snmptrapd's fields"
    echo "--- vesk:"; cat "$work/traps.out"; echo "--- snmptrapd:"; cat "$work/trapd.out"
  fi
  python3 -c "import json, sys
lines = open(sys.argv[1]).read().splitlines()
assert len(lines) == 1, lines
t = json.loads(lines[0])
assert sorted(t) == ['agent_address', 'bindings', 'enterprise', 'from', 'generic', 'received', 'specific', 'uptime'], t
assert (t['from'], t['agent_address'], t['enterprise'], t['generic'], t['specific'], t['uptime']) == ('$1', '127.0.0.2', '1.3.6.1.4.1.32473', 6, 17, 12345), t
assert [b['name'] for b in t['bindings']] == ['sysName.0', 'platformAmbientTemp.0'], t
assert t['bindings'][0]['value'] == 'from snmptrap' and t['bindings'][1]['value'] == 30, t" "$work/traps.json" ||
    { fail "traps --json"; cat "$work/traps.json"; }
  for p in $pids; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  pids=""
else
  echo "traps beside snmptrapd left out: no snmptrapd (scripts/setup.sh installs it)"
fi

# --- Requests and answers too big for one message ---
many=$(i=1; while [ $i -le 10000 ]; do printf 'sysDescr.%d ' $i; i=$((i + 1)); done)
# shellcheck disable=SC2086  # one argument a name
expect 2 '' 'vesk: get: the request would be 149911 bytes, more than the 8192 of one message (ask for fewer objects at a time)' \
  get $many
wide=$(i=1; while [ $i -le 480 ]; do printf 'ifDescr.1 '; i=$((i + 1)); done)
# shellcheck disable=SC2086  # one argument a name
"$vesk" get $wide >"$out" 2>"$err"
status=$?
size=$(sed -n "s/^vesk: get: the answer from $agent is \([0-9]*\) bytes, larger than the 8192 bytes of a message (ask for fewer objects at a time)\$/\1/p" "$err")
if [ "$status" -ne 1 ] || [ -s "$out" ] || [ "$(wc -l <"$err")" -ne 1 ] || [ -z "$size" ] || [ "$size" -le 8192 ]; then
  fail "get of 480 names (exit $status)"; cat "$err"
fi

# --- The community: VESK_COMMUNITY, and -c over it ---
VESK_COMMUNITY=harvel expect 0 'platformAmbientTemp.0 = INTEGER: 24' '' get platformAmbientTemp.0
VESK_COMMUNITY=wrong expect 0 'platformAmbientTemp.0 = INTEGER: 24' '' -c harvel get platformAmbientTemp.0
VESK_COMMUNITY=wrong expect 1 '' "vesk: get: timeout: no response from $agent (1 attempt of 0.2 s)" \
  -t 0.2 -r 0 get platformAmbientTemp.0

# --- Every session command needs the platform's settings (empty is unset) ---
for command in "get sysName.0" "set sysName.0 s x" "walk system" "info sysName" "domain simdom-a" \
  "proc 12" "probe" "traps -t 1"; do
  set -- $command
  ORVETC= expect 1 '' "vesk: $1: ORVETC is not set (see vesk-platform, or the platform's set-up)" $command
done

# --- A stopped agent ---
snmpd_pid=$(head -n 1 "$work/p/run/snmpd.pid" 2>/dev/null)
case $snmpd_pid in
  ''|*[!0-9]*) fail "no snmpd pid in $work/p/run/snmpd.pid" ;;
  *)
    if [ "$(cat "/proc/$snmpd_pid/comm" 2>/dev/null)" != snmpd ]; then
      fail "process $snmpd_pid is not snmpd"
    else
      kill -STOP "$snmpd_pid"
      stopped=$snmpd_pid
      # One attempt and one retry of a second: about 2 s, as snmpget.
      start=$(ms)
      expect 1 '' "vesk: get: no answer from $agent in 1 s; trying again (1 more attempt, at most 1 s)\nvesk: get: timeout: no response from $agent (2 attempts of 1 s)" \
        -t 1 -r 1 get sysName.0
      took=$(($(ms) - start))
      [ "$took" -ge 1900 ] && [ "$took" -lt 5000 ] || fail "-t 1 -r 1 took $took ms"
      theirs=$(snmp snmpget -t 1 -r 1 "$agent" 1.3.6.1.2.1.1.5.0 2>&1)
      [ "$theirs" = "Timeout: No Response from $agent." ] || fail "snmpget: '$theirs'"
      # The defaults, beside snmpget's: six attempts of a second.
      snmp snmpget "$agent" 1.3.6.1.2.1.1.5.0 >/dev/null 2>&1 &
      their_get=$!
      start=$(ms)
      expect 1 '' "vesk: get: no answer from $agent in 1 s; trying again (5 more attempts, at most 5 s)\nvesk: get: timeout: no response from $agent (6 attempts of 1 s)" \
        get sysName.0
      took=$(($(ms) - start))
      wait "$their_get"
      their_status=$?
      [ "$took" -ge 5900 ] && [ "$took" -lt 10000 ] || fail "the default wait took $took ms"
      [ "$their_status" -eq "$status" ] || fail "snmpget exit $their_status, vesk $status"
      # Every command that sends, the same way.
      for command in "set platformMainHostName.0 s x" "walk system" "domain simdom-a" "proc 12" \
        "probe" "get sysName.0 sysDescr.0"; do
        set -- $command
        expect 1 '' "vesk: $1: timeout: no response from $agent (1 attempt of 0.2 s)" -t 0.2 -r 0 $command
      done
      # The community is not in the argument vector during the request.
      "$vesk" -c s3cret-community -t 2 -r 1 get sysName.0 >"$out" 2>"$err" &
      request=$!
      pids="$request"
      i=0
      while [ $i -lt 50 ] && ! grep -q 'trying again' "$err"; do sleep 0.1; i=$((i + 1)); done
      cmdline=$(tr '\0' ' ' <"/proc/$request/cmdline" 2>/dev/null)
      case $cmdline in
        *s3cret*) fail "the community is in /proc/PID/cmdline: $cmdline" ;;
        *" get sysName.0 "*) ;;
        *) fail "no request seen in /proc/PID/cmdline: '$cmdline'" ;;
      esac
      wait "$request"
      pids=""
      kill -CONT "$snmpd_pid"
      stopped=""
      expect 0 'platformAmbientTemp.0 = INTEGER: 24' '' get platformAmbientTemp.0
    fi
    ;;
esac

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "vesk beside Net-SNMP's tools: all cases passed"
