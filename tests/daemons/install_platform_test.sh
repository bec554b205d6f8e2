#!/usr/bin/env bash
# install_platform_test.sh BUILD_DIR: installs the build into a fresh prefix
# and runs the installed vesk-platform from there, as an operator would: it
# must find its trap sink and MIB file beside itself, serve a private
# object, and stop everything.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
plat="$prefix/plat"
cleanup() {
  if [[ -x $prefix/bin/vesk-platform ]]; then
    timeout 60 "$prefix/bin/vesk-platform" stop "$plat" >/dev/null 2>&1 || true
  fi
  rm -rf "$prefix"
}
trap cleanup EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/vesk-platform bin/vesk-trapsink share/veskmon/platform.dat; do
  [[ -f $prefix/$f ]] || { echo "missing $f in the installed tree"; exit 1; }
done
# Nothing of the build tree may be needed.
unset VESK_TRAPSINK VESK_DOORD VESK_MIB_FILE
environment=$(timeout 60 "$prefix/bin/vesk-platform" start "$plat")
eval "$environment"
[[ $ORVETC == "$plat" && $TARQ_HOSTNAME == simdom-a ]] || { echo "unexpected environment"; exit 1; }
[[ -S $plat/snmp/draxl && -f $plat/snmp/sim.dat ]] || { echo "trap sink or MIB file missing"; exit 1; }
value=$(timeout 20 snmpget -v1 -c harvel -r 1 -t 2 -M /dev/null -m '' -Oqv \
  "127.0.0.1:$VESK_AGENT_PORT" 1.3.6.1.4.1.32473.2.16.1.1.3.0)
[[ $value == 24 ]] || { echo "platformAmbientTemp.0 read as '$value'"; exit 1; }
pids=$(for f in "$plat"/run/*.pid; do head -n 1 "$f"; done)
timeout 60 "$prefix/bin/vesk-platform" stop "$plat"
for pid in $pids; do
  if [[ -e /proc/$pid ]] && [[ $(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) != Z ]]; then
    echo "process $pid still runs after stop"
    exit 1
  fi
done
[[ ! -e $plat/snmp/draxl ]] || { echo "trap sink socket left behind"; exit 1; }
echo "installed vesk-platform started, served and stopped"
