#!/bin/bash
# Installs the Debian 12 packages the client and its tests need (only what is missing).
set -euo pipefail
PACKAGES=(
  build-essential cmake pkg-config
  libwxgtk3.2-dev libtinyxml2-dev libmbedtls-dev liblz4-dev libenet-dev
  libboost-dev libboost-system-dev libturbojpeg0-dev libpulse-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-lz4 xvfb xauth x11-utils socat iproute2 util-linux procps libxml2-utils
  qemu-system-x86 busybox-static
  imagemagick openbox xdotool fonts-dejavu-core
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
