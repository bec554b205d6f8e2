#!/bin/sh
# vesk_cli_test.sh VESK VERSION: the vesk command's usage, exit statuses
# and error lines, its version, and what `vesk encode` prints.
set -u
vesk=$1
version=$2
unset VESK_COMMUNITY
failures=0
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT

# expect STATUS STDOUT-PATTERN STDERR-PATTERN ARGS...: runs vesk with ARGS and
# checks its exit status and that each output matches its pattern (grep -E;
# an empty pattern wants no output). A failure without -v says why in
# exactly one line.
expect() {
  want_status=$1 want_out=$2 want_err=$3
  shift 3
  "$vesk" "$@" >"$out" 2>"$err"
  status=$?
  ok=1
  [ "$status" -eq "$want_status" ] || ok=0
  if [ -z "$want_out" ]; then [ ! -s "$out" ] || ok=0; else grep -Eq "$want_out" "$out" || ok=0; fi
  if [ -z "$want_err" ]; then [ ! -s "$err" ] || ok=0; else grep -Eq "$want_err" "$err" || ok=0; fi
  if [ "$status" -ne 0 ] && [ "${1:-}" != -v ] && [ "$(wc -l <"$err")" -ne 1 ]; then ok=0; fi
  if [ "$ok" -eq 0 ]; then
    failures=$((failures + 1))
    echo "FAILED: vesk $* (exit $status, wanted $want_status)"
    echo "--- stdout:"; cat "$out"
    echo "--- stderr:"; cat "$err"
  fi
}

# A community of four bytes, request-id 12345 and sysDescr.0: the 39 bytes of
# version, community and the 28-byte GetRequest.
expect 0 '^30 25 02 01 00 04 04 61 62 63 64 A0 1A 02 02 30 39 02 01 00 02 01 00 30 0E 30 0C 06 08 2B 06 01 02 01 01 01 00 05 00$' '' \
  encode -c abcd -r 12345 1.3.6.1.2.1.1.1.0
# Defaults (the session's community harvel, request-id 1), two bindings, a
# leading dot.
expect 0 '^30 35 02 01 00 04 06 68 61 72 76 65 6C A0 28 02 01 01 02 01 00 02 01 00 30 1D 30 0C 06 08 2B 06 01 02 01 01 01 00 05 00 30 0D 06 09 2B 06 01 04 01 81 00 00 00 05 00$' '' \
  encode 1.3.6.1.2.1.1.1.0 .1.3.6.1.4.1.128.0.0
expect 0 '^30 .* 02 04 80 00 00 00 02 01 00' '' encode -r -2147483648 1.3
[ "$(wc -l <"$out")" -eq 1 ] || { failures=$((failures + 1)); echo "FAILED: not one line"; }
expect 0 '^30 24 ' '' -v encode -c abcd 1.3.6.1.2.1.1.1.0
# The community of every command: -c before the command, else VESK_COMMUNITY.
expect 0 '^30 1D 02 01 00 04 04 61 62 63 64 A0 12 ' '' -c abcd encode 1.3
VESK_COMMUNITY=wxyz expect 0 '^30 1D 02 01 00 04 04 77 78 79 7A A0 12 ' '' encode 1.3
VESK_COMMUNITY=wxyz expect 0 '^30 1D 02 01 00 04 04 61 62 63 64 A0 12 ' '' -c abcd encode 1.3
expect 2 '' '^vesk: option -c needs a community, not an empty one$' -c '' encode 1.3

# The version CMake and pkg-config report.
expect 0 "^vesk $version\$" '' --version
expect 0 "^vesk $version\$" '' -V

# Usage: the whole list, one command's, and the refusals of the command line.
expect 0 '^usage: vesk \[OPTIONS\] COMMAND' '' --help
expect 0 '^  -t SECONDS  ' '' --help
expect 0 '^  decode HEX' '' -h
expect 0 '^usage: vesk encode \[-c COMMUNITY\]' '' encode -h
expect 0 '^usage: vesk decode HEX' '' help decode
expect 2 '' '^vesk: no command given' 
expect 2 '' '^vesk: no command given' -v
expect 2 '' "^vesk: unknown command 'put'" put 1.3
expect 2 '' "^vesk: unknown command 'put'" help put
expect 2 '' '^vesk: unknown option -x' -x encode 1.3
for bad in 0 -1 x 1.2345 86401 .5; do
  expect 2 '' "^vesk: -t wants a number of seconds above 0 and at most 86400, not '$bad'\$" -t "$bad" encode 1.3
done
for bad in -1 101 x; do
  expect 2 '' "^vesk: -r wants a number from 0 to 100, not '$bad'\$" -r "$bad" encode 1.3
done
expect 2 '' "^vesk: -O wants letters of n q v s, not 'x'\$" -Ox encode 1.3
expect 2 '' '^vesk: option -t needs a value$' -t
expect 2 '' '^vesk: encode: no OID given' encode -c x
expect 2 '' '^vesk: encode: option -c needs a value' encode -c
expect 2 '' '^vesk: encode: unknown option -x' encode -x 1.3
expect 2 '' "^vesk: encode: bad request-id '12a'" encode -r 12a 1.3
expect 2 '' "^vesk: encode: bad request-id '2147483648'" encode -r 2147483648 1.3
for bad in '' . 1 1..3 1.3. a.b 1.3.x 1.3.4294967296 2.48 4.0 '1.3 6' -1.3; do
  expect 2 '' "^vesk: encode: bad OID '$bad': " encode -- "$bad"
done
long=1.3$(i=0; while [ $i -lt 126 ]; do printf .1; i=$((i + 1)); done)
expect 0 '^30 ' '' encode "$long"
expect 2 '' 'more than 128 sub-identifiers' encode "$long.1"
expect 0 '^30 82 ' '' encode -c "$(head -c 8192 /dev/zero | tr '\0' c)" 1.3
expect 2 '' 'community longer than 8192 bytes' encode -c "$(head -c 8193 /dev/zero | tr '\0' c)" 1.3

# -v: the library's events, then the tool's own line; without it, that line
# alone (checked by expect).
expect 1 '' '^vesk: decode: cannot decode the message$' decode A0 00
expect 1 '' '^vesk: event <7> prse_pkt:[0-9]+ ParseSequence, Unexpected type: a0$' -v decode A0 00
tail -n 1 "$err" | grep -q '^vesk: decode: cannot decode the message$' ||
  { failures=$((failures + 1)); echo "FAILED: -v: the tool's line is not the last"; }

# Output that cannot be written is a failure.
if [ -w /dev/full ]; then
  "$vesk" encode 1.3 >/dev/full 2>"$err"
  status=$?
  if [ "$status" -ne 1 ] || ! grep -q '^vesk: cannot write the output$' "$err"; then
    failures=$((failures + 1))
    echo "FAILED: output to /dev/full (exit $status)"
    cat "$err"
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "vesk: all cases passed"
