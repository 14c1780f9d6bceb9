// Script engine speed: integer arithmetic in a loop, a firmware-style chunk loop over a
// large text (must stay linear in the data), and calls of a registered native function.
#include <string>

#include <benchmark/benchmark.h>

#include "serveradmin/script/Engine.h"

namespace {

// Times three script functions on one shared engine, which is built on first use and then kept
// until the process ends. The native functions are registered and the script is evaluated during
// that first call, and since each benchmark asks for the engine before its timed loop, this set-up
// stays out of the figures. The loops then call arithmetic, chunks and natives by name, so these
// names must match the defs in the script text.
qxscript::Engine& prepared()
{
    static qxscript::Engine* engine = [] {
        auto* e = new qxscript::Engine;
        qxscript::Limits limits;
        limits.maxSteps = 0;
        e->setLimits(limits);
        e->add("SubStr", [](const std::string& s, int start, int length) {
            // A negative length takes the rest of the string, and a length past the end is cut to
            // what is left, which gives chunks a short last piece. A start beyond the size makes
            // substr throw.
            return s.substr(static_cast<size_t>(start), length < 0 ? std::string::npos : static_cast<size_t>(length));
        });
        e->add("MakeData", [](int size) { return std::string(static_cast<size_t>(size), 'x'); });
        e->add("Sink", [](const std::string& piece) { benchmark::DoNotOptimize(piece.data()); });
        e->add("addOne", [](int v) { return v + 1; });
        // Per iteration: < + * % + > -= ++ and the loop's own < and ++: ten simple operations.
        e->eval("def arithmetic(n) {\n"
                "  var s = 0\n"
                "  for (var i = 0; i < n; ++i) {\n"
                "    s = (s + i * 3) % 1000003\n"
                "    if (s > 500000) { s -= 7 }\n"
                "  }\n"
                "  s\n"
                "}\n"
                "def chunks(data) {\n"
                "  var off = 0; var out = \"\"; var count = 0\n"
                "  while (off < data.size()) {\n"
                "    var piece = SubStr(data, off, 4096)\n"
                "    out += piece\n"
                "    Sink(piece)\n"
                "    off += 4096; ++count\n"
                "  }\n"
                "  out.size()\n"
                "}\n"
                "def natives(n) { var v = 0; for (var i = 0; i < n; ++i) { v = addOne(v) } v }\n",
                "bench");
        return e;
    }();
    return *engine;
}

void BM_Arithmetic(benchmark::State& state)
{
    auto& engine = prepared();
    for (auto _ : state)
        benchmark::DoNotOptimize(engine.call("arithmetic", 1000000));
    // The 10 is the operation count of one pass of the arithmetic loop and 1000000 the n passed
    // above; change either place and the other must follow.
    state.counters["ops/s"] = benchmark::Counter(10.0 * 1000000 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Arithmetic)->Unit(benchmark::kMillisecond);

void BM_ChunkLoop(benchmark::State& state)
{
    auto& engine = prepared();
    // Made once, outside the timed loop, so that filling up to 16 MiB is not counted as chunking.
    const qxscript::Value data = engine.call("MakeData", static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(engine.callFunction("chunks", {data}));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Each size is four times the last: a linear loop takes about four times as long and keeps its
// bytes/s level.
BENCHMARK(BM_ChunkLoop)->Arg(1 << 20)->Arg(4 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

void BM_NativeCalls(benchmark::State& state)
{
    auto& engine = prepared();
    for (auto _ : state)
        benchmark::DoNotOptimize(engine.call("natives", 1000000));
    state.counters["calls/s"] = benchmark::Counter(1000000.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NativeCalls)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
