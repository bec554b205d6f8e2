#!/usr/bin/env bash
# The project's main job: builds the optimised tree (build/release), starts
# the simulated platform (vesk-platform) in a temporary directory and takes
# a short tour of it with the vesk command: probe the agent, read the
# ambient temperature, set an object and read it back, walk the system
# group, find a domain's and a processor's row, send a failover code and
# watch the trap it causes arrive, and describe an object. The platform is
# stopped at the end, also when a step fails (the exit status is then 1).
#
# Usage: scripts/run.sh [BUILD_DIR]   (a built tree given is used as it is)
# Needs the packages of scripts/setup.sh.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
if (($#)); then
  build=$1
else
  build=build/release
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_SANITIZE=OFF \
    -DVESK_WERROR=ON >/dev/null || exit 1
  # progress and errors on stderr
  cmake --build "$build" --target vesk_tool vesk_trapsink vesk_doord >&2 || exit 1
fi
vesk=$build/tools/vesk/vesk
platform=$build/tools/vesk-platform/vesk-platform
for program in "$vesk" "$platform"; do
  [[ -x $program ]] || { echo "run: $program is not built" >&2; exit 1; }
done

work=$(mktemp -d) || exit 1
listener=""
failed=0
# shellcheck disable=SC2317  # run by the EXIT trap
finish() {
  if [[ -n $listener ]]; then kill "$listener" 2>/dev/null; wait "$listener" 2>/dev/null; fi
  if [[ -d $work/platform ]]; then
    step "stop the platform"
    "$platform" stop "$work/platform" && echo "stopped"
  fi
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM

step() { printf '\n== %s\n' "$1"; }
# run ARGS...: shows the vesk command line as an operator types it, runs it
# and notes a failure (the tour goes on).
run() {
  printf '$ vesk %s\n' "$*"
  "$vesk" "$@" 2>&1 || { echo "(exit status $?)"; failed=1; }
}

step "start the simulated platform"
# shellcheck disable=SC2016  # the command line as typed
printf '$ eval "$(vesk-platform start %s)"\n' "$work/platform"
env=$("$platform" start "$work/platform") || { echo "run: the platform did not start"; exit 1; }
echo "$env"
eval "$env"

step "is the agent there?"
run probe

step "the ambient temperature"
run get platformAmbientTemp.0

step "set an object and read it back"
run set platformMainHostName.0 s "sim-main-2"
run get platformMainHostName.0

step "the system group"
run walk system

step "the rows of a domain and of a processor"
run domain simdom-b
run proc 12

step "a failover code, and the trap it causes"
printf '$ vesk traps -n 1 -t 10 &\n'
"$vesk" traps -n 1 -t 10 >"$work/traps" 2>&1 &
listener=$!
# The listener says when its trap channel is open (bounded wait).
for ((i = 0; i < 100; ++i)); do
  grep -q '^waiting for traps' "$work/traps" 2>/dev/null && break
  kill -0 "$listener" 2>/dev/null || break
  sleep 0.1
done
run failover 5
wait "$listener"
listener_status=$?
listener=""
cat "$work/traps"
if ((listener_status != 0)); then
  echo "(exit status $listener_status)"
  failed=1
fi

step "what the MIB description says of an object"
run info platformAmbientTemp

exit "$failed"
