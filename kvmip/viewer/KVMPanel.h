#pragma once
// The OpenGL canvas of a KVM viewer: finds the capture card among the local capture
// devices, offers its Motion-JPEG formats, runs the stream and a render thread that hands
// each new frame to the GUI thread for drawing as one texture, restarts the stream in
// another format on request and writes screenshots. Keyboard and mouse over the video go
// to the viewer's EmulatorInput through a PanelInput.
//
// Every OpenGL call runs on the GUI thread, and only once the canvas is on screen with a
// context that can be made current; the render thread only waits for frames, decodes them
// into the back buffer and asks for a redraw. A canvas of at most half, a quarter or an
// eighth of the frame in both directions gets frames decoded at that size (far cheaper).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <wx/frame.h>
#include <wx/glcanvas.h>

#include "core/RequestPayloads.h"
#include "kvmip/input/PanelInput.h"
#include "kvmip/media/CaptureBackend.h"
#include "kvmip/media/VideoFormats.h"
#include "kvmip/viewer/FrameReadySignal.h"

class Application;
class EmulatorInput;
class wxThreadEvent;

// Makes a capture context (a snapshot of the capture devices); null when none can be made.
using CaptureContextFactory = std::function<std::unique_ptr<CaptureBackend>()>;
// The kernel's V4L2 devices.
CaptureContextFactory systemCaptureContextFactory();

// Streams are closed and their contexts released on threads of their own, so a closing
// viewer never waits for a device. Waits until every such close has finished; false when
// some are still running after the time-out (the program calls it before it exits).
bool waitForCaptureCloses(std::chrono::milliseconds timeout);

// The configuration key of a capture card's saved "rate,index" (its connection name and
// serial escaped like every key part that comes from a server).
wxString videoFormatSettingKey(const OsDeviceBoundEventPayload& card);

class KVMPanel : public wxGLCanvas {
public:
    // viewerFrame is the frame the panel sits in (sized for the video when a stream starts);
    // formats is the viewer's list, filled here; input outlives the panel.
    KVMPanel(wxFrame* viewerFrame, Application& application, int vhciPort, const OsDeviceBoundEventPayload& videoDevice,
             std::vector<VideoFormatEntry>& formats, EmulatorInput& input,
             CaptureContextFactory captureFactory = systemCaptureContextFactory());
    ~KVMPanel() override;

    void startStream();
    // Ends the render thread and the stream (the close runs detached); safe to call twice.
    void stopRenderThread();
    uint64_t getActiveFormatKey() const { return activeFormatKey; }
    // True while a stream is open and the render thread runs.
    bool isStreaming() const;
    // The pointer is over the panel when the viewer opens: input starts at once.
    void activateInput();
    // Keyboard and mouse go to the target (between pointer entry and exit or release).
    bool isInputActive() const { return panelInput.isInputActive(); }

    // What the panel shows instead of video when something went wrong (empty while the
    // video runs); the viewer may also show it. Called on the GUI thread on every change.
    const wxString& getStatusText() const { return statusText; }
    void setStatusCallback(std::function<void(const wxString&)> callback) { statusCallback = std::move(callback); }

    // Counters for the tests and the benchmark (any thread).
    struct Counters {
        uint64_t decoded = 0;    // frames decoded into the frame buffer
        uint64_t displayed = 0;  // decoded frames uploaded and drawn
        uint64_t failed = 0;     // captures that brought no picture (corrupt, wrong size)
        uint64_t uploadsFull = 0;  // texture storage (re)allocations
    };
    Counters getCounters() const;
    // Called on the GUI thread after each drawn video frame (the benchmark's latency probe).
    void setFrameDrawnHook(std::function<void()> hook) { frameDrawnHook = std::move(hook); }
    bool isGlReady() const { return glReady; }
    // The size of the picture in the video texture (GUI thread): the frame's, or a half, a
    // quarter or an eighth of it when the canvas is that small.
    wxSize getVideoTextureSize() const
    {
        return wxSize(static_cast<int>(textureWidth), static_cast<int>(textureHeight));
    }

private:
    enum class Status { None, NoCaptureContext, NoDevice, NoFormats, OpenFailed, FormatUnreadable, BadFrame, DeviceGone };

    bool initializeCapture();
    void loadActiveFormat();
    void renderTimerThreadRoutine();
    void drawCurrent(bool swap);
    bool makeGlCurrent();
    void setUpGl();
    void drawStatusText();
    void updateClientSize();
    void setStatus(Status status, const wxString& detail = wxString());
    void reportFromRenderThread(Status status, const wxString& detail);
    void fitViewerFrame();
    void bindHandlers();

    void handlePaint(wxPaintEvent& event);
    void handleSize(wxSizeEvent& event);
    void handleSetResolution(wxThreadEvent& event);
    void handleTakeScreenshot(wxThreadEvent& event);
    void handleMouse(wxMouseEvent& event);
    void handleWheel(wxMouseEvent& event);
    void handleEnter(wxMouseEvent& event);
    void handleLeave(wxMouseEvent& event);
    void handleKeyDown(wxKeyEvent& event);
    void handleKeyUp(wxKeyEvent& event);
    void handleKillFocus(wxFocusEvent& event);
    bool isOurs(uint16_t connectionId, uint32_t address) const;

    Application& app;
    wxFrame* viewerFrame;
    int vhciPort;
    OsDeviceBoundEventPayload videoDevice;
    std::vector<VideoFormatEntry>& formats;
    EmulatorInput& input;
    CaptureContextFactory captureFactory;
    uint64_t activeFormatKey = 0;
    PanelInput panelInput;

    std::unique_ptr<wxGLContext> glContext;
    bool glContextUsable = false;
    bool glReady = false;  // state set up on a current context
    unsigned textureId = 0;
    uint32_t textureWidth = 0, textureHeight = 0;  // storage allocated for this size
    bool haveTexture = false;                       // the texture holds a frame
    unsigned statusTextureId = 0;
    wxString statusTextureText;
    int statusTextureWidth = 0, statusTextureHeight = 0;

    std::unique_ptr<CaptureBackend> captureContext;
    int deviceIndex = -1;
    int streamId = -1;
    bool bound = false;

    uint32_t frameIntervalMs = 0;
    uint32_t frameWidth = 0, frameHeight = 0;
    int clientWidthPx = 0, clientHeightPx = 0;
    // The canvas size in physical pixels as the GUI thread last saw it (width in the high
    // half), for the render thread's choice of decode scale.
    std::atomic<uint64_t> canvasSizePx{0};

    // The render thread decodes into backBuffer without the lock and swaps it with
    // frontBuffer under drawMutex; the GUI thread uploads frontBuffer under drawMutex.
    std::vector<uint8_t> frontBuffer, backBuffer;
    bool frontFresh = false;  // frontBuffer holds a frame not yet uploaded
    uint32_t frontWidth = 0, frontHeight = 0;  // the picture in frontBuffer (the frame's size or scaled down)
    std::thread renderThread;
    std::atomic<bool> renderStop{false};
    bool frameDrawn = false;
    std::mutex drawMutex;
    std::condition_variable drawCondition;
    // The render thread's "a frame waits" to the GUI thread: no allocation per frame, and
    // gone (with its watch) before the panel is.
    std::unique_ptr<FrameReadySignal> frameReady;

    Status status = Status::None;
    wxString statusText;
    std::function<void(const wxString&)> statusCallback;
    std::function<void()> frameDrawnHook;

    std::atomic<uint64_t> decodedCount{0}, displayedCount{0}, failedCount{0}, fullUploadCount{0};
};
