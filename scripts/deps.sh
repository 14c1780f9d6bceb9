#!/bin/bash
# Installs the Debian 12 packages that building and running the client need (only what is
# missing). The tests need more: scripts/test-deps.sh.
set -euo pipefail
PACKAGES=(
  build-essential cmake pkg-config
  libwxgtk3.2-dev libtinyxml2-dev libmbedtls-dev liblz4-dev libenet-dev liburing-dev
  libboost-dev libboost-system-dev libturbojpeg0-dev libpulse-dev
  kmod
)
exec "$(dirname "$0")/apt-install.sh" "${PACKAGES[@]}"
