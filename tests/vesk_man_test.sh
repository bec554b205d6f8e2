#!/bin/sh
# vesk_man_test.sh VESK MANPAGE: the manual page formats without a warning
# and describes every command that `vesk --help` lists.
set -u
vesk=$1
page=$2
failures=0
warnings=$(LC_ALL=C.UTF-8 groff -man -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  failures=$((failures + 1))
  echo "FAILED: groff warns:"; echo "$warnings"
fi
commands=$("$vesk" --help | sed -n 's/^  \([a-z][a-z]*\) .*/\1/p; s/^  \([a-z][a-z]*\)$/\1/p')
[ -n "$commands" ] || { echo "FAILED: no commands in vesk --help"; exit 1; }
for c in $commands; do
  grep -q "^\\\\fB$c\\\\fR" "$page" ||
    { failures=$((failures + 1)); echo "FAILED: the manual page does not describe '$c'"; }
done
if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
# shellcheck disable=SC2086  # one line of the names
echo "vesk(1): formats cleanly and describes:" $commands
