#!/bin/bash
# Installs what is needed, builds everything and runs every test: the normal build with
# all unit and black-box tests, then the unit tests again under AddressSanitizer and the
# threaded core, command-interface and shutdown tests under ThreadSanitizer. Black-box
# tests need root (they use namespaces).
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
jobs="$(nproc)"

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_WERROR=ON
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs")

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQX_SANITIZE=address -DQX_BUILD_GUI=OFF -DQX_WERROR=ON
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j"$jobs" -L unit)

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DQX_SANITIZE=thread -DQX_BUILD_GUI=OFF -DQX_WERROR=ON
cmake --build build-tsan -j"$jobs" --target qx_core_tests qx_ipc_tests qx_app_tests qx_usbdevice_tests qx_kvmlink_tests
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j"$jobs" \
    -R '^(EventBus|SyncReply|Config|PosixIPCServer|ShutdownChain|DriverTest|RequestPathTest|ReplyPathTest|DongleTest|EmulatorDongleTest|ATXDongleTest)')
