#!/bin/sh
# install_test.sh BUILD_DIR PROGRAM.c EXAMPLES_DIR: installs the build into a
# fresh prefix outside the system's library path and, as a user would,
# builds against it: PROGRAM.c and the examples with pkg-config, the
# examples also with CMake's find_package(vesk). Every program runs without
# LD_LIBRARY_PATH: the run paths of the programs and of the installed
# libraries find every library of the prefix. Last, the manager example
# reads sysDescr.0 from the install's own simulated platform.
set -eu
build=$1
program=$2
examples=$3
work=$(mktemp -d)
prefix=$work/opt/vesk
# The simulated platform of the install (started below) is stopped too.
trap '"$prefix/bin/vesk-platform" stop "$work/platform" >/dev/null 2>&1; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in include/vesk.h include/tolk.h include/veskmon.h include/veskmon/names.h include/orv.h \
  lib/pkgconfig/vesk.pc lib/pkgconfig/veskmon.pc lib/cmake/vesk/vesk-config.cmake lib/cmake/vesk/vesk-config-version.cmake \
  lib/cmake/vesk/vesk-targets.cmake share/man/man1/vesk.1 bin/vesk \
  share/snmp/mibs/VESK-PLATFORM-MIB.txt share/bash-completion/completions/vesk \
  share/doc/vesk/LICENSE share/doc/vesk/CHANGELOG.md; do
  test -f "$prefix/$f" || { echo "missing $f in the installed tree"; exit 1; }
done
# Every installed program has its manual page, and so has the manager library.
for installed in "$prefix"/bin/*; do
  test -f "$prefix/share/man/man1/$(basename "$installed").1" ||
    { echo "no manual page for $(basename "$installed") in the installed tree"; exit 1; }
done
test -f "$prefix/share/man/man3/libveskmon.3" || { echo "missing share/man/man3/libveskmon.3"; exit 1; }
for lib in vesk veskmon orv tolk; do
  ls "$prefix/lib/lib$lib.so.1" >/dev/null
done

unset LD_LIBRARY_PATH ORVETC TARQ_HOSTNAME
export TOLK_LOG=off PKG_CONFIG_PATH="$prefix/lib/pkgconfig"

# The installed completion finds the MIB file installed beside the command.
got=$(PATH="$prefix/bin:$PATH" bash --norc --noprofile -c '
  unset VESK_MIB_FILE
  . "$1/share/bash-completion/completions/vesk"
  COMP_WORDS=(vesk get platformAmb); COMP_CWORD=2
  _vesk vesk platformAmb get
  echo "${COMPREPLY[*]}"' bash "$prefix")
[ "$got" = platformAmbientTemp ] || { echo "FAILED: the installed completion offers '$got'"; exit 1; }

# veskmon.pc requires vesk.pc, and none of their paths has a doubled slash.
grep -qx 'Requires: vesk' "$prefix/lib/pkgconfig/veskmon.pc" ||
  { echo "FAILED: veskmon.pc does not require vesk"; exit 1; }
for package in vesk veskmon; do
  for variable in $(pkg-config --print-variables "$package"); do
    value=$(pkg-config --variable="$variable" "$package")
    case $value in
      *//*) echo "FAILED: $package.pc: $variable=$value has a doubled slash"; exit 1 ;;
    esac
  done
done
sanitize=${SANITIZE_FLAGS:-}
cflags="-std=c11 -Wall -Wextra -Werror -pedantic-errors $sanitize"

# expect_output PROGRAM WANTED: runs PROGRAM and compares its output.
expect_output() {
  got=$("$1")
  if [ "$got" != "$2" ]; then
    printf 'FAILED: %s printed\n%s\nwanted\n%s\n' "$1" "$got" "$2"
    exit 1
  fi
}
vesk_wanted='message (40 octets): 30 26 02 01 00 04 06 70 75 62 6C 69 63 A0 19 02 01 01 02 01 00 02 01 00 30 0E 30 0C 06 08 2B 06 01 02 01 01 01 00 05 00
community "public", GetRequest 1, 1 binding(s): 1.3.6.1.2.1.1.1.0 = NULL'
veskmon_wanted='sysDescr.0 is 1.3.6.1.2.1.1.1.0
ORVETC or TARQ_HOSTNAME not set: no agent to ask'

# pkg-config, with the prefix's library directory as the program's run path.
pcbuild() {  # output source package
  # shellcheck disable=SC2046,SC2086  # the flags are words
  cc $cflags -I "$(dirname "$program")" -o "$1" "$2" $(pkg-config --cflags --libs "$3") \
    -Wl,-rpath,"$prefix/lib"
}
pcbuild "$work/program" "$program" vesk
"$work/program"
pcbuild "$work/vesk_example" "$examples/vesk_example.c" vesk
expect_output "$work/vesk_example" "$vesk_wanted"
pcbuild "$work/veskmon_example" "$examples/veskmon_example.c" veskmon
expect_output "$work/veskmon_example" "$veskmon_wanted"
no_agent='ORVETC or TARQ_HOSTNAME not set: no agent to ask'
pcbuild "$work/veskmon_epoll" "$examples/veskmon_epoll.c" veskmon
expect_output "$work/veskmon_epoll" "$no_agent"
# The libuv loop only where libuv is installed (for the example alone).
loops=veskmon_epoll
if pkg-config --exists libuv; then
  pcbuild "$work/veskmon_uv" "$examples/veskmon_uv.c" "veskmon libuv"
  expect_output "$work/veskmon_uv" "$no_agent"
  loops="$loops veskmon_uv"
fi

# CMake's package.
cmake -S "$examples" -B "$work/examples" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Werror -pedantic-errors $sanitize" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitize" >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; exit 1; }
cmake --build "$work/examples" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
expect_output "$work/examples/vesk_example" "$vesk_wanted"
expect_output "$work/examples/veskmon_example" "$veskmon_wanted"
# The manager example asks the install's simulated platform for sysDescr.0.
env=$(PATH=$PATH:/usr/sbin "$prefix/bin/vesk-platform" start "$work/platform" 2>"$work/platform.log") ||
  { echo "the installed vesk-platform did not start:"; cat "$work/platform.log"; exit 1; }
got=$(eval "$env"; "$work/examples/veskmon_example")
if ! printf '%s\n' "$got" | sed -n 2p | grep -Eqx 'sysDescr\.0 = ".+"'; then
  printf 'FAILED: veskmon_example against the platform printed\n%s\n' "$got"
  exit 1
fi
printf '%s\n' "$got"
# The loop examples: eight answers each, one to every request, through the
# loop (the pkg-config build and the CMake one).
for example in $loops; do
  for built in "$work/$example" "$work/examples/$example"; do
    test -x "$built" || { echo "FAILED: $built was not built"; exit 1; }
    got=$(eval "$env"; "$built") || { printf 'FAILED: %s printed\n%s\n' "$built" "$got"; exit 1; }
    answers=$(printf '%s\n' "$got" | grep -Ec '^[1-8]: sysDescr\.0 = ".+"$' || true)
    numbers=$(printf '%s\n' "$got" | cut -d: -f1 | sort -u | tr -d '\n')
    if [ "$answers" != 8 ] || [ "$numbers" != 12345678 ]; then
      printf 'FAILED: %s against the platform printed\n%s\n' "$built" "$got"
      exit 1
    fi
  done
  echo "$example: 8 answers through the loop"
done
echo "built and ran against the installed tree with pkg-config and find_package"
