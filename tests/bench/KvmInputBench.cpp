// The viewer's input path over a real pty against the fake dongle (not a ctest):
//   latency from a panel event (key, button, first motion of a burst) to its record decoded
//   at the dongle, and mouse-motion coalescing under a 1000 Hz motion flood in absolute and
//   relative mode: records per second, the gaps between them, and whether the last
//   position (absolute) or the whole movement (relative) arrived.
//   Run: build/tests/qx_kvminput_bench [iterations] [flood seconds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include <wx/app.h>
#include <wx/defs.h>
#include <wx/init.h>
#include <wx/log.h>

#include "core/Events.h"
#include "kvmip/input/EmulatorInput.h"
#include "kvmip/input/PanelInput.h"
#include "kvmip/link/EmulatorDongle.h"
#include "kvmip/link/KVMPayloads.h"
#include "tests/bench/LatencyStats.h"
#include "tests/support/MemorySettingsApplication.h"
#include "tests/support/kvm/FakeDongle.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Kind = PanelInput::MouseKind;

namespace {

void pump()
{
    wxAppConsole::GetInstance()->ProcessPendingEvents();
}

bool pumpUntil(const std::function<bool()>& pred, Clock::duration timeout = 5s)
{
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        pump();
        if (pred())
            return true;
        std::this_thread::sleep_for(100us);
    }
    return pred();
}

PanelInput::MouseEvent motion(Kind kind, int x, int y)
{
    PanelInput::MouseEvent e;
    e.kind = kind;
    e.x = x;
    e.y = y;
    return e;
}

struct Flood {
    double recordsPerSecond = 0;
    double minGapMs = 0;
    double medianGapMs = 0;
    size_t shortGaps = 0;  // records that followed the previous one within 30 ms
    size_t events = 0, records = 0;
    bool lastKept = false;
    bool relative = false;
};

int16_t axis(const std::vector<uint8_t>& p, size_t at)
{
    return static_cast<int16_t>(p[at] | (p[at + 1] << 8));
}

// 1000 motion events a second through the panel for the given time; the GUI thread pumps
// after each, as the window's event loop would.
Flood flood(FakeDongle& fake, PanelInput& panel, uint8_t id, int step, std::chrono::seconds length)
{
    // Entering again: a relative burst starts from a fresh reference.
    panel.releaseRelativeMouse();
    panel.activateInput();
    pump();
    std::this_thread::sleep_for(100ms);
    pump();
    fake.clear();
    const auto start = Clock::now();
    // The pointer sweeps back and forth over the panel (never jumping), so every relative
    // movement fits one event and the sum of the records must equal the whole way.
    int x = 500, y = 250, direction = 1, sumX = 0;
    size_t events = 0;
    for (auto next = start; next < start + length; next += 1ms) {
        std::this_thread::sleep_until(next);
        if (x + direction * step > 990 || x + direction * step < 10)
            direction = -direction;
        const int nx = x + direction * step;
        if (events > 0)
            sumX += nx - x;  // the first event of a relative burst only sets the reference
        x = nx;
        y = 250 + static_cast<int>(events % 2);
        panel.handleMouse(motion(Kind::Motion, x, y));
        ++events;
        pump();
    }
    const auto end = Clock::now();
    // The last record follows within one window.
    std::this_thread::sleep_for(120ms);
    pump();
    Flood f;
    f.events = events;
    f.relative = id == 6;
    std::vector<FakeDongle::Received> records;
    for (const auto& r : fake.received())
        if (r.id == id)
            records.push_back(r);
    f.records = records.size();
    f.recordsPerSecond = records.size() / std::chrono::duration<double>(end - start).count();
    std::vector<double> gaps;
    for (size_t i = 1; i < records.size(); ++i)
        gaps.push_back(ms(records[i].at - records[i - 1].at));
    std::sort(gaps.begin(), gaps.end());
    f.minGapMs = gaps.empty() ? 0 : gaps.front();
    f.medianGapMs = gaps.empty() ? 0 : gaps[gaps.size() / 2];
    f.shortGaps = static_cast<size_t>(std::count_if(gaps.begin(), gaps.end(), [](double g) { return g < 30; }));
    if (id == 5) {
        const int16_t wantX = static_cast<int16_t>(x * 32767.0 / 1000);
        const int16_t wantY = static_cast<int16_t>(static_cast<float>(y * 32767.0 / 500));
        f.lastKept = !records.empty() && axis(records.back().payload, 2) == wantX && axis(records.back().payload, 4) == wantY;
    } else {
        int total = 0;
        for (const auto& r : records)
            total += axis(r.payload, 2);
        f.lastKept = total == sumX;
    }
    return f;
}

void printFlood(const char* name, const Flood& f)
{
    std::printf("  %-38s %6zu events %5zu records  %6.1f records/s  gap median %5.1f ms min %5.1f ms, %zu under 30 ms  %s\n",
                name, f.events, f.records, f.recordsPerSecond, f.medianGapMs, f.minGapMs, f.shortGaps, f.lastKept ? (f.relative ? "whole movement kept" : "last position kept") : "MOVEMENT LOST");
}

}

int main(int argc, char** argv)
{
    const int iterations = argc > 1 ? std::atoi(argv[1]) : 500;
    const auto floodLength = std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 3);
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
    EmulatorInput emulator(settings, bound);
    PanelInput panel(settings, emulator);
    panel.setGeometry(1.0, 1000, 500);
    emulator.setDisplaySize(1920, 1080);
    if (!pumpUntil([&] { return emulator.getDongleState() == 0x0F; }, 10s)) {
        std::fprintf(stderr, "the dongle never reported itself ready\n");
        return 1;
    }
    panel.activateInput();

    // Key down / key up in turn: each a new report, sent at once.
    std::vector<double> keyLatency;
    for (int i = 0; i < iterations; ++i) {
        PanelInput::KeyEvent key;
        key.unicode = key.keyCode = 'A' + i / 2 % 26;
        const size_t before = fake.count(7);
        const auto t0 = Clock::now();
        if (i % 2 == 0)
            panel.handleKeyDown(key);
        else
            panel.handleKeyUp(key);
        pump();
        if (!fake.waitForCount(7, before + 1, 5s))
            return 1;
        keyLatency.push_back(ms(fake.received().back().at - t0));
        std::this_thread::sleep_for(std::chrono::microseconds(500 + i * 37 % 2500));
    }

    // Button press / release in turn (never delayed by coalescing).
    std::vector<double> buttonLatency;
    for (int i = 0; i < iterations; ++i) {
        const size_t before = fake.count(5);
        const auto t0 = Clock::now();
        panel.handleMouse(motion(i % 2 == 0 ? Kind::LeftDown : Kind::LeftUp, 400, 200));
        pump();
        if (!fake.waitForCount(5, before + 1, 5s))
            return 1;
        buttonLatency.push_back(ms(fake.received().back().at - t0));
        std::this_thread::sleep_for(std::chrono::microseconds(500 + i * 37 % 2500));
    }

    // The first motion record of a burst waits out the 40 ms window by design.
    std::vector<double> motionLatency;
    for (int i = 0; i < std::max(20, iterations / 10); ++i) {
        const size_t before = fake.count(5);
        const auto t0 = Clock::now();
        panel.handleMouse(motion(Kind::Motion, 100 + i % 500, 100 + i % 300));
        pump();
        if (!fake.waitForCount(5, before + 1, 5s))
            return 1;
        motionLatency.push_back(ms(fake.received().back().at - t0));
        std::this_thread::sleep_for(50ms);
    }

    const Flood absolute = flood(fake, panel, 5, 1, floodLength);
    // Relative mode: the dongle switches and says so; the input follows.
    KVMIPEmulatorRequestPayload change(1, 2);
    change.mouseMode = 1;
    postEvent(EVT_KVM_EMULATOR_SET_MOUSE_MODE, change);
    if (!pumpUntil([&] { return emulator.getMouseMode() == 1; })) {
        std::fprintf(stderr, "the mouse mode did not change\n");
        return 1;
    }
    const Flood relativeSlow = flood(fake, panel, 6, 1, floodLength);
    const Flood relativeQuick = flood(fake, panel, 6, 8, floodLength);

    auto print = [](const char* name, const std::vector<double>& v) {
        const Stats s = stats(v);
        std::printf("  %-38s median %6.2f ms  p99 %6.2f ms  max %6.2f ms  (%zu samples)\n", name, s.median, s.p99, s.max,
                    v.size());
    };
    std::printf("KVM input -> MIN records on a pty (fake dongle acknowledging at once)\n");
    print("key event -> keyboard record", keyLatency);
    print("button event -> mouse record", buttonLatency);
    print("first motion of a burst -> record", motionLatency);
    std::printf("1000 Hz motion flood, %lld s each\n", static_cast<long long>(floodLength.count()));
    printFlood("absolute", absolute);
    printFlood("relative, 1 px/ms (fits a window)", relativeSlow);
    printFlood("relative, 8 px/ms (beyond 127/window)", relativeQuick);
    return 0;
}
