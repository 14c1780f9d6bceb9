#!/bin/bash
# Runs a window test program on an X server of its own with a private HOME; exits 77
# (reported as skipped) when Xvfb is not installed.
set -u
if ! command -v Xvfb >/dev/null 2>&1; then
    echo "Xvfb is not installed: window tests skipped"
    exit 77
fi
dir=$(mktemp -d)
mkfifo "$dir/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$dir/display" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -rf "$dir"' EXIT
# Xvfb writes its display number once it accepts clients (or closes the pipe when it fails).
read -r number <"$dir/display" || { echo "Xvfb did not start"; exit 1; }
mkdir -p "$dir/home"
env HOME="$dir/home" DISPLAY=":$number" GDK_BACKEND=x11 NO_AT_BRIDGE=1 "$@"
