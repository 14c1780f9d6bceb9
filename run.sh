#!/bin/bash
# Installs what building and running need, builds, and starts the client: the window when a
# display is available, else the console daemon (logging to the system log). Extra
# arguments go to qxui instead. The tests' own packages come with ./test.sh.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_BUILD_TESTS=OFF
cmake --build build -j"$(nproc)" --target qxui
QXUI="$PWD/build/qxui"
if [ $# -gt 0 ]; then
  exec "$QXUI" "$@"
elif [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$QXUI"
fi

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
next_steps() {
  echo "Try:   ${SUDO:+sudo }$QXUI -t \"HELP\"   (or \"LIST\" for the servers and devices)"
  echo "Stop:  ${SUDO:+sudo }$QXUI -t \"EXIT\""
  echo "Put qxui on the PATH with: sudo cmake --install build"
}
if reply="$($SUDO "$QXUI" -t "IS SERVICE" 2>/dev/null)" && [ "$reply" = "TRUE" ]; then
  pid="$(cat /var/run/qxui.pid 2>/dev/null || echo "?")"
  echo "Quorvex Client is already running as a daemon (pid $pid)."
  next_steps
  exit 0
fi
# The daemon's starting process returns once the daemon is ready, or with the reason it
# could not start (non-zero).
if ! $SUDO "$QXUI" -n; then
  echo "Quorvex Client did not start (see the reason above)." >&2
  exit 1
fi
pid="$(cat /var/run/qxui.pid 2>/dev/null || echo "?")"
echo "Quorvex Client is running as a daemon (pid $pid), logging to the system log"
echo "  (journalctl -t \"Quorvex Client\", or /var/log/syslog; start it with -l FILE for a file of its own)."
next_steps
