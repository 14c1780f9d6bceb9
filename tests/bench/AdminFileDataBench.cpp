// GetFileData's text building: "\\x%02x" per byte with a progress call every 655350 bytes,
// at 1, 4 and 16 MiB (the time per byte should stay flat: linear in the file size).
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "serveradmin/base/AdminFiles.h"

static void fileData(benchmark::State& state)
{
    const size_t size = size_t(state.range(0)) << 20;
    char path[] = "/tmp/qx-filedata-XXXXXX";
    const int fd = ::mkstemp(path);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = char(i * 131 + 7);
    FILE* f = ::fdopen(fd, "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    size_t calls = 0;
    for (auto _ : state) {
        std::string text;
        serveradmin::fileDataText(path, text, [&](uint64_t, uint64_t) { ++calls; });
        benchmark::DoNotOptimize(text.data());
    }
    std::remove(path);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    state.counters["progress_calls"] = double(calls) / double(state.iterations());
}
BENCHMARK(fileData)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
