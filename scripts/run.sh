#!/usr/bin/env bash
# The project's main job: builds the optimised tree (build/release) and runs
# the vesk example, which prints in hex the SNMPv1 GetRequest message for
# sysDescr.0 and sysName.0 with the community "public".
# Needs the packages of scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_SANITIZE=OFF -DVESK_WERROR=ON >/dev/null
cmake --build "$build" --target vesk_tool >&2  # progress and errors on stderr
"$build/tools/vesk/vesk" encode -c public 1.3.6.1.2.1.1.1.0 1.3.6.1.2.1.1.5.0
