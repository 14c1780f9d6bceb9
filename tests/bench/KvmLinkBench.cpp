// The KVM serial link's speed over a real pty against the fake dongle (not a ctest):
//   input-to-wire latency of a key report (event 207 posted -> its frame decoded at the
//   dongle) and of the first motion record of a burst (event 204, coalesced over 40 ms),
//   frames per second through the framing with the dongle acknowledging at once, and the
//   CPU an idle link costs. Run: build/tests/qx_kvmlink_bench [iterations]

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include "core/Events.h"
#include "kvmip/link/EmulatorDongle.h"
#include "kvmip/link/KVMPayloads.h"
#include "tests/bench/LatencyStats.h"
#include "tests/support/MemorySettingsApplication.h"
#include "tests/support/kvm/FakeDongle.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double cpuSeconds()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool waitCount(FakeDongle& fake, uint8_t id, size_t n)
{
    return fake.waitForCount(id, n, 5s);
}

void pump()
{
    wxAppConsole::GetInstance()->ProcessPendingEvents();
}

}

int main(int argc, char** argv)
{
    const int iterations = argc > 1 ? std::atoi(argv[1]) : 1000;
    wxApp::SetInstance(new wxAppConsole());
    wxInitializer init(argc, argv);
    wxLog::EnableLogging(false);

    MemorySettingsApplication settings;
    FakeDongle fake;
    fake.setHeartbeat(500ms, 0x0F, true);
    OsDeviceBoundEventPayload bound;
    bound.connectionId = 1;
    bound.address = 2;
    bound.deviceSerial = "BENCH00000000001";
    bound.osDevice = wxString::FromUTF8(fake.path());
    bound.connectionName = "bench";
    auto dongle = Dongle::create<EmulatorDongle>(settings, bound);
    if (!dongle->isRunning() || !fake.waitOpens(1)) {
        std::fprintf(stderr, "the dongle did not open %s\n", fake.path().c_str());
        return 1;
    }
    std::mt19937 rng(1);

    // Key reports: post, dispatch on this (GUI) thread, wait for the frame at the dongle.
    std::vector<double> keyLatency;
    for (int i = 0; i < iterations; ++i) {
        KVMIPEmulatorRequestPayload key(1, 2);
        key.keys[0] = static_cast<uint8_t>(4 + i % 26);
        const size_t before = fake.count(7);
        const auto t0 = Clock::now();
        postEvent(EVT_KVM_EMULATOR_KEYBOARD_REPORT, key);
        pump();
        if (!waitCount(fake, 7, before + 1))
            return 1;
        keyLatency.push_back(ms(fake.received().back().at - t0));
        std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 2500));
    }

    // First motion record of a burst (waits out the 40 ms window by design).
    std::vector<double> motionLatency;
    for (int i = 0; i < std::max(20, iterations / 20); ++i) {
        KVMIPEmulatorRequestPayload move(1, 2);
        move.x = static_cast<int16_t>(100 + i);
        move.y = static_cast<int16_t>(200 + i);
        const size_t before = fake.count(5);
        const auto t0 = Clock::now();
        postEvent(EVT_KVM_EMULATOR_ABSOLUTE_MOUSE_REPORT, move);
        pump();
        if (!waitCount(fake, 5, before + 1))
            return 1;
        motionLatency.push_back(ms(fake.received().back().at - t0));
        std::this_thread::sleep_for(10ms);
    }

    // Throughput: frames queued as fast as the window and the dongle's acknowledgements
    // allow (at most 100 outstanding, well inside the engine's queue).
    const int frames = iterations * 5;
    const uint8_t bulkId = 41;  // an id the fake only records
    const size_t start = fake.count(bulkId);
    std::vector<Clock::time_point> queuedAt(frames);
    for (int i = 0; i < frames; ++i) {
        while (static_cast<size_t>(i) - (fake.count(bulkId) - start) >= 100)
            std::this_thread::sleep_for(100us);
        const uint8_t payload[8] = {uint8_t(i), uint8_t(i >> 8), 1, 2, 3, 4, 5, 6};
        queuedAt[i] = Clock::now();
        dongle->queueFrame(bulkId, payload, sizeof payload);
    }
    if (!fake.waitForCount(bulkId, static_cast<size_t>(frames), 60s)) {
        std::fprintf(stderr, "only %zu of %d frames arrived\n", fake.count(bulkId), frames);
        return 1;
    }
    std::vector<double> bulkLatency;
    Clock::time_point last {};
    size_t index = 0;
    for (const auto& f : fake.received()) {
        if (f.id != bulkId)
            continue;
        bulkLatency.push_back(ms(f.at - queuedAt[index++]));
        last = f.at;
    }
    const double seconds = std::chrono::duration<double>(last - queuedAt[0]).count();

    // Idle: nothing to send but the keep-alive, the 10 ms poll and the fake's heartbeat.
    const double cpu0 = cpuSeconds();
    const auto idle0 = Clock::now();
    std::this_thread::sleep_for(5s);
    const double idleCpu = (cpuSeconds() - cpu0) / std::chrono::duration<double>(Clock::now() - idle0).count();

    const Stats key = stats(keyLatency), motion = stats(motionLatency), bulk = stats(bulkLatency);
    std::printf("| measurement | median | p99 | max |\n|---|---|---|---|\n");
    std::printf("| key report 207 -> frame at dongle (ms), n=%zu | %.3f | %.3f | %.3f |\n", keyLatency.size(), key.median, key.p99, key.max);
    std::printf("| first motion record 204 -> frame at dongle (ms), n=%zu | %.3f | %.3f | %.3f |\n", motionLatency.size(), motion.median, motion.p99, motion.max);
    std::printf("| saturated link: queue -> frame at dongle (ms), n=%zu | %.3f | %.3f | %.3f |\n", bulkLatency.size(), bulk.median, bulk.p99, bulk.max);
    std::printf("throughput: %d frames of 8 bytes in %.3f s = %.0f frames/s\n", frames, seconds, frames / seconds);
    std::printf("idle link CPU (client threads + fake dongle, one core = 100%%): %.2f%%\n", idleCpu * 100);
    dongle.reset();
    return 0;
}
