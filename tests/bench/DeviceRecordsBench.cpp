// Device records applied to one server's table per second, with the server already
// listing 100, 10,000 or 100,000 devices: an update of a listed device, and a device that
// leaves and comes back. Each record is the copy the main thread takes of the event.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/ConnectionTable.h"

namespace {
DeviceEvent record(uint32_t address, uint8_t state)
{
    DeviceEvent d;
    d.connectionId = 1;
    d.address = address;
    d.state = state;
    d.vendor = "Maker";
    d.product = "A product name of ordinary length";
    d.serverName = "server";
    d.serverSerial = "SERIAL-0001";
    d.deviceSerial = "4C5300012345";
    d.nickname = "nick";
    return d;
}

void fill(ConnectionState& state, size_t devices)
{
    state.deviceLimit = devices;
    for (uint32_t a = 0; a < devices; ++a)
        state.applyDeviceEvent(record(a, 1));
}

void BM_UpdateListedDevice(benchmark::State& s)
{
    const size_t devices = size_t(s.range(0));
    ConnectionState state;
    fill(state, devices);
    std::vector<DeviceEvent> records;
    for (uint32_t i = 0; i < 1024; ++i)
        records.push_back(record(uint32_t((i * 2654435761u) % devices), uint8_t(1 + (i & 2))));
    size_t i = 0;
    for (auto _ : s) {
        DeviceEvent copy = records[i++ & 1023];
        benchmark::DoNotOptimize(state.applyDeviceEvent(std::move(copy)));
    }
    s.SetItemsProcessed(int64_t(s.iterations()));
}

void BM_DeviceLeavesAndComesBack(benchmark::State& s)
{
    const size_t devices = size_t(s.range(0));
    ConnectionState state;
    fill(state, devices);
    uint32_t i = 0;
    for (auto _ : s) {
        const uint32_t address = (i++ * 2654435761u) % uint32_t(devices);
        state.applyDeviceEvent(record(address, 0));
        state.applyDeviceEvent(record(address, 1));
    }
    s.SetItemsProcessed(int64_t(s.iterations()) * 2);
}
}

BENCHMARK(BM_UpdateListedDevice)->Arg(100)->Arg(10000)->Arg(100000);
BENCHMARK(BM_DeviceLeavesAndComesBack)->Arg(100)->Arg(10000)->Arg(100000);
BENCHMARK_MAIN();
