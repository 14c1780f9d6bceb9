#!/bin/bash
# Installs the Debian 12 packages that only the tests need (test.sh runs it after deps.sh):
# test frameworks, the fake server's codec, the window tests' X server, the sandbox's
# tools, the real-kernel scenarios' virtual machine, the TLS test certificates and the
# multicast DNS responder; the emulated camera draws its frames with python3-pil; the sound
# tests start a PulseAudio daemon of their own and count its streams with pactl.
set -euo pipefail
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-lz4 xvfb xauth x11-utils socat iproute2 util-linux procps libxml2-utils
  qemu-system-x86 busybox-static
  openssl avahi-daemon
  python3-pil
  imagemagick openbox xdotool fonts-dejavu-core
  pulseaudio pulseaudio-utils
)
exec "$(dirname "$0")/apt-install.sh" "${TEST_PACKAGES[@]}"
