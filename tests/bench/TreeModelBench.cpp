// Device records applied to the tree model: servers x devices inserted, then single-device
// updates (in use / free, rename) at random. The cost of one update must not grow with
// the number of devices in the tree.
//
//   build/tests/qx-tree-bench
#include <random>

#include <benchmark/benchmark.h>

#include "gui/DeviceTreeModel.h"
#include "tests/gui/TreeRecords.h"
#include "tests/support/MemorySettingsApplication.h"
#include "tests/support/gui/MemoryTree.h"

namespace {
struct Fixture {
    MemorySettingsApplication app;
    MemoryTree tree;
    DeviceTreeModel model{tree, &app};
    std::vector<DeviceEvent> devices;

    Fixture(int servers, int perServer)
    {
        model.addRoot();
        for (int s = 1; s <= servers; ++s) {
            model.handleConnectionEvent(serverRecord(uint16_t(s), wxString::Format("server%03d", s)));
            for (int a = 1; a <= perServer; ++a) {
                DeviceEvent d = deviceRecord(uint16_t(s), uint32_t(a), wxString::Format("Device %05d", a), 8);
                model.handleDeviceEvent(d);
                devices.push_back(d);
            }
        }
    }
};

// Arguments: servers, devices per server.
void insertAll(benchmark::State& state)
{
    for (auto _ : state) {
        Fixture f(int(state.range(0)), int(state.range(1)));
        benchmark::DoNotOptimize(f.model.indexedDevices());
    }
    state.counters["devices"] = double(state.range(0) * state.range(1));
    state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));
}

void singleUpdates(benchmark::State& state)
{
    Fixture f(int(state.range(0)), int(state.range(1)));
    std::mt19937 random(42);
    std::uniform_int_distribution<size_t> pick(0, f.devices.size() - 1);
    // The records are made outside the timing: the model's work is what is measured.
    std::vector<DeviceEvent> updates;
    for (int i = 0; i < 10000; ++i) {
        DeviceEvent d = f.devices[pick(random)];
        if (i % 2)
            d = usedBy(d, "alice (laptop)", "laptop");
        else
            d.nickname = wxString::Format("Renamed %d", i);
        updates.push_back(d);
    }
    size_t next = 0;
    for (auto _ : state) {
        f.model.handleDeviceEvent(updates[next]);
        next = (next + 1) % updates.size();
    }
    state.counters["devices"] = double(f.devices.size());
    state.SetItemsProcessed(state.iterations());
}
}

BENCHMARK(insertAll)->Args({1, 100})->Args({50, 200})->Unit(benchmark::kMillisecond);
BENCHMARK(singleUpdates)->Args({1, 100})->Args({50, 2})->Args({50, 200})->Args({1, 10000})->Iterations(10000);

BENCHMARK_MAIN();
