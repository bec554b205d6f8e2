#!/bin/sh
# install_consumer_test.sh BUILD_DIR PROGRAM.c: installs the build into a
# fresh prefix, builds PROGRAM.c against it with pkg-config veskmon as a user
# would, and runs it with the installed MIB description.
set -eu
build=$1
program=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in include/veskmon.h include/veskmon/names.h include/orv.h lib/pkgconfig/veskmon.pc; do
  test -f "$prefix/$f" || { echo "missing $f in the installed tree"; exit 1; }
done
ls "$prefix"/lib/libveskmon.so.1 "$prefix"/lib/liborv.so.1 >/dev/null
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
mibfile=$(pkg-config --variable=mibfile veskmon)
test -f "$mibfile" || { echo "missing the MIB description $mibfile"; exit 1; }
cc -std=c11 -Wall -Wextra -Werror -pedantic-errors -o "$prefix/consumer" "$program" \
  $(pkg-config --cflags --libs veskmon) ${SANITIZE_FLAGS:-}
out=$(LD_LIBRARY_PATH="$prefix/lib" TOLK_LOG=off "$prefix/consumer" "$mibfile")
expected="sysDescr 1.3.6.1.2.1.1.1
sysName.0 1.3.6.1.2.1.1.5.0"
if [ "$out" != "$expected" ]; then
  printf 'unexpected output:\n%s\n' "$out"
  exit 1
fi
printf '%s\n' "$out"
echo "built and ran against the installed tree"
