#!/usr/bin/env bash
# Installs the build tools and test peers from Debian (run as root), and
# any further packages named on the command line.
# Usage: scripts/setup.sh [package...]
set -euo pipefail
packages=(
  "$@"
  cmake ninja-build g++ clang libclang-rt-dev pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  binutils
  libsnmp-dev tshark valgrind
  snmpd snmp snmptrapd python3-pysnmp4 gettext
  groff-base man-db
  smitools bash-completion
  libuv1-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  # tshark asks whether non-root users may capture; answer no up front so
  # that nothing waits for a terminal.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
