#!/bin/bash
# Installs what is needed, builds everything and runs every test: the normal build with
# all unit and black-box tests, then the unit tests again under AddressSanitizer and the
# threaded core, command-interface and shutdown tests under ThreadSanitizer. Black-box
# tests need root (they use namespaces). Ends with one summary line over the passes.
#
# Each pass sets every option it relies on, so a build tree configured otherwise before
# (run.sh builds without tests) cannot make a pass run nothing; ctest fails when it finds
# no tests.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
scripts/test-deps.sh
jobs="$(nproc)"
results="$(mktemp -d)"
trap 'rm -rf "$results"' EXIT
status=0

# run_pass NAME BUILD_DIR CTEST_ARGS...: ctest over the tree; a failure is remembered, and
# the later passes still run.
run_pass() {
  local name="$1" dir="$2"
  shift 2
  (cd "$dir" && ctest --no-tests=error --output-on-failure -j"$jobs" --output-junit "$results/$name.xml" "$@") \
    || status=1
}

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_WERROR=ON -DQX_BUILD_TESTS=ON -DQX_BUILD_GUI=ON \
  -DQX_SANITIZE=
cmake --build build -j"$jobs"
run_pass normal build

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQX_SANITIZE=address -DQX_BUILD_GUI=OFF -DQX_WERROR=ON \
  -DQX_BUILD_TESTS=ON
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 run_pass asan build-asan -L unit

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DQX_SANITIZE=thread -DQX_BUILD_GUI=OFF -DQX_WERROR=ON \
  -DQX_BUILD_TESTS=ON
# The threaded tests: one target and one name pattern per line.
tsan_targets=(
  qx_core_tests qx_ipc_tests qx_app_tests qx_usbdevice_tests
  qx_kvmlink_tests
  qx_kvminput_tests
  qx_kvmmanager_tests
  qx_serverlink_tests
  qx_kvmmedia_tests
)
tsan_tests=(
  EventBus SyncReply Config LogFlushPump PosixIPCServer ShutdownChain ComponentLifetime
  DriverTest RequestPathTest ReplyPathTest
  DongleTest EmulatorDongleTest ATXDongleTest
  InputTest InputToDongleTest JiggleThreadTest
  HubManagerTest KvmManagerTest KeyboardPassthroughTest HeadlessKvmViewerTest
  RendezvousReceiver RendezvousQueue SkyloomTransportTest SkyloomLookupTest ConnectionManagerTest LogStartup
  ManualLookupTest RingWaiter
  CaptureFixture AudioSession PulseFixture AudioBridgeNoServer
)
cmake --build build-tsan -j"$jobs" --target "${tsan_targets[@]}"
tsan_pattern="$(IFS='|'; echo "${tsan_tests[*]}")"
TSAN_OPTIONS=halt_on_error=1 run_pass tsan build-tsan -R "^(${tsan_pattern})"

scripts/ctest-summary.py normal="$results/normal.xml" asan="$results/asan.xml" tsan="$results/tsan.xml" || status=1
exit "$status"
