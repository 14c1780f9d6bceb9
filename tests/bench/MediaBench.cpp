// KVM media benchmarks (not run by ctest): Motion-JPEG decoding at 1080p and 720p (frames
// per second on one core, heap allocations per frame), the whole capture path over the
// scripted V4L2 device (device buffer -> newest-frame slot -> decode; latency from the
// frame's arrival to its decoded picture), and the sound path's latency through a private
// PulseAudio daemon.
//
//   build/tests/qx_kvmmedia_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "kvmip/media/MjpegDecoder.h"
#include "kvmip/media/V4l2Capture.h"
#include "kvmip/media/audio/AudioBridge.h"
#include "tests/bench/AllocationCounter.h"
#include "tests/support/media/FakeV4l2Io.h"
#include "tests/support/media/PulseServer.h"
#include "tests/support/media/TestJpeg.h"

namespace {
// Allocations made while the bench thread plays the device (the fake's own bookkeeping).
thread_local bool tDevice = false;
std::atomic<uint64_t> gDeviceAllocations{0};

}  // namespace

void countAllocation()
{
    if (tDevice)
        gDeviceAllocations.fetch_add(1, std::memory_order_relaxed);
}

namespace {
using Clock = std::chrono::steady_clock;

// A few distinct frames (the marker moves), as a card sends a changing screen. A busy
// picture adds fine detail (text-like noise) over the bars, so its JPEG is as large as a
// busy desktop (about 200-300 kB at 1080p) rather than a flat test card.
std::vector<std::vector<uint8_t>> frames(uint32_t w, uint32_t h, bool busy = false)
{
    std::vector<std::vector<uint8_t>> out;
    uint32_t seed = 12345;
    for (uint32_t i = 0; i < 8; ++i) {
        auto rgb = testPattern(w, h, i * 7);
        if (busy) {
            for (size_t p = 0; p < rgb.size(); p += 3) {
                seed = seed * 1103515245u + 12345u;
                if ((seed >> 16) % 300 == 0) {
                    const uint8_t v = static_cast<uint8_t>(seed >> 24);
                    rgb[p] = rgb[p + 1] = rgb[p + 2] = v;
                }
            }
        }
        out.push_back(encodeJpeg(rgb, w, h, 85, true));
    }
    return out;
}

void BM_MjpegDecode(benchmark::State& state)
{
    const uint32_t w = static_cast<uint32_t>(state.range(0)), h = static_cast<uint32_t>(state.range(1));
    const auto jpegs = frames(w, h, state.range(2) != 0);
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    MjpegDecoder decoder;
    decoder.reserve(jpegs[0].size() * 2);
    size_t i = 0;
    for (int warm = 0; warm < 3; ++warm)
        decoder.decode(jpegs[0].data(), jpegs[0].size(), w, h, rgb.data(), rgb.size());
    const uint64_t before = gAllocations.load();
    for (auto _ : state) {
        const auto& j = jpegs[i++ % jpegs.size()];
        if (decoder.decode(j.data(), j.size(), w, h, rgb.data(), rgb.size()) != CaptureStatus::Ok)
            state.SkipWithError("decode failed");
    }
    state.counters["fps_per_core"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["jpeg_kB"] = static_cast<double>(jpegs[0].size()) / 1024.0;
    state.counters["allocs_per_frame"] =
        static_cast<double>(gAllocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MjpegDecode)
    ->ArgNames({"w", "h", "busy"})
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->Args({1280, 720, 0})
    ->Args({1280, 720, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with the Huffman tables left out, as many cards send them.
void BM_MjpegDecodeNoHuffmanTables(benchmark::State& state)
{
    const uint32_t w = static_cast<uint32_t>(state.range(0)), h = static_cast<uint32_t>(state.range(1));
    const auto jpeg = stripHuffmanTables(encodeJpeg(testPattern(w, h, 1), w, h, 85, true));
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    MjpegDecoder decoder;
    decoder.reserve(jpeg.size());
    const uint64_t before = gAllocations.load();
    for (auto _ : state)
        decoder.decode(jpeg.data(), jpeg.size(), w, h, rgb.data(), rgb.size());
    state.counters["fps_per_core"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["allocs_per_frame"] =
        static_cast<double>(gAllocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MjpegDecodeNoHuffmanTables)->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

// Device buffer to decoded picture through the capture layer: the scripted device fills a
// queued buffer, the capture thread moves it into the newest-frame slot, the consumer
// wakes and decodes. Latency = from the fill to the decoded picture.
void BM_CapturePath(benchmark::State& state)
{
    const uint32_t w = static_cast<uint32_t>(state.range(0)), h = static_cast<uint32_t>(state.range(1));
    const auto jpegs = frames(w, h, true);
    auto io = std::make_shared<FakeV4l2Io>();
    FakeV4l2Node node;
    node.path = "/dev/video0";
    node.bufferLength = 4u << 20;
    node.formats = {{kFourccMjpeg, {{w, h, {{1, 60}}, false}}}};
    io->addNode(node);
    V4l2Capture cap(io);
    const int stream = cap.openStream(0, 0);
    if (stream <= 0) {
        state.SkipWithError("stream did not open");
        return;
    }
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    std::vector<double> latencyMs;
    latencyMs.reserve(100000);
    auto deliver = [&](const std::vector<uint8_t>& j) {
        tDevice = true;
        while (!io->deliver(node.path, j))
            std::this_thread::yield();
        tDevice = false;
    };
    for (int warm = 0; warm < 8; ++warm) {
        deliver(jpegs[0]);
        cap.waitForFrame(stream, 5000);
        cap.captureFrame(stream, rgb.data(), rgb.size());
    }
    const uint64_t before = gAllocations.load(), deviceBefore = gDeviceAllocations.load();
    size_t i = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        deliver(jpegs[i++ % jpegs.size()]);
        if (!cap.waitForFrame(stream, 5000) || cap.captureFrame(stream, rgb.data(), rgb.size()) != CaptureStatus::Ok) {
            state.SkipWithError("frame lost");
            break;
        }
        latencyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    const uint64_t all = gAllocations.load() - before, device = gDeviceAllocations.load() - deviceBefore;
    cap.closeStream(stream);
    std::sort(latencyMs.begin(), latencyMs.end());
    if (!latencyMs.empty()) {
        state.counters["latency_p50_ms"] = latencyMs[latencyMs.size() / 2];
        state.counters["latency_p99_ms"] = latencyMs[std::min(latencyMs.size() - 1, latencyMs.size() * 99 / 100)];
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // Everything but the scripted device's own bookkeeping: the capture thread, the slot
    // hand-over and the decode (TurboJPEG's per-picture working memory included).
    state.counters["allocs_per_frame"] = static_cast<double>(all - device) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CapturePath)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond)->UseRealTime();

// The card's sound through the bridge, end to end: the benchmark plays 5-ms clicks into
// the feed behind the probe card's source and listens on the default sink's monitor; the
// time from handing a click to the server until it is heard is the latency. It includes
// the probe's own buffers (its 10-ms playback and 5-ms recording fragments), so it is an
// upper bound. Also reported: the latency PulseAudio itself states for the bridge's
// record and playback streams.
void BM_AudioPathLatency(benchmark::State& state)
{
    PulseServer pulse;
    if (!pulse.start()) {
        state.SkipWithError(("no PulseAudio daemon: " + pulse.error()).c_str());
        return;
    }
    ::setenv("PULSE_SERVER", pulse.server().c_str(), 1);
    AudioBridge bridge(nullptr);
    if (!bridge.start(PulseServer::kProbeSerial)) {
        state.SkipWithError("the bridge did not start");
        return;
    }
    constexpr uint32_t kRate = 48000;
    constexpr size_t kChunkFrames = kRate / 200;  // 5 ms
    pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 2};
    const uint32_t none = static_cast<uint32_t>(-1);
    pa_buffer_attr playAttr{none, static_cast<uint32_t>(kChunkFrames * 4 * 2), none, none, none};
    pa_buffer_attr recAttr{none, none, none, none, static_cast<uint32_t>(kChunkFrames * 4)};
    int err = 0;
    pa_simple* feed = pa_simple_new(pulse.server().c_str(), "qx-bench", PA_STREAM_PLAYBACK, PulseServer::kProbeFeed,
                                    "clicks", &spec, nullptr, &playAttr, &err);
    pa_simple* ear = pa_simple_new(pulse.server().c_str(), "qx-bench", PA_STREAM_RECORD, "qxsink.monitor", "ear", &spec,
                                   nullptr, &recAttr, &err);
    if (!feed || !ear) {
        state.SkipWithError("probe streams did not open");
        if (feed)
            pa_simple_free(feed);
        if (ear)
            pa_simple_free(ear);
        return;
    }
    std::atomic<bool> stop{false};
    std::atomic<int64_t> heardNs{0};
    std::thread listener([&] {
        std::vector<int16_t> block(kChunkFrames * 2);
        bool inClick = false;
        while (!stop) {
            if (pa_simple_read(ear, block.data(), block.size() * 2, nullptr) < 0)
                return;
            bool loud = false;
            for (int16_t v : block)
                loud = loud || v > 12000 || v < -12000;
            if (loud && !inClick)
                heardNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
            inClick = loud;
        }
    });
    const std::vector<int16_t> silence(kChunkFrames * 2, 0);
    std::vector<int16_t> click(kChunkFrames * 2);
    for (size_t i = 0; i < click.size(); ++i)
        click[i] = (i / 8) % 2 ? 24000 : -24000;
    auto play = [&](const std::vector<int16_t>& b) { pa_simple_write(feed, b.data(), b.size() * 2, nullptr); };
    for (int i = 0; i < 100; ++i)  // 0.5 s to settle
        play(silence);
    std::vector<double> latencyMs, statedMs, recordMs, playbackMs;
    for (auto _ : state) {
        for (int i = 0; i < 40; ++i)
            play(silence);
        heardNs = 0;
        const auto t0 = Clock::now();
        play(click);
        for (int i = 0; i < 200 && heardNs == 0; ++i)
            play(silence);
        if (heardNs == 0)
            continue;
        latencyMs.push_back(static_cast<double>(heardNs - std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                              t0.time_since_epoch()).count())
                            / 1e6);
        const auto s = bridge.stats();
        if (s.recordLatencyUs >= 0 && s.playbackLatencyUs >= 0) {
            statedMs.push_back(static_cast<double>(s.recordLatencyUs + s.playbackLatencyUs) / 1000.0);
            recordMs.push_back(static_cast<double>(s.recordLatencyUs) / 1000.0);
            playbackMs.push_back(static_cast<double>(s.playbackLatencyUs) / 1000.0);
        }
    }
    stop = true;
    for (int i = 0; i < 20; ++i)
        play(silence);  // the listener's last read returns
    listener.join();
    pa_simple_free(ear);
    pa_simple_free(feed);
    const auto stats = bridge.stats();
    bridge.stop();
    auto pct = [](std::vector<double> v, double p) {
        std::sort(v.begin(), v.end());
        return v.empty() ? -1.0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
    };
    state.counters["heard_ms_p50"] = pct(latencyMs, 0.5);
    state.counters["heard_ms_p99"] = pct(latencyMs, 0.99);
    state.counters["clicks_heard"] = static_cast<double>(latencyMs.size());
    state.counters["stated_ms_p50"] = pct(statedMs, 0.5);
    state.counters["stated_record_ms_p50"] = pct(recordMs, 0.5);
    state.counters["stated_playback_ms_p50"] = pct(playbackMs, 0.5);
    state.counters["dropped_bytes"] = static_cast<double>(stats.dropped);
}
BENCHMARK(BM_AudioPathLatency)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK_MAIN();
