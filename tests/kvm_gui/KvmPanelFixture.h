#pragma once
// A video panel in a plain frame, fed by a scripted V4L2 capture card through the real
// capture layer and decoder.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/image.h>

#include "core/CaptureDeviceId.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "kvmip/input/EmulatorInput.h"
#include "kvmip/link/KVMPayloads.h"
#include "kvmip/media/V4l2Capture.h"
#include "kvmip/viewer/KVMPanel.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MemorySettingsApplication.h"
#include "tests/support/media/FakeV4l2Io.h"
#include "tests/support/media/TestJpeg.h"

namespace kvmpanel {

inline constexpr const char* kCardPath = "/dev/video4";
inline constexpr const char* kCardName = "QX Capture";
inline constexpr const char* kCardBus = "usb-vhci_hcd.0-3";
inline constexpr uint16_t kCardConn = 7;
inline constexpr uint32_t kCardAddr = 0x20003;
inline constexpr const char* kSavedKey = "/KVM/Video_ActiveFormatBySerial.server-7.CARD0000000001";
inline constexpr uint32_t kYuyv = fourccCode('Y', 'U', 'Y', 'V');

inline OsDeviceBoundEventPayload cardRecord()
{
    OsDeviceBoundEventPayload p;
    p.connectionId = kCardConn;
    p.address = kCardAddr;
    p.deviceSerial = "CARD0000000001";
    p.connectionName = "server-7";
    p.osDevice = wxString::FromUTF8(captureDeviceId(kCardPath, kCardName, kCardBus));
    return p;
}

// A card node with the given formats (one size and one rate each), listed by pixel format
// in the order each first appears, then in the given order: the device's format indices.
struct Fmt {
    uint32_t fourcc;
    uint32_t width, height, fps;
};
inline FakeV4l2Node cardNode(const std::vector<Fmt>& list, const std::string& path = kCardPath)
{
    FakeV4l2Node n;
    n.path = path;
    n.card = kCardName;
    n.busInfo = kCardBus;
    n.bufferLength = 4u << 20;
    for (const Fmt& f : list) {
        auto it = std::find_if(n.formats.begin(), n.formats.end(),
                               [&](const FakeV4l2Node::Format& g) { return g.fourcc == f.fourcc; });
        if (it == n.formats.end()) {
            n.formats.push_back(FakeV4l2Node::Format{f.fourcc, {}});
            it = n.formats.end() - 1;
        }
        it->sizes.push_back({f.width, f.height, {{1, f.fps}}, false});
    }
    return n;
}

inline std::vector<uint8_t> jpegFrame(uint32_t w, uint32_t h, uint32_t n = 0)
{
    return encodeJpeg(testPattern(w, h, n), w, h, 95, false);
}

// The pixels of a PNG file as RGB24 (empty when it cannot be read).
inline std::vector<uint8_t> readPng(const wxString& path, int& w, int& h)
{
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
        wxImage::AddHandler(new wxPNGHandler);
    wxImage image;
    if (!image.LoadFile(path, wxBITMAP_TYPE_PNG))
        return {};
    w = image.GetWidth();
    h = image.GetHeight();
    return std::vector<uint8_t>(image.GetData(), image.GetData() + static_cast<size_t>(w) * h * 3);
}

inline wxString screenshotPath(const wxString& name)
{
    const char* dir = std::getenv("QX_SCREENSHOT_DIR");
    wxString base = dir ? wxString(dir) : wxString("/tmp");
    wxFileName::Mkdir(base, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
    return base + "/" + name + ".png";
}

struct Similarity {
    double mean = 255;
    int markerDiff = 255;  // at the centre of the pattern's marker square
};

// Compares a screenshot of the canvas with frame n of the pattern, scaled by nearest
// neighbour to the canvas as the panel draws it.
inline Similarity compareWithPattern(const std::vector<uint8_t>& shot, int cw, int ch, uint32_t fw, uint32_t fh, uint32_t n = 0)
{
    Similarity s;
    if (shot.size() != static_cast<size_t>(cw) * ch * 3 || cw == 0 || ch == 0)
        return s;
    const auto pattern = testPattern(fw, fh, n);
    double total = 0;
    for (int y = 0; y < ch; ++y) {
        const uint32_t sy = std::min<uint32_t>(fh - 1, static_cast<uint32_t>((y + 0.5) * fh / ch));
        for (int x = 0; x < cw; ++x) {
            const uint32_t sx = std::min<uint32_t>(fw - 1, static_cast<uint32_t>((x + 0.5) * fw / cw));
            for (int c = 0; c < 3; ++c)
                total += std::abs(int(shot[(static_cast<size_t>(y) * cw + x) * 3 + c]) -
                                  int(pattern[(static_cast<size_t>(sy) * fw + sx) * 3 + c]));
        }
    }
    s.mean = total / (static_cast<double>(cw) * ch * 3);
    // The marker of frame n: a square of side h/4 at x = 16n, y = h/4.
    const uint32_t side = fh / 4;
    const double mx = (16.0 * n + side / 2.0) * cw / fw, my = (side * 1.5) * ch / fh;
    const uint8_t* p = &shot[(static_cast<size_t>(my) * cw + static_cast<size_t>(mx)) * 3];
    s.markerDiff = std::max({std::abs(p[0] - 128), std::abs(p[1] - 64), std::abs(p[2] - 32)});
    return s;
}

class PanelFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        io = std::make_shared<FakeV4l2Io>();
        factory = [this]() -> std::unique_ptr<CaptureBackend> {
            ++contexts;
            return std::make_unique<V4l2Capture>(io);
        };
    }
    void TearDown() override
    {
        stopFeeding();
        closePanel();
        emulator.reset();
        settle();
        // Every stream closed and every context released, on the closers' threads.
        EXPECT_TRUE(waitForCaptureCloses(std::chrono::seconds(10)));
        EXPECT_EQ(io->openDescriptors(), 0);
        EXPECT_EQ(io->mappedBuffers(), 0);
        if (!scratch.empty())
            wxFileName::Rmdir(scratch, wxPATH_RMDIR_RECURSIVE);
    }

    // Builds the panel in a frame; shows it unless told not to.
    void open(bool show = true, const OsDeviceBoundEventPayload& emu = OsDeviceBoundEventPayload())
    {
        if (!emulator)
            emulator = std::make_unique<EmulatorInput>(*config, emu);
        frame = new wxFrame(nullptr, wxID_ANY, "KVM panel test", wxPoint(20, 20), wxSize(400, 300));
        panel = new KVMPanel(frame, *config, 5, cardRecord(), formats, *emulator, factory);
        if (show) {
            frame->Show();
            frame->Raise();
            ASSERT_TRUE(pumpUntil([&] { return panel->IsShownOnScreen() && panel->isGlReady(); }));
        }
    }
    void closePanel()
    {
        if (frame) {
            frame->Destroy();
            frame = nullptr;
            panel = nullptr;
            settle();
        }
    }

    // Hands frames to the card continuously (about every 5 ms), as a card would.
    void feed(std::vector<uint8_t> jpeg, const std::string& path = kCardPath)
    {
        stopFeeding();
        feeding = true;
        feeder = std::thread([this, jpeg = std::move(jpeg), path] {
            while (feeding) {
                io->deliver(path, jpeg);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    void stopFeeding()
    {
        feeding = false;
        if (feeder.joinable())
            feeder.join();
    }

    bool waitDisplayed(uint64_t n)
    {
        return pumpUntil([&] { return panel->getCounters().displayed >= n; });
    }

    // Takes a screenshot through the panel's own event into a file of this run's own, reads
    // it back and keeps a copy among the screenshots.
    std::vector<uint8_t> shoot(const wxString& name, int& w, int& h)
    {
        const wxString path = privateDir() + "/" + name + ".png";
        if (wxFileExists(path))
            wxRemoveFile(path);
        postEvent(EVT_KVM_TAKE_SCREENSHOT, KVMIPTakeScreenshotEventPayload(kCardConn, kCardAddr, path));
        pumpUntil([&] { return wxFileExists(path); });
        auto pixels = readPng(path, w, h);
        if (!pixels.empty())
            wxCopyFile(path, screenshotPath(name));
        return pixels;
    }
    wxString privateDir()
    {
        if (scratch.empty()) {
            char pattern[] = "/tmp/qx-kvm-panel-XXXXXX";
            if (const char* made = mkdtemp(pattern))
                scratch = made;
        }
        return scratch;
    }

    MemorySettingsApplication settings;
    // The configuration the panel reads: the in-memory one, unless a test wants a file.
    Application* config = &settings;
    std::shared_ptr<FakeV4l2Io> io;
    std::atomic<int> contexts{0};
    CaptureContextFactory factory;
    std::vector<VideoFormatEntry> formats;
    std::unique_ptr<EmulatorInput> emulator;
    wxFrame* frame = nullptr;
    KVMPanel* panel = nullptr;
    std::atomic<bool> feeding{false};
    std::thread feeder;
    wxString scratch;
};

}
