#!/bin/sh
# vesk_completion_test.sh SCRIPT VESK MIB-FILE: the bash completion of vesk,
# sourced in bash (with bash-completion loaded where it is installed, and
# once without it), offers what each command line in the table below wants.
set -u
script=$1
vesk=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
mibfile=$3
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM
mkdir "$work/bin"
ln -s "$vesk" "$work/bin/vesk"

# complete LOADER LINE: the completions bash offers for LINE (the word being
# completed is the last one, empty after a trailing blank), one a line,
# sorted. LOADER is the file that loads bash-completion, or "".
complete_line() {
  PATH="$work/bin:$PATH" VESK_MIB_FILE=$mibfile bash --norc --noprofile -c '
    loader=$1 script=$2 line=$3
    if [ -n "$loader" ]; then . "$loader"; fi
    . "$script"
    read -r -a COMP_WORDS <<<"$line"
    if [ "${line% }" != "$line" ]; then COMP_WORDS+=(""); fi
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    _vesk vesk "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort' bash "$1" "$script" "$2"
}

loaders=""
f=/usr/share/bash-completion/bash_completion
[ -r "$f" ] && loaders=$f
[ -n "$loaders" ] || echo "note: bash-completion is not installed; the script runs on its own only"

all=$( ("$vesk" --help | sed -n 's/^  \([a-z][a-z]*\)\( .*\)\{0,1\}$/\1/p'; echo help) | sort | tr '\n' ' ' | sed 's/ $//')
# LINE|WANTED[|some]: the completions, joined by blanks and sorted ("" for
# none); with "some", WANTED must be among them (the command's options grow).
while IFS='|' read -r line wanted some; do
  for loader in $loaders ""; do
    got=$(complete_line "$loader" "$line" | tr '\n' ' ' | sed 's/ $//')
    ok=1
    if [ -n "$some" ]; then
      for w in $wanted; do
        case " $got " in *" $w "*) ;; *) ok=0 ;; esac
      done
    elif [ "$got" != "$wanted" ]; then
      ok=0
    fi
    if [ "$ok" -eq 0 ]; then
      failures=$((failures + 1))
      echo "FAILED: '$line' (${loader:-without bash-completion}): got '$got', wanted '$wanted'${some:+ among them}"
    fi
  done
done <<EOF2
vesk |$all
vesk g|get
vesk he|help
vesk -|-c -v|some
vesk -c |
vesk -c harvel w|walk
vesk -v -c harvel get platformAmb|platformAmbientTemp
vesk get sysDescr.0 sysUp|sysUpTime
vesk walk ifIn|ifInErrors ifInUcastPkts ifIndex
vesk info domainNa|domainName
vesk set platformMainHo|platformMainHostName
vesk set platformMainHostName.0 |a c i o s t u x
vesk set platformMainHostName.0 s |
vesk traps -|-n -t|some
vesk help tr|traps
vesk domain sim|
vesk get nosuchobject|
EOF2

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "vesk's completion: commands, options, set's types and object names"
