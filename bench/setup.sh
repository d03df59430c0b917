#!/usr/bin/env bash
# Installs the benchmark peer: the distribution's OpenH264 library and its headers.
# For benchmarks only; tools/deps.sh and CI never install it. Run as root on Debian 12,
# then re-run cmake so that bench/ finds it (pkg-config openh264) and builds its driver.
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "setup.sh: run as root (it installs packages with apt-get)" >&2; exit 1; }
if dpkg-query -W -f='${db:Status-Status}' libopenh264-dev 2>/dev/null | grep -qx installed; then
  echo "libopenh264-dev already installed"
else
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends libopenh264-dev
fi
pkg-config --modversion openh264 | sed 's/^/openh264 /'
