#!/bin/sh
# vesk_cli_test.sh VESK: checks the vesk example's output, usage and errors.
set -u
vesk=$1
failures=0
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT

# expect STATUS STDOUT-PATTERN STDERR-PATTERN ARGS...: runs vesk with ARGS and
# checks its exit status and that each output matches its pattern (grep -E;
# an empty pattern wants no output).
expect() {
  want_status=$1 want_out=$2 want_err=$3
  shift 3
  "$vesk" "$@" >"$out" 2>"$err"
  status=$?
  ok=1
  [ "$status" -eq "$want_status" ] || ok=0
  if [ -z "$want_out" ]; then [ ! -s "$out" ] || ok=0; else grep -Eq "$want_out" "$out" || ok=0; fi
  if [ -z "$want_err" ]; then [ ! -s "$err" ] || ok=0; else grep -Eq "$want_err" "$err" || ok=0; fi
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
  get -c abcd -r 12345 1.3.6.1.2.1.1.1.0
# Defaults (public, request-id 1), two bindings, a leading dot.
expect 0 '^30 35 02 01 00 04 06 70 75 62 6C 69 63 A0 28 02 01 01 02 01 00 02 01 00 30 1D 30 0C 06 08 2B 06 01 02 01 01 01 00 05 00 30 0D 06 09 2B 06 01 04 01 81 00 00 00 05 00$' '' \
  get 1.3.6.1.2.1.1.1.0 .1.3.6.1.4.1.128.0.0
expect 0 '^30 .* 02 04 80 00 00 00 02 01 00' '' get -r -2147483648 1.3
[ "$(wc -l <"$out")" -eq 1 ] || { failures=$((failures + 1)); echo "FAILED: not one line"; }

expect 0 '^usage: vesk get' '' --help
expect 0 '^usage: vesk get' '' get -h
expect 2 '' '^vesk: no command given' 
expect 2 '' "^vesk: unknown command 'put'" put 1.3
expect 2 '' '^vesk: get: no OID given' get -c x
expect 2 '' '^vesk: option -c needs a value' get -c
expect 2 '' '^vesk: unknown option -x' get -x 1.3
expect 2 '' "^vesk: bad request-id '12a'" get -r 12a 1.3
expect 2 '' "^vesk: bad request-id '2147483648'" get -r 2147483648 1.3
for bad in '' . 1 1..3 1.3. a.b 1.3.x 1.3.4294967296 2.48 4.0 '1.3 6' -1.3; do
  expect 2 '' "^vesk: bad OID '$bad': " get -- "$bad"
done
long=1.3$(i=0; while [ $i -lt 126 ]; do printf .1; i=$((i + 1)); done)
expect 0 '^30 ' '' get "$long"
expect 2 '' 'more than 128 sub-identifiers' get "$long.1"
expect 0 '^30 82 ' '' get -c "$(head -c 8192 /dev/zero | tr '\0' c)" 1.3
expect 2 '' 'community longer than 8192 bytes' get -c "$(head -c 8193 /dev/zero | tr '\0' c)" 1.3

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "vesk: all cases passed"
