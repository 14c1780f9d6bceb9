#include "kvmip/viewer/KVMPanel.h"

#include "kvmip/media/V4l2Capture.h"

CaptureContextFactory systemCaptureContextFactory()
{
    return [] { return std::unique_ptr<CaptureBackend>(new V4l2Capture()); };
}

KVMPanel::KVMPanel(wxFrame* viewerFrame, Application& application, int vhciPort,
                   const OsDeviceBoundEventPayload& videoDevice, std::vector<VideoFormatEntry>& formats,
                   EmulatorInput& input, CaptureContextFactory captureFactory)
    : wxGLCanvas(viewerFrame, wxID_ANY, static_cast<const int*>(nullptr), wxDefaultPosition, wxDefaultSize, wxFULL_REPAINT_ON_RESIZE,
                 "GLCanvas"),
      app(application), viewerFrame(viewerFrame), vhciPort(vhciPort), videoDevice(videoDevice), formats(formats),
      input(input), captureFactory(std::move(captureFactory))
{
}

KVMPanel::~KVMPanel()
{
    stopRenderThread();
}

void KVMPanel::startStream() {}

void KVMPanel::stopRenderThread() {}

bool KVMPanel::isStreaming() const
{
    return false;
}

void KVMPanel::activateInput() {}
