// Device records handled per second by the KVM adapter manager with 100 or 1,024 reports
// of its emulators kept: an update of a kept device, and a flood of devices it has never
// seen (each one pushing the oldest out of the full list). Each record goes through the
// manager's own handler as the main thread runs it.
#include <benchmark/benchmark.h>
#include <wx/app.h>
#include <wx/init.h>

#include <memory>
#include <vector>

#include "core/EventBus.h"
#include "core/Events.h"
#include "tests/kvmmanager/KvmTestSupport.h"

namespace {
std::unique_ptr<wxThreadEvent> record(uint32_t address, uint8_t state)
{
    DeviceEvent d = report(1, address, 1, state, 10, "4C5300012345");
    d.vendor = "Maker";
    d.product = "KVM emulator";
    d.serverName = "server";
    return std::unique_ptr<wxThreadEvent>(makeEvent(EVT_DEVICE_CHANGED, d));
}

std::unique_ptr<KVMIP> manager(FakeKvmEnvironment& env, uint32_t kept)
{
    auto kvmip = std::make_unique<KVMIP>(env, [](KVMIP&, const KvmViewerStart&) -> KvmViewer* { return nullptr; });
    for (uint32_t a = 0; a < kept; ++a)
        kvmip->handleDeviceEvent(*record(a, 1));
    return kvmip;
}

void BM_KvmUpdateKeptDevice(benchmark::State& s)
{
    const auto kept = uint32_t(s.range(0));
    FakeKvmEnvironment env;
    auto kvmip = manager(env, kept);
    std::vector<std::unique_ptr<wxThreadEvent>> records;
    for (uint32_t i = 0; i < 1024; ++i)
        records.push_back(record((i * 2654435761u) % kept, uint8_t(1 + (i & 2))));
    size_t i = 0;
    for (auto _ : s)
        kvmip->handleDeviceEvent(*records[i++ & 1023]);
    s.SetItemsProcessed(int64_t(s.iterations()));
}

void BM_KvmFloodOfNewDevices(benchmark::State& s)
{
    const auto kept = uint32_t(s.range(0));
    FakeKvmEnvironment env;
    auto kvmip = manager(env, kept);
    std::vector<std::unique_ptr<wxThreadEvent>> records;
    for (uint32_t i = 0; i < 4096; ++i)
        records.push_back(record(kept + i, 1));
    size_t i = 0;
    for (auto _ : s) {
        // Past the prepared records the addresses come round again: by then they have long
        // been pushed out of the list, so each is still new to it.
        kvmip->handleDeviceEvent(*records[i++ & 4095]);
    }
    s.SetItemsProcessed(int64_t(s.iterations()));
}
}  // namespace

BENCHMARK(BM_KvmUpdateKeptDevice)->Arg(100)->Arg(1024);
BENCHMARK(BM_KvmFloodOfNewDevices)->Arg(1024);

int main(int argc, char** argv)
{
    // The manager binds its handlers on the application object.
    wxApp::SetInstance(new wxAppConsole());
    wxInitializer init(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
