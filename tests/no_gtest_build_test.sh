#!/bin/sh
# no_gtest_build_test.sh CMAKE SOURCE-DIR GENERATOR: on a machine without
# GoogleTest (find_package(GTest) disabled) the tree configures with one
# warning that says so, builds the libraries and programs, and registers
# only the tests that need no GoogleTest.
set -u
cmake=$1
source=$2
generator=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM
failures=0
fail() {
  failures=$((failures + 1))
  echo "FAILED: $*"
}

if ! "$cmake" -S "$source" -B "$work/b" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/configure.log" 2>&1; then
  echo "FAILED: the configuration without GoogleTest failed:"
  cat "$work/configure.log"
  exit 1
fi
warning='GoogleTest not found: its test suites are not built (scripts/setup.sh installs libgtest-dev; -DVESK_TESTS=OFF leaves the tests out)'
tr -s ' \n' '  ' <"$work/configure.log" | grep -qF "$warning" ||
  { fail "no warning '$warning':"; cat "$work/configure.log"; }
if ! "$cmake" --build "$work/b" -j 4 >"$work/build.log" 2>&1; then
  fail "the build without GoogleTest failed:"
  tail -n 30 "$work/build.log"
fi
for f in src/lib/snmp/libvesk/libvesk.so src/lib/libveskmon/libveskmon.so tools/vesk/vesk; do
  [ -e "$work/b/$f" ] || fail "not built: $f"
done
tests=$(cd "$work/b" && ctest -N | sed -n 's/^ *Test *#[0-9]*: //p' | sort | tr '\n' ' ')
case $tests in
  *make_lib_test* | "") fail "registered tests: '$tests'" ;;
esac

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "built without GoogleTest; tests registered: $tests"
