#!/bin/sh
# mib_module_test.sh MODULE MIB-FILE GENERATOR VESK-PLATFORM: the generated
# SMIv2 module passes smilint at level 3 without a message, declares every
# private object of the MIB description, and lets Net-SNMP's snmptranslate,
# snmpget and snmpwalk show our names for the simulated platform's objects.
# Last, the generator refuses faulty descriptions with the line at fault.
#
# The standard modules that ours imports (SNMPv2-SMI) are not on every
# machine (Debian ships them outside main): where the tools' own paths lack
# them, they find a minimal stand-in written here, after their own paths.
set -u
module=$1
mibfile=$2
generator=$3
platform=$4
failures=0
work=$(mktemp -d)
cleanup() {
  "$platform" stop "$work/p" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
  failures=$((failures + 1))
  echo "FAILED: $*"
}

name=$(basename "$module" .txt)
dir=$(dirname "$module")
mkdir "$work/base"
cat >"$work/base/SNMPv2-SMI" <<'EOF'
SNMPv2-SMI DEFINITIONS ::= BEGIN
org         OBJECT IDENTIFIER ::= { iso 3 }
dod         OBJECT IDENTIFIER ::= { org 6 }
internet    OBJECT IDENTIFIER ::= { dod 1 }
private     OBJECT IDENTIFIER ::= { internet 4 }
enterprises OBJECT IDENTIFIER ::= { private 1 }
MODULE-IDENTITY MACRO ::= BEGIN END
OBJECT-TYPE MACRO ::= BEGIN END
NOTIFICATION-TYPE MACRO ::= BEGIN END
Integer32 ::= INTEGER (-2147483648..2147483647)
IpAddress ::= [APPLICATION 0] IMPLICIT OCTET STRING (SIZE (4))
Counter32 ::= [APPLICATION 1] IMPLICIT INTEGER (0..4294967295)
Gauge32 ::= [APPLICATION 2] IMPLICIT INTEGER (0..4294967295)
TimeTicks ::= [APPLICATION 3] IMPLICIT INTEGER (0..4294967295)
END
EOF

# smilint: nothing at all up to level 3 (errors and the severe warnings).
if command -v smilint >/dev/null; then
  lint=$(SMIPATH=":$work/base" smilint -s -l 3 "$module" 2>&1)
  [ -z "$lint" ] || { fail "smilint -l 3 reports:"; echo "$lint"; }
else
  fail "smilint not found (scripts/setup.sh installs smitools)"
fi

# Every private object of the description is an OBJECT-TYPE of the module,
# with the description's access.
R=$(awk '$1 == "platformAmbientTemp" { sub(/\.1\.1\.3$/, "", $2); print $2 }' "$mibfile")
awk -v root="$R." 'index($2, root) == 1 && NF == 4 && $1 !~ /^#/ { print $1, $4 }' "$mibfile" |
  sort >"$work/described"
awk '$2 == "OBJECT-TYPE" { name = $1 } $1 == "MAX-ACCESS" && $2 != "not-accessible" { print name, $2 }' \
  "$module" | sort >"$work/declared"
if ! cmp -s "$work/described" "$work/declared"; then
  fail "the module's objects differ from the description's:"
  diff "$work/described" "$work/declared" | head -20
fi
[ "$(wc -l <"$work/declared")" -eq 167 ] || fail "$(wc -l <"$work/declared") objects declared, not 167"

# snmptranslate, both ways; the failover trap of code 5 by its name.
translate() { snmptranslate -m "+$name" -M "+$dir:$work/base" "$@" 2>"$work/translate.err"; }
for pair in "$R.1.1.3.0 $name::platformAmbientTemp.0" "$R.1.3.1.2.1 $name::domainName.1" \
  "$R.2.5.1.3.2 $name::idnConfValid.2" "$R.3.1.2.0 $name::platformAppState.0" \
  "$R.0.5 $name::platformTraps.5"; do
  # shellcheck disable=SC2086  # the pair is two words
  set -- $pair
  got=$(translate "$1")
  [ "$got" = "$2" ] || fail "snmptranslate $1 gives '$got', not '$2'"
  got=$(translate -On "$2")
  [ "$got" = ".$1" ] || fail "snmptranslate -On $2 gives '$got', not '.$1'"
done
# No message of the tools about our module itself.
if grep "$name" "$work/translate.err"; then fail "snmptranslate complains about $name"; fi

# snmpget and snmpwalk against the simulated platform.
env=$("$platform" start "$work/p" 2>"$work/start.err") ||
  { echo "the platform did not start:"; cat "$work/start.err"; exit 1; }
eval "$env"
agent=127.0.0.1:$VESK_AGENT_PORT
snmp() {
  tool=$1
  shift
  "$tool" -v1 -c harvel -r 1 -t 2 -m "+$name" -M "+$dir:$work/base" "$agent" "$@" 2>/dev/null
}
got=$(snmp snmpget platformAmbientTemp.0)
[ "$got" = "$name::platformAmbientTemp.0 = INTEGER: 24" ] || fail "snmpget by name: '$got'"
got=$(snmp snmpget "$R.1.3.1.2.1")
[ "$got" = "$name::domainName.1 = STRING: \"simdom-b\"" ] || fail "snmpget by number: '$got'"
snmp snmpwalk "$R.1" >"$work/walk"
grep -qx "$name::platformAmbientTemp.0 = INTEGER: 24" "$work/walk" || fail "snmpwalk lacks platformAmbientTemp.0"
grep -qx "$name::procStateGenTemp.3 = INTEGER: 44" "$work/walk" || fail "snmpwalk lacks procStateGenTemp.3"
if grep -v "^$name::" "$work/walk"; then fail "snmpwalk shows lines without our names (above)"; fi
[ "$(wc -l <"$work/walk")" -ge 20 ] || fail "snmpwalk of $R.1 shows $(wc -l <"$work/walk") lines"

# The generator's refusals: CASE-NAME|SED-EXPRESSION|MESSAGE.
refuse() {
  sed "$2" "$mibfile" >"$work/bad.dat"
  if cmake -DSOURCE="$work/bad.dat" -DOUTPUT="$work/bad.txt" -P "$generator" >"$work/gen.out" 2>&1; then
    fail "$1: the generator accepted it"
  elif ! tr -s ' \n' '  ' <"$work/gen.out" | grep -qF -- "$3"; then
    fail "$1: the generator said:"; cat "$work/gen.out"
  elif [ -e "$work/bad.txt" ]; then
    fail "$1: a module was written all the same"
  fi
  rm -f "$work/bad.txt"
}
line=$(grep -n '^#@ table domainTable' "$mibfile" | cut -d: -f1)
refuse "object without a parent node" '/^#@ node platformObjects /d' \
  "'platformGeneral' ($R.1.1) has no parent: no node is $R.1"
refuse "quote in a description" "$((line - 1))s/.*/#: the \"domain\" table/" \
  "bad.dat:$((line - 1)): a description holds no double quote or semicolon"
refuse "name taken twice" "s/^domainBootProc /domainName /" "'domainName' is defined twice"
refuse "table name" "${line}s/domainTable/domains/" \
  "bad.dat:$line: a table's name ends in 'Table': domains"
refuse "SMIv1 name" "s/^platformReset /platform-reset /" \
  "'platform-reset' is not an SMIv2 descriptor"

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "$name: smilint clean, 167 objects, names shown by snmptranslate, snmpget and snmpwalk"
