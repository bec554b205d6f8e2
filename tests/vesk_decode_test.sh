#!/bin/sh
# vesk_decode_test.sh VESK: checks what `vesk decode` prints for messages of
# each PDU type and value type, and its refusals.
set -u
vesk=$1
failures=0
out=$(mktemp)
err=$(mktemp)
want=$(mktemp)
trap 'rm -f "$out" "$err" "$want"' EXIT

# expect STATUS STDERR-PATTERN ARGS...: runs vesk decode ARGS, checks the
# exit status, that standard output equals the file $want (empty: none) and
# that standard error matches the pattern (grep -E; empty: none).
expect() {
  want_status=$1 want_err=$2
  shift 2
  "$vesk" decode "$@" >"$out" 2>"$err"
  status=$?
  ok=1
  [ "$status" -eq "$want_status" ] || ok=0
  cmp -s "$out" "$want" || ok=0
  if [ -z "$want_err" ]; then [ ! -s "$err" ] || ok=0; else grep -Eq "$want_err" "$err" || ok=0; fi
  if [ "$ok" -eq 0 ]; then
    failures=$((failures + 1))
    echo "FAILED: vesk decode $* (exit $status, wanted $want_status)"
    echo "--- stdout:"; cat "$out"
    echo "--- wanted:"; cat "$want"
    echo "--- stderr:"; cat "$err"
  fi
}

# What encode builds, decoded again: given as encode prints it and as one word.
cat >"$want" <<'END'
version: 0
community: "abcd"
pdu: GetRequest (0xa0)
request-id: 12345
error-status: 0
error-index: 0
bindings: 1
  1.3.6.1.2.1.1.1.0 = NULL
END
expect 0 '' $("$vesk" encode -c abcd -r 12345 1.3.6.1.2.1.1.1.0)
expect 0 '' 3025020100040461626364A01A02023039020100020100300E300C06082B060102010101000500

# A SetRequest with every value type.
cat >"$want" <<'END'
version: 0
community: "public"
pdu: SetRequest (0xa3)
request-id: 77
error-status: 0
error-index: 0
bindings: 9
  1.3.6.1.4.1.4242.1.1.0 = INTEGER: 42
  1.3.6.1.4.1.4242.1.2.0 = OCTET STRING: "text"
  1.3.6.1.4.1.4242.1.3.0 = NULL
  1.3.6.1.4.1.4242.1.4.0 = OBJECT IDENTIFIER: 1.3.6.1.4.1.4242.9.4294967295
  1.3.6.1.4.1.4242.1.5.0 = IpAddress: 10.0.0.1
  1.3.6.1.4.1.4242.1.6.0 = Counter: 7
  1.3.6.1.4.1.4242.1.7.0 = Gauge: 8
  1.3.6.1.4.1.4242.1.8.0 = TimeTicks: 9
  1.3.6.1.4.1.4242.1.9.0 = Opaque: 01 02 FF
END
expect 0 '' 30 81 c6 02 01 00 04 06 70 75 62 6c 69 63 a3 81 b8 02 01 4d 02 01 00 02 01 00 \
  30 81 ac 30 0f 06 0a 2b 06 01 04 01 a1 12 01 01 00 02 01 2a 30 12 06 0a 2b 06 01 04 01 a1 \
  12 01 02 00 04 04 74 65 78 74 30 0e 06 0a 2b 06 01 04 01 a1 12 01 03 00 05 00 30 1b 06 0a \
  2b 06 01 04 01 a1 12 01 04 00 06 0d 2b 06 01 04 01 a1 12 09 8f ff ff ff 7f 30 12 06 0a 2b \
  06 01 04 01 a1 12 01 05 00 40 04 0a 00 00 01 30 0f 06 0a 2b 06 01 04 01 a1 12 01 06 00 41 \
  01 07 30 0f 06 0a 2b 06 01 04 01 a1 12 01 07 00 42 01 08 30 0f 06 0a 2b 06 01 04 01 a1 12 \
  01 08 00 43 01 09 30 11 06 0a 2b 06 01 04 01 a1 12 01 09 00 44 03 01 02 ff

# A Trap; a GetResponse with an error, a negative INTEGER and a string that
# is not text.
cat >"$want" <<'END'
version: 0
community: "public"
pdu: Trap (0xa4)
enterprise: 1.3.6.1.2.1.11
agent-addr: 10.0.0.1
generic-trap: 6
specific-trap: 77
time-stamp: 100
bindings: 0
END
expect 0 '' 30 26 02 01 00 04 06 70 75 62 6C 69 63 \
  A4 19 06 06 2B 06 01 02 01 0B 40 04 0A 00 00 01 02 01 06 02 01 4D 43 01 64 30 00
cat >"$want" <<'END'
version: 0
community: ""
pdu: GetResponse (0xa2)
request-id: -1
error-status: 2
error-index: 1
bindings: 2
  1.3 = INTEGER: -129
  1.3 = OCTET STRING: 00 0A 41
END
expect 0 '' 30 25 02 01 00 04 00 A2 1E 02 01 FF 02 01 02 02 01 01 30 13 \
  30 07 06 01 2B 02 02 FF 7F 30 08 06 01 2B 04 03 00 0A 41

# Refusals: nothing printed on standard output.
: >"$want"
expect 2 '^vesk: decode: no message given'
expect 2 "^vesk: decode: bad hex 'zz'" 30 zz
expect 2 "^vesk: decode: bad hex '3'" 3
expect 1 '^vesk: decode: not an SNMPv1 message' \
  30 25 02 01 01 04 04 61 62 63 64 A0 1A 02 02 30 39 02 01 00 02 01 00 30 0E 30 0C 06 08 2B \
  06 01 02 01 01 01 00 05 00
expect 1 '^vesk: decode: cannot decode the message' A0 00

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "vesk decode: all passed"
