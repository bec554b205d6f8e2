#!/bin/sh
# docs_test.sh SOURCE-DIR: every manual page of doc/ formats through
# `man --warnings` without a warning and points to the README's settings;
# every setting the tree reads (environment variables of the sources and of
# vesk-platform, the build's options) is described in the README's section
# "Settings".
set -u
src=$1
failures=0
fail() {
  failures=$((failures + 1))
  echo "FAILED: $*"
}

command -v man >/dev/null || { echo "FAILED: man not found (scripts/setup.sh installs man-db)"; exit 1; }
pages=0
for page in "$src"/doc/*.[1-9]; do
  pages=$((pages + 1))
  warnings=$(LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { fail "$(basename "$page"): man --warnings:"; echo "$warnings"; }
  case $(basename "$page") in
    vesk.1) ;;  # the command's own page lists its settings itself
    *) grep -q 'README.s section \\(lqSettings\\(rq' "$page" ||
         fail "$(basename "$page") does not point to the README's settings" ;;
  esac
done
[ "$pages" -ge 5 ] || fail "only $pages manual pages in doc/"

# The README's section "Settings", up to the next section.
settings=$(sed -n '/^## Settings$/,/^## /p' "$src/README.md")
[ -n "$settings" ] || { echo "FAILED: the README has no section 'Settings'"; exit 1; }
names=$( {
  grep -rhoE '"(VESK_[A-Z_]+|ORVETC|TARQ_HOSTNAME|TOLK_LOG)"' "$src/src" "$src/tools" \
    --include='*.cc' --include='*.h' | tr -d '"'
  # shellcheck disable=SC2016  # the script's own ${NAME:-default}
  grep -ohE '\$\{VESK_[A-Z_]+:' "$src/tools/vesk-platform/vesk-platform.in" | tr -d '${:'
  grep -rhoE 'option\(VESK_[A-Z_]+|set\(VESK_[A-Z_]+ [^)]*CACHE (STRING|PATH|BOOL)' \
    "$src/CMakeLists.txt" "$src/cmake" "$src/tools" "$src/mib" "$src/src" | sed 's/^[a-z]*(//; s/ .*//'
  echo VESK_DOOR_TIMEOUT
} | sort -u)
for name in $names; do
  printf '%s\n' "$settings" | grep -q "^| \`$name\` |" || fail "the README's settings do not describe $name"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
# shellcheck disable=SC2086  # one line of the names
echo "$pages manual pages clean; settings described:" $names
