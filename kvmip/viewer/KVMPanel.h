#pragma once
// The OpenGL canvas of a KVM viewer: finds the capture card among the local capture
// devices, offers its Motion-JPEG formats, runs the stream and a render thread that hands
// each new frame to the GUI thread for drawing as one texture, restarts the stream in
// another format on request and writes screenshots. Keyboard and mouse over the video go
// to the viewer's EmulatorInput through a PanelInput.
//
// Every OpenGL call runs on the GUI thread; the render thread only waits for frames,
// decodes them into the frame buffer and asks for a repaint.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <wx/frame.h>
#include <wx/glcanvas.h>

#include "core/RequestPayloads.h"
#include "kvmip/media/CaptureBackend.h"
#include "kvmip/media/VideoFormats.h"

class Application;
class EmulatorInput;

// Makes a capture context (a snapshot of the capture devices); null when none can be made.
using CaptureContextFactory = std::function<std::unique_ptr<CaptureBackend>()>;
// The kernel's V4L2 devices.
CaptureContextFactory systemCaptureContextFactory();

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

private:
    Application& app;
    wxFrame* viewerFrame;
    int vhciPort;
    OsDeviceBoundEventPayload videoDevice;
    std::vector<VideoFormatEntry>& formats;
    EmulatorInput& input;
    CaptureContextFactory captureFactory;
    uint64_t activeFormatKey = 0;
};
