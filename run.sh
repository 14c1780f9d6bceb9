#!/bin/bash
# Installs what is needed, builds, and starts the client: the window when a display is
# available, else the console daemon (logging to the system log). Extra arguments go to qxui.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_BUILD_TESTS=OFF
cmake --build build -j"$(nproc)" --target qxui
if [ $# -gt 0 ]; then
  exec build/qxui "$@"
elif [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec build/qxui
else
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  exec $SUDO build/qxui -n
fi
