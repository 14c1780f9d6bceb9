// KVM video panel benchmark (not run by ctest; needs an X display with GL, e.g.
//   tests/gui/run_under_xvfb.sh build/tests/qx-kvm-render-bench):
//  1. Motion-JPEG decode + texture upload per frame at 1920x1080 and 1280x720, on the
//     calling thread (frames per second on one core), as the panel does it (four bytes a
//     pixel) and with three-byte pixels for comparison, and decoded at half size (the
//     picture for a canvas of at most half the frame, which the viewer opens with when the
//     frame is wider than four fifths of the display);
//  2. the real panel fed by a scripted capture card at 60 fps, on the canvas the viewer
//     opens with and on one of the frame's full size: capture-to-paint latency
//     (from the frame's arrival at the device to the end of its drawing; median and p99),
//     frames shown per second, decodes per displayed frame, and heap allocations per shown
//     frame in the steady state (the whole process, the render thread and the GUI thread).
// "upload" or "panel" as the argument runs only that part. QX_BENCH_ALLOC_SITES=1 prints
// the call stacks of the first 200 allocations of the panel's threads in each measured time
// (to stderr), to find what allocates per frame.
#include <GL/gl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <execinfo.h>
#include <thread>
#include <vector>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/glcanvas.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/timer.h>

#include "core/CaptureDeviceId.h"
#include "kvmip/input/EmulatorInput.h"
#include "kvmip/media/MjpegDecoder.h"
#include "kvmip/media/V4l2Capture.h"
#include "kvmip/viewer/KVMPanel.h"
#include "tests/bench/AllocationCounter.h"
#include "tests/support/MemorySettingsApplication.h"
#include "tests/support/media/FakeV4l2Io.h"
#include "tests/support/media/TestJpeg.h"

namespace {
std::atomic<uint64_t> gRenderAllocations{0};
std::atomic<uint64_t> gGuiAllocations{0};
thread_local bool tRender = false;
thread_local bool tGui = false;
// QX_BENCH_ALLOC_SITES=1: the call stacks of the first allocations of each panel thread in
// the measured time go to stderr, to find what allocates per frame.
std::atomic<int> gSitesLeft{0};
thread_local bool tInSite = false;

void printSite(const char* thread)
{
    if (tInSite || gSitesLeft.fetch_sub(1, std::memory_order_relaxed) <= 0)
        return;
    tInSite = true;  // backtrace may allocate the first time
    void* frames[40];
    const int n = backtrace(frames, 40);
    std::fprintf(stderr, "ALLOC %s\n", thread);
    std::fflush(stderr);
    backtrace_symbols_fd(frames, n, 2);
    tInSite = false;
}
}  // namespace

void countAllocation()
{
    if (tRender) {
        gRenderAllocations.fetch_add(1, std::memory_order_relaxed);
        printSite("render");
    }
    if (tGui) {
        gGuiAllocations.fetch_add(1, std::memory_order_relaxed);
        printSite("gui");
    }
}

namespace {
using Clock = std::chrono::steady_clock;

// A picture as busy as a desktop full of text: the colour bars with fine noise over them,
// which costs the decoder far more than flat bars.
std::vector<uint8_t> busyPicture(uint32_t w, uint32_t h)
{
    auto rgb = testPattern(w, h, 1);
    uint32_t seed = 12345;
    for (size_t i = 0; i < rgb.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        const int v = int(rgb[i]) + int((seed >> 16) % 48) - 24;
        rgb[i] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
    return rgb;
}

void pump(std::chrono::milliseconds time)
{
    wxGUIEventLoop loop;
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { loop.Exit(); });
    timer.StartOnce(static_cast<int>(time.count()));
    loop.Run();
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

void decodeAndUpload(uint32_t w, uint32_t h, PixelLayout layout, bool busy, DecodeScale scale = DecodeScale::Full)
{
    auto* frame = new wxFrame(nullptr, wxID_ANY, "upload", wxPoint(0, 0), wxSize(640, 360));
    auto* canvas = new wxGLCanvas(frame, wxID_ANY, static_cast<const int*>(nullptr));
    frame->Show();
    pump(std::chrono::milliseconds(300));
    wxGLContext context(canvas);
    if (!context.IsOK() || !canvas->SetCurrent(context)) {
        std::printf("no GL context\n");
        frame->Destroy();
        return;
    }
    static bool named = false;
    if (const GLubyte* renderer = glGetString(GL_RENDERER); renderer && !named) {
        std::printf("  GL renderer: %s\n", reinterpret_cast<const char*>(renderer));
        named = true;
    }
    const auto jpeg = encodeJpeg(busy ? busyPicture(w, h) : testPattern(w, h, 3), w, h, 85, true);
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * bytesPerPixel(layout));
    const uint32_t tw = scaledDimension(w, scale), th = scaledDimension(h, scale);
    const GLenum internal = layout == PixelLayout::Rgbx32 ? GL_RGBA8 : GL_RGB;
    const GLenum format = layout == PixelLayout::Rgbx32 ? GL_RGBA : GL_RGB;
    MjpegDecoder decoder;
    decoder.reserve(jpeg.size());
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GLint(internal), GLsizei(tw), GLsizei(th), 0, format, GL_UNSIGNED_BYTE, rgb.data());
    glFinish();
    uint64_t decodeAllocs = 0;
    auto once = [&](double& decodeMs, double& uploadMs) {
        const uint64_t a0 = gAllocations.load();
        const auto t0 = Clock::now();
        if (decoder.decode(jpeg.data(), jpeg.size(), w, h, rgb.data(), rgb.size(), layout, scale) != CaptureStatus::Ok)
            std::printf("decode failed\n");
        const auto t1 = Clock::now();
        decodeAllocs += gAllocations.load() - a0;
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(tw), GLsizei(th), format, GL_UNSIGNED_BYTE, rgb.data());
        glFinish();
        const auto t2 = Clock::now();
        decodeMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
        uploadMs += std::chrono::duration<double, std::milli>(t2 - t1).count();
    };
    double d = 0, u = 0;
    for (int i = 0; i < 10; ++i)
        once(d, u);
    d = u = 0;
    decodeAllocs = 0;
    constexpr int kFrames = 200;
    const uint64_t allocs = gAllocations.load();
    for (int i = 0; i < kFrames; ++i)
        once(d, u);
    const double perFrameAllocs = double(gAllocations.load() - allocs) / kFrames;
    std::printf("%ux%u %s %s at 1/%u  JPEG %zu KB  decode %.2f ms (%.0f fps)  upload %.2f ms (%.0f fps)  decode+upload %.2f ms "
                "(%.0f fps)  allocs/frame %.2f (decode %.2f)\n",
                w, h, busy ? "busy" : "bars", layout == PixelLayout::Rgbx32 ? "RGBX" : "RGB ", static_cast<unsigned>(scale),
                jpeg.size() / 1024, d / kFrames, 1000.0 * kFrames / d, u / kFrames, 1000.0 * kFrames / u,
                (d + u) / kFrames, 1000.0 * kFrames / (d + u), perFrameAllocs, double(decodeAllocs) / kFrames);
    glDeleteTextures(1, &texture);
    frame->Destroy();
    pump(std::chrono::milliseconds(100));
}

// The capture context of the real layer, noting when the frame it decodes arrived.
class TimedCapture : public V4l2Capture {
public:
    TimedCapture(std::shared_ptr<V4l2Io> io, std::atomic<int64_t>& arrived, int64_t& captured)
        : V4l2Capture(std::move(io)), arrived(arrived), captured(captured)
    {
    }
    CaptureStatus captureScaledFrameRgbx(int stream, DecodeScale scale, uint8_t* buffer, size_t size) override
    {
        tRender = true;
        // The frame taken is at least as new as this: a conservative latency.
        captured = arrived.load();
        return V4l2Capture::captureScaledFrameRgbx(stream, scale, buffer, size);
    }

private:
    std::atomic<int64_t>& arrived;
    int64_t& captured;
};

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// fullCanvas: the canvas is made as large as the frame, so every frame is decoded whole;
// otherwise it keeps the size the viewer opens with.
void panelAt60(uint32_t w, uint32_t h, bool busy, bool fullCanvas)
{
    const std::string path = "/dev/video0";
    auto io = std::make_shared<FakeV4l2Io>();
    FakeV4l2Node node;
    node.path = path;
    node.bufferLength = 4u << 20;
    node.formats = {{kFourccMjpeg, {{w, h, {{1, 60}}, false}}}};
    io->addNode(node);
    OsDeviceBoundEventPayload card;
    card.connectionId = 1;
    card.address = 0x10002;
    card.deviceSerial = "BENCH";
    card.connectionName = "bench";
    card.osDevice = wxString::FromUTF8(captureDeviceId(path, node.card, node.busInfo));

    MemorySettingsApplication settings;
    settings.set("/KVM/Video_ActiveFormatBySerial.bench.BENCH", "60,0");
    EmulatorInput input(settings, OsDeviceBoundEventPayload());
    std::vector<VideoFormatEntry> formats;
    std::atomic<int64_t> arrived{0};
    int64_t captured = 0;
    std::vector<double> latencies;
    latencies.reserve(4096);
    bool measuring = false;

    auto* frame = new wxFrame(nullptr, wxID_ANY, "panel", wxPoint(0, 0), wxSize(640, 360));
    auto* panel = new KVMPanel(frame, settings, 1, card, formats, input, [&]() -> std::unique_ptr<CaptureBackend> {
        return std::make_unique<TimedCapture>(io, arrived, captured);
    });
    panel->setFrameDrawnHook([&] {
        if (measuring)
            latencies.push_back(double(nowNs() - captured) / 1e6);
    });
    frame->Show();
    if (fullCanvas)
        frame->SetClientSize(static_cast<int>(w), static_cast<int>(h));

    const auto jpeg = encodeJpeg(busy ? busyPicture(w, h) : testPattern(w, h, 1), w, h, 85, true);
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        auto next = Clock::now();
        while (feeding) {
            next += std::chrono::microseconds(16667);
            std::this_thread::sleep_until(next);
            const int64_t t = nowNs();
            if (io->deliver(path, jpeg))
                arrived = t;
        }
    });
    pump(std::chrono::milliseconds(1500));  // warm up: GL set-up, first texture
    const auto before = panel->getCounters();
    const uint64_t allocs = gAllocations.load(), renderAllocs = gRenderAllocations.load();
    const uint64_t guiAllocs = gGuiAllocations.load();
    measuring = true;
    if (const char* sites = std::getenv("QX_BENCH_ALLOC_SITES"); sites && std::strcmp(sites, "1") == 0)
        gSitesLeft = 200;
    const auto t0 = Clock::now();
    pump(std::chrono::milliseconds(5000));
    measuring = false;
    gSitesLeft = 0;
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto after = panel->getCounters();
    const uint64_t allAllocs = gAllocations.load() - allocs, renderOnly = gRenderAllocations.load() - renderAllocs;
    const uint64_t guiOnly = gGuiAllocations.load() - guiAllocs;
    feeding = false;
    feeder.join();
    const double shown = double(after.displayed - before.displayed);
    const wxSize canvas = panel->GetClientSize(), texture = panel->getVideoTextureSize();
    std::printf("%ux%u %s (JPEG %zu KB) at 60 fps on %dx%d (texture %dx%d)  shown %.1f fps  decodes/shown %.3f  latency median %.1f ms "
                "p99 %.1f ms  allocs/frame: process %.1f, render thread %.2f, GUI thread %.2f  texture allocations "
                "%llu\n",
                w, h, busy ? "busy" : "bars", jpeg.size() / 1024, canvas.x, canvas.y, texture.x, texture.y, shown / seconds, double(after.decoded - before.decoded) / shown, percentile(latencies, 0.5),
                percentile(latencies, 0.99), double(allAllocs) / shown, double(renderOnly) / shown, double(guiOnly) / shown,
                static_cast<unsigned long long>(after.uploadsFull));
    frame->Destroy();
    pump(std::chrono::milliseconds(100));
    waitForCaptureCloses(std::chrono::seconds(5));
}
}

int main(int argc, char** argv)
{
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "needs an X display (run under tests/gui/run_under_xvfb.sh)\n");
        return 77;
    }
    // "upload" or "panel" runs only that part.
    const std::string part = argc > 1 ? argv[1] : "";
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "the toolkit could not open the display\n");
        return 1;
    }
    delete wxLog::SetActiveTarget(new wxLogStderr);
    {
        wxEventLoop loop;
        wxEventLoopActivator activate(&loop);
        if (part != "panel")
            std::printf("decode + upload on this thread\n");
        for (bool busy : {false, true}) {
            if (part == "panel")
                break;
            for (PixelLayout layout : {PixelLayout::Rgbx32, PixelLayout::Rgb24}) {
                decodeAndUpload(1920, 1080, layout, busy);
                decodeAndUpload(1280, 720, layout, busy);
            }
            decodeAndUpload(1920, 1080, PixelLayout::Rgbx32, busy, DecodeScale::Half);
            decodeAndUpload(1280, 720, PixelLayout::Rgbx32, busy, DecodeScale::Half);
            decodeAndUpload(1920, 1080, PixelLayout::Rgbx32, busy, DecodeScale::Quarter);
        }
        if (part != "upload")
            std::printf("the panel, capture to paint\n");
        tGui = true;
        for (bool fullCanvas : {false, true}) {
            if (part == "upload")
                break;
            for (bool busy : {false, true}) {
                panelAt60(1920, 1080, busy, fullCanvas);
                panelAt60(1280, 720, busy, fullCanvas);
            }
        }
    }
    wxEntryCleanup();
    return 0;
}
