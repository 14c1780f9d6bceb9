// Device records applied to the tree model: servers x devices inserted, then single-device
// updates (in use / free, rename) at random. The cost of one update must not grow with
// the number of devices in the tree. Runs on the in-memory tree, and also on the window's
// tree control when an X display is there (DISPLAY set, e.g. under xvfb-run).
//
//   build/tests/qx-tree-bench
//   xvfb-run -a build/tests/qx-tree-bench
#include <cstdlib>
#include <random>

#include <benchmark/benchmark.h>
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/log.h>

#include "gui/QXTreeCtrl.h"

#include "gui/DeviceTreeModel.h"
#include "tests/gui/TreeRecords.h"
#include "tests/support/MemorySettingsApplication.h"
#include "tests/support/gui/MemoryTree.h"

namespace {
wxFrame* frame = nullptr;

// The window's tree control on a hidden frame.
struct WindowTree {
    QXTreeCtrl* control;
    WindowTree() : control(new QXTreeCtrl)
    {
        control->Create(frame, wxID_ANY, wxDefaultPosition, wxSize(400, 600), wxTR_DEFAULT_STYLE | wxTR_MULTIPLE);
    }
    ~WindowTree() { control->Destroy(); }
    TreeOps& ops() { return *control; }
};

struct MemoryTreeHolder {
    MemoryTree tree;
    TreeOps& ops() { return tree; }
};

template <class Tree>
struct Fixture {
    MemorySettingsApplication app;
    Tree holder;
    DeviceTreeModel model{holder.ops(), &app};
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
template <class Tree>
void insertAll(benchmark::State& state)
{
    for (auto _ : state) {
        Fixture<Tree> f(int(state.range(0)), int(state.range(1)));
        benchmark::DoNotOptimize(f.model.indexedDevices());
    }
    state.counters["devices"] = double(state.range(0) * state.range(1));
    state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));
}

template <class Tree>
void singleUpdates(benchmark::State& state)
{
    Fixture<Tree> f(int(state.range(0)), int(state.range(1)));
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

using BenchFn = void (*)(benchmark::State&);
void registerFor(const char* name, BenchFn insert, BenchFn update)
{
    benchmark::RegisterBenchmark((std::string("insertAll/") + name).c_str(), insert)
        ->Args({1, 100})->Args({50, 200})->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("singleUpdates/") + name).c_str(), update)
        ->Args({1, 100})->Args({50, 2})->Args({50, 200})->Args({1, 10000})->Iterations(10000);
}
}

int main(int argc, char** argv)
{
    registerFor("memory", insertAll<MemoryTreeHolder>, singleUpdates<MemoryTreeHolder>);
    bool window = std::getenv("DISPLAY") != nullptr;
    if (window) {
        wxApp::SetInstance(new wxApp);
        window = wxEntryStart(argc, argv);
    }
    if (window) {
        delete wxLog::SetActiveTarget(new wxLogStderr);
        frame = new wxFrame(nullptr, wxID_ANY, "bench");
        registerFor("window", insertAll<WindowTree>, singleUpdates<WindowTree>);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (window) {
        frame->Destroy();
        wxEntryCleanup();
    }
    return 0;
}
