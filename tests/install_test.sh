#!/bin/sh
# install_test.sh BUILD_DIR PROGRAM.c: installs the build into a fresh prefix
# and builds and runs PROGRAM.c against it with pkg-config, as a user would.
set -eu
build=$1
program=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in include/vesk.h include/tolk.h lib/pkgconfig/vesk.pc; do
  test -f "$prefix/$f" || { echo "missing $f in the installed tree"; exit 1; }
done
ls "$prefix"/lib/libvesk.so* "$prefix"/lib/libtolk.so* >/dev/null
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
cc -std=c11 -Wall -Wextra -Werror -pedantic-errors -I "$(dirname "$program")" \
  -o "$prefix/program" "$program" \
  $(pkg-config --cflags --libs vesk) ${SANITIZE_FLAGS:-}
LD_LIBRARY_PATH="$prefix/lib" TOLK_LOG=off "$prefix/program"
echo "built and ran against the installed tree"
