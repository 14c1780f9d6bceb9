#include "kvmip/viewer/KVMPanel.h"

#include <GL/gl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <wx/app.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/display.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/settings.h>

#include "core/Application.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/ServerKeys.h"
#include "kvmip/input/EmulatorInput.h"
#include "kvmip/link/KVMPayloads.h"
#include "kvmip/media/V4l2Capture.h"

namespace {
constexpr const char* kActiveFormatKey = "/KVM/Video_ActiveFormatBySerial.%s.%s";
// How long the render thread waits for a frame or a paint before it looks at its stop flag.
constexpr std::chrono::milliseconds kStopCheck{100};
// Frames are decoded as R, G, B, X: whole-word pixels go to the texture as they are, where
// three-byte pixels would be converted on every upload (four times slower at 1080p).
constexpr size_t kBytesPerPixel = 4;

// The smallest picture the decoder can give that still has at least one pixel for each of
// the canvas's in both directions, so drawing only ever shrinks it (a canvas of no size yet
// gets the whole frame).
DecodeScale decodeScaleFor(uint32_t frameWidth, uint32_t frameHeight, uint64_t canvas)
{
    const uint64_t cw = canvas >> 32, ch = canvas & 0xFFFFFFFFu;
    if (cw == 0 || ch == 0)
        return DecodeScale::Full;
    for (DecodeScale scale : {DecodeScale::Eighth, DecodeScale::Quarter, DecodeScale::Half}) {
        const uint64_t d = static_cast<uint32_t>(scale);
        if (cw * d <= frameWidth && ch * d <= frameHeight)
            return scale;
    }
    return DecodeScale::Full;
}

// Closes that still run on their own threads; see waitForCaptureCloses.
struct PendingCloses {
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;
};
PendingCloses& pendingCloses()
{
    static PendingCloses* closes = new PendingCloses;  // never destroyed: a late close may still finish
    return *closes;
}

// The stream is closed and the context released on a thread that owns both, so the
// panel (and the GUI thread) never waits for the device and nothing the thread touches
// can go away under it.
void closeStream(std::unique_ptr<CaptureBackend> context, int stream)
{
    PendingCloses& closes = pendingCloses();
    {
        std::lock_guard<std::mutex> lock(closes.mutex);
        ++closes.running;
    }
    std::shared_ptr<CaptureBackend> owned(std::move(context));
    std::thread([owned, stream]() mutable {
        owned->closeStream(stream);
        owned.reset();
        PendingCloses& c = pendingCloses();
        std::lock_guard<std::mutex> lock(c.mutex);
        --c.running;
        c.done.notify_all();
    }).detach();
}
}

CaptureContextFactory systemCaptureContextFactory()
{
    return [] { return std::unique_ptr<CaptureBackend>(new V4l2Capture()); };
}

bool waitForCaptureCloses(std::chrono::milliseconds timeout)
{
    PendingCloses& closes = pendingCloses();
    std::unique_lock<std::mutex> lock(closes.mutex);
    return closes.done.wait_for(lock, timeout, [&] { return closes.running == 0; });
}

KVMPanel::KVMPanel(wxFrame* viewerFrame, Application& application, int vhciPort,
                   const OsDeviceBoundEventPayload& videoDevice, std::vector<VideoFormatEntry>& formats,
                   EmulatorInput& input, CaptureContextFactory captureFactory)
    : wxGLCanvas(viewerFrame, wxID_ANY, static_cast<const int*>(nullptr), wxDefaultPosition, wxDefaultSize, wxFULL_REPAINT_ON_RESIZE,
                 "GLCanvas"),
      app(application), viewerFrame(viewerFrame), vhciPort(vhciPort), videoDevice(videoDevice), formats(formats),
      input(input), captureFactory(std::move(captureFactory)), panelInput(application, input)
{
    // The context is made now, but made current (and used) only once the canvas is on
    // screen: before that the toolkit has no window to draw into.
    glContext = std::make_unique<wxGLContext>(this);
    glContextUsable = glContext->IsOK();
    if (!glContextUsable)
        wxLogError("Could not create GL context!");

    // Paint and size are bound in every case, so a panel without video says why.
    Bind(wxEVT_PAINT, &KVMPanel::handlePaint, this);
    Bind(wxEVT_SIZE, &KVMPanel::handleSize, this);
    frameReady = std::make_unique<FrameReadySignal>(*this, [this] { drawCurrent(true); });
    panelInput.setFocusRequest([this] { SetFocus(); });
    updateClientSize();

    captureContext = this->captureFactory ? this->captureFactory() : nullptr;
    if (!captureContext) {
        wxLogError("CapContext could not be created!");
        setStatus(Status::NoCaptureContext);
        return;
    }
    if (!initializeCapture()) {
        wxLogError("Did not match virtual video usb port %d to the captured device at connectionId %d, address %d",
                   vhciPort, static_cast<int>(videoDevice.connectionId), static_cast<int>(videoDevice.address));
        wxLogError("Failed to initialize capture...");
        setStatus(Status::NoDevice);
        return;
    }
    if (formats.empty()) {
        wxLogError("Video dongle doesnt support any resolution!");
        setStatus(Status::NoFormats);
        return;
    }
    loadActiveFormat();
    bindHandlers();
    startStream();
}

KVMPanel::~KVMPanel()
{
    stopRenderThread();
    frameReady.reset();
    if (bound && wxTheApp) {
        wxTheApp->Unbind(wxEVT_THREAD, &KVMPanel::handleSetResolution, this, EVT_KVM_SET_RESOLUTION);
        wxTheApp->Unbind(wxEVT_THREAD, &KVMPanel::handleTakeScreenshot, this, EVT_KVM_TAKE_SCREENSHOT);
    }
    // Textures go with their context; only a context that can still be made current is
    // asked to delete them.
    if ((textureId != 0 || statusTextureId != 0) && makeGlCurrent()) {
        if (textureId != 0)
            glDeleteTextures(1, &textureId);
        if (statusTextureId != 0)
            glDeleteTextures(1, &statusTextureId);
    }
    glContext.reset();
}

bool KVMPanel::initializeCapture()
{
    const std::string path = videoDevice.osDevice.utf8_string();
    const int count = captureContext->deviceCount();
    for (int i = 0; i < count; ++i) {
        if (captureContext->deviceUniqueId(i) != path)
            continue;
        deviceIndex = i;
        std::vector<std::optional<CaptureFormat>> all;
        const int n = captureContext->formatCount(i);
        for (int f = 0; f < n; ++f) {
            CaptureFormat info;
            if (captureContext->formatInfo(i, f, info))
                all.emplace_back(info);
            else
                all.emplace_back(std::nullopt);
        }
        formats = buildVideoFormats(all);
        return true;
    }
    return false;
}

wxString videoFormatSettingKey(const OsDeviceBoundEventPayload& card)
{
    return wxString::Format(kActiveFormatKey, devicekeys::escapeKeyPart(card.connectionName),
                            devicekeys::escapeKeyPart(card.deviceSerial));
}

void KVMPanel::loadActiveFormat()
{
    const wxString key = videoFormatSettingKey(videoDevice);
    const wxString saved = app.configReadString(key, wxString());
    if (saved.empty()) {
        activeFormatKey = chooseDefaultFormat(formats);
        return;
    }
    // The saved pair is taken as it is: the device answers for an index it does not have
    // by failing to open the stream.
    if (const auto parsed = parseSavedVideoFormat(saved.utf8_string())) {
        activeFormatKey = *parsed;
        return;
    }
    wxLogMessage("Invalid saved video format, clearing");
    app.configWriteString(key, wxString());
    activeFormatKey = chooseDefaultFormat(formats);
}

void KVMPanel::bindHandlers()
{
    if (bound)
        return;
    bound = true;
    Bind(wxEVT_ENTER_WINDOW, &KVMPanel::handleEnter, this);
    Bind(wxEVT_LEAVE_WINDOW, &KVMPanel::handleLeave, this);
    for (const auto& type : {wxEVT_MOTION, wxEVT_LEFT_DOWN, wxEVT_LEFT_UP, wxEVT_RIGHT_DOWN, wxEVT_RIGHT_UP,
                             wxEVT_LEFT_DCLICK, wxEVT_RIGHT_DCLICK})
        Bind(type, &KVMPanel::handleMouse, this);
    Bind(wxEVT_MOUSEWHEEL, &KVMPanel::handleWheel, this);
    Bind(wxEVT_KEY_DOWN, &KVMPanel::handleKeyDown, this);
    Bind(wxEVT_KEY_UP, &KVMPanel::handleKeyUp, this);
    Bind(wxEVT_KILL_FOCUS, &KVMPanel::handleKillFocus, this);
    if (wxTheApp) {
        wxTheApp->Bind(wxEVT_THREAD, &KVMPanel::handleSetResolution, this, EVT_KVM_SET_RESOLUTION);
        wxTheApp->Bind(wxEVT_THREAD, &KVMPanel::handleTakeScreenshot, this, EVT_KVM_TAKE_SCREENSHOT);
    }
}

void KVMPanel::startStream()
{
    if (!captureContext || deviceIndex < 0)
        return;
    stopRenderThread();
    const int formatIndex = static_cast<int>(videoFormatKeyIndex(activeFormatKey));
    streamId = captureContext->openStream(deviceIndex, formatIndex);
    if (streamId == -1) {
        wxLogError("Error opening video stream");
        setStatus(Status::OpenFailed);
        Refresh(false);
        return;
    }
    CaptureFormat info;
    if (!captureContext->formatInfo(deviceIndex, formatIndex, info) || info.width == 0 || info.height == 0) {
        wxLogError("Cannot retrieve format for video device attached");
        stopRenderThread();
        setStatus(Status::FormatUnreadable);
        Refresh(false);
        return;
    }
    frameIntervalMs = ::frameIntervalMs(activeFormatKey);
    frameWidth = info.width;
    frameHeight = info.height;
    const size_t size = static_cast<size_t>(frameWidth) * frameHeight * kBytesPerPixel;
    {
        std::lock_guard<std::mutex> lock(drawMutex);
        frontBuffer.assign(size, 0);
        backBuffer.assign(size, 0);
        frontFresh = false;
        frontWidth = frontHeight = 0;
        frameDrawn = true;
    }
    haveTexture = false;
    setStatus(Status::None);
    fitViewerFrame();
    renderStop = false;
    renderThread = std::thread([this] { renderTimerThreadRoutine(); });
}

// The viewer is sized for the video: whole, or halved when the video would take more than
// four fifths of the display in either direction.
void KVMPanel::fitViewerFrame()
{
    if (!viewerFrame)
        return;
    int index = wxDisplay::GetFromWindow(viewerFrame);
    if (index == wxNOT_FOUND)
        index = 0;
    const wxRect display = wxDisplay(static_cast<unsigned>(index)).GetGeometry();
    int d = 1;
    if (frameWidth > 0.8 * display.width || frameHeight > 0.8 * display.height)
        d = 2;
    viewerFrame->SetSize(static_cast<int>(frameWidth) / d, static_cast<int>(frameHeight) / d);
    viewerFrame->Centre();
}

void KVMPanel::stopRenderThread()
{
    if (renderThread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(drawMutex);
            renderStop = true;
        }
        drawCondition.notify_all();
        renderThread.join();
    }
    if (streamId != -1) {
        closeStream(std::move(captureContext), streamId);
        streamId = -1;
    }
    // Nothing is drawn from a freed buffer: the sizes go with it.
    {
        std::lock_guard<std::mutex> lock(drawMutex);
        frontBuffer.clear();
        frontBuffer.shrink_to_fit();
        backBuffer.clear();
        backBuffer.shrink_to_fit();
        frontFresh = false;
        frontWidth = frontHeight = 0;
    }
    frameWidth = frameHeight = 0;
    haveTexture = false;
    if (textureId != 0 && makeGlCurrent()) {
        glDeleteTextures(1, &textureId);
        textureId = 0;
        textureWidth = textureHeight = 0;
        glReady = false;
    }
}

bool KVMPanel::isStreaming() const
{
    return streamId != -1 && renderThread.joinable() && !renderStop && status != Status::DeviceGone;
}

void KVMPanel::activateInput()
{
    panelInput.activateInput();
}

KVMPanel::Counters KVMPanel::getCounters() const
{
    return Counters{decodedCount.load(), displayedCount.load(), failedCount.load(), fullUploadCount.load()};
}

// Waits for the next frame no earlier than one interval after the last one was due, so the
// rate never exceeds the chosen one, decodes only frames that will be drawn, hands each to
// the GUI thread and waits until it was drawn.
void KVMPanel::renderTimerThreadRoutine()
{
    using Clock = std::chrono::steady_clock;
    CaptureBackend& context = *captureContext;
    const int stream = streamId;
    const auto interval = std::chrono::milliseconds(std::max<uint32_t>(frameIntervalMs, 1));
    // Set before the thread started and kept until it is joined.
    const uint32_t width = frameWidth, height = frameHeight;
    const bool scales = context.decodesScaled();
    auto nextDue = Clock::now();
    bool failing = false;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(drawMutex);
            if (drawCondition.wait_until(lock, nextDue, [this] { return renderStop.load(); }))
                return;
        }
        if (!context.waitForFrame(stream, static_cast<int>(kStopCheck.count()))) {
            if (renderStop)
                return;
            // A stream that ended for good (unplugged, or no longer known) delivers nothing more.
            if (context.streamStatus(stream) != CaptureStatus::Ok)
                break;
            continue;
        }
        // The scale follows the canvas frame by frame; the back buffer holds a whole frame.
        const DecodeScale scale = scales ? decodeScaleFor(width, height, canvasSizePx.load()) : DecodeScale::Full;
        const CaptureStatus result =
            context.captureScaledFrameRgbx(stream, scale, backBuffer.data(), backBuffer.size());
        if (result == CaptureStatus::DeviceGone || result == CaptureStatus::NoStream)
            break;
        if (result == CaptureStatus::NoFrame)
            continue;
        nextDue = std::max(nextDue + interval, Clock::now());
        if (result != CaptureStatus::Ok) {
            ++failedCount;
            if (!failing) {
                failing = true;
                reportFromRenderThread(Status::BadFrame, captureStatusText(result));
            }
            continue;
        }
        ++decodedCount;
        if (failing) {
            failing = false;
            reportFromRenderThread(Status::None, wxString());
        }
        {
            std::lock_guard<std::mutex> lock(drawMutex);
            frontBuffer.swap(backBuffer);
            frontWidth = scaledDimension(width, scale);
            frontHeight = scaledDimension(height, scale);
            frontFresh = true;
            frameDrawn = false;
        }
        frameReady->raise();
        std::unique_lock<std::mutex> lock(drawMutex);
        while (!frameDrawn && !renderStop)
            drawCondition.wait_for(lock, kStopCheck);
        if (renderStop)
            return;
    }
    // The device is gone: say so and wait for the stop.
    reportFromRenderThread(Status::DeviceGone, wxString());
    std::unique_lock<std::mutex> lock(drawMutex);
    drawCondition.wait(lock, [this] { return renderStop.load(); });
}

void KVMPanel::reportFromRenderThread(Status newStatus, const wxString& detail)
{
    // A copy of the text: the string must not be shared between the threads.
    CallAfter([this, newStatus, text = wxString(detail.c_str())] {
        if (newStatus == Status::DeviceGone)
            wxLogError("The video device stopped delivering frames");
        else if (newStatus == Status::BadFrame)
            wxLogMessage("Video frames from the capture device cannot be shown: %s", text);
        setStatus(newStatus, text);
        Refresh(false);
    });
}

void KVMPanel::setStatus(Status newStatus, const wxString& detail)
{
    wxString text;
    switch (newStatus) {
    case Status::None:
        break;
    case Status::NoCaptureContext:
        text = "No video: the capture devices cannot be read";
        break;
    case Status::NoDevice:
        text = "No video: the capture card is not among the local capture devices";
        break;
    case Status::NoFormats:
        text = "No video: the capture card offers no Motion-JPEG format";
        break;
    case Status::OpenFailed:
        text = "No video: the video stream could not be opened";
        break;
    case Status::FormatUnreadable:
        text = "No video: the format of the video stream cannot be read";
        break;
    case Status::BadFrame:
        text = "No video: the capture card sends frames that cannot be shown (" + detail + ")";
        break;
    case Status::DeviceGone:
        text = "No video: the capture card stopped sending";
        haveTexture = false;
        break;
    }
    status = newStatus;
    if (text == statusText)
        return;
    statusText = text;
    if (statusCallback)
        statusCallback(statusText);
}

bool KVMPanel::makeGlCurrent()
{
    // A hidden or unrealised canvas has no window to draw into: no GL call until it has.
    if (!glContextUsable || !IsShownOnScreen())
        return false;
    return SetCurrent(*glContext);
}

void KVMPanel::setUpGl()
{
    glDisable(GL_DEPTH_TEST);
    glEnable(GL_TEXTURE_2D);
    glClearColor(0, 0, 0, 0);
    glClearDepth(0);
    // Rows of RGB bytes: a width whose row is not a multiple of 4 bytes (1366) must not shear.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    if (textureId == 0)
        glGenTextures(1, &textureId);
    glBindTexture(GL_TEXTURE_2D, textureId);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    textureWidth = textureHeight = 0;
    glReady = true;
}

// Draws the newest frame (uploading it when it is new) stretched over the canvas, and the
// status text when there is one; swaps unless the caller reads the drawing back first.
void KVMPanel::drawCurrent(bool swap)
{
    if (!makeGlCurrent()) {
        // Nothing can be drawn now; the render thread waits for a later paint.
        return;
    }
    if (!glReady)
        setUpGl();
    const int w = std::max(clientWidthPx, 1), h = std::max(clientHeightPx, 1);
    glViewport(0, 0, w, h);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, w, h, 0, 0, 100);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

    bool uploaded = false;
    bool tookFrame = false;
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, textureId);
    {
        std::lock_guard<std::mutex> lock(drawMutex);
        tookFrame = frontFresh;
        const size_t size = static_cast<size_t>(frontWidth) * frontHeight * kBytesPerPixel;
        if (frontFresh && size > 0 && frontBuffer.size() >= size) {
            glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
            // The storage is made again only when the picture's size changes (another
            // format, or the canvas crossed a scale).
            if (textureWidth != frontWidth || textureHeight != frontHeight) {
                glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(frontWidth),
                             static_cast<GLsizei>(frontHeight), 0, GL_RGBA, GL_UNSIGNED_BYTE, frontBuffer.data());
                textureWidth = frontWidth;
                textureHeight = frontHeight;
                ++fullUploadCount;
            } else {
                glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(frontWidth),
                                static_cast<GLsizei>(frontHeight), GL_RGBA, GL_UNSIGNED_BYTE, frontBuffer.data());
            }
            uploaded = true;
            haveTexture = true;
        }
        frontFresh = false;
    }
    if (haveTexture && textureWidth > 0) {
        glColor3f(1, 1, 1);
        glBegin(GL_QUADS);
        glTexCoord2f(0, 0);
        glVertex2f(0, 0);
        glTexCoord2f(0, 1);
        glVertex2f(0, static_cast<float>(h));
        glTexCoord2f(1, 1);
        glVertex2f(static_cast<float>(w), static_cast<float>(h));
        glTexCoord2f(1, 0);
        glVertex2f(static_cast<float>(w), 0);
        glEnd();
    }
    if (!statusText.empty())
        drawStatusText();
    glDisable(GL_TEXTURE_2D);
    glFlush();
    if (swap)
        SwapBuffers();
    if (uploaded) {
        ++displayedCount;
        if (frameDrawnHook)
            frameDrawnHook();
    }
    // Only the draw that took the new frame lets the render thread decode the next one: a
    // paint that was already past the upload when the frame arrived has not shown it, and
    // the next frame would replace it unseen.
    if (!tookFrame)
        return;
    {
        std::lock_guard<std::mutex> lock(drawMutex);
        frameDrawn = true;
    }
    drawCondition.notify_all();
}

// The status text, rendered by the toolkit into an image once per text and drawn as a
// texture in the middle of the canvas.
void KVMPanel::drawStatusText()
{
    if (statusTextureId == 0 || statusTextureText != statusText) {
        wxBitmap probe(1, 1);
        wxMemoryDC measure(probe);
        measure.SetFont(wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT));
        const wxSize extent = measure.GetTextExtent(statusText);
        measure.SelectObject(wxNullBitmap);
        const int tw = extent.x + 16, th = extent.y + 12;
        wxBitmap bitmap(tw, th, 24);
        {
            wxMemoryDC dc(bitmap);
            dc.SetBackground(wxBrush(wxColour(48, 48, 48)));
            dc.Clear();
            dc.SetFont(wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT));
            dc.SetTextForeground(*wxWHITE);
            dc.DrawText(statusText, 8, 6);
        }
        const wxImage image = bitmap.ConvertToImage();
        if (statusTextureId == 0)
            glGenTextures(1, &statusTextureId);
        glBindTexture(GL_TEXTURE_2D, statusTextureId);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, image.GetWidth(), image.GetHeight(), 0, GL_RGB, GL_UNSIGNED_BYTE,
                     image.GetData());
        statusTextureText = statusText;
        statusTextureWidth = image.GetWidth();
        statusTextureHeight = image.GetHeight();
    }
    // Shrunk to the canvas when it is narrower than the text.
    const float w = static_cast<float>(std::max(clientWidthPx, 1)), h = static_cast<float>(std::max(clientHeightPx, 1));
    const float scale = std::min(1.0f, w / static_cast<float>(std::max(statusTextureWidth, 1)));
    const float tw = static_cast<float>(statusTextureWidth) * scale, th = static_cast<float>(statusTextureHeight) * scale;
    const float x0 = std::max(0.0f, (w - tw) / 2), y0 = std::max(0.0f, (h - th) / 2);
    const float x1 = x0 + tw, y1 = y0 + th;
    glBindTexture(GL_TEXTURE_2D, statusTextureId);
    glColor3f(1, 1, 1);
    glBegin(GL_QUADS);
    glTexCoord2f(0, 0);
    glVertex2f(x0, y0);
    glTexCoord2f(0, 1);
    glVertex2f(x0, y1);
    glTexCoord2f(1, 1);
    glVertex2f(x1, y1);
    glTexCoord2f(1, 0);
    glVertex2f(x1, y0);
    glEnd();
    glBindTexture(GL_TEXTURE_2D, textureId);
}

void KVMPanel::updateClientSize()
{
    const double scale = GetContentScaleFactor();
    const wxSize size = GetClientSize();
    clientWidthPx = static_cast<int>(size.x * scale);
    clientHeightPx = static_cast<int>(size.y * scale);
    canvasSizePx = (static_cast<uint64_t>(std::max(clientWidthPx, 0)) << 32) |
        static_cast<uint32_t>(std::max(clientHeightPx, 0));
    panelInput.setGeometry(scale, clientWidthPx, clientHeightPx);
    // Relative mouse movements are scaled by how much of the display the canvas covers.
    int index = wxDisplay::GetFromWindow(this);
    if (index == wxNOT_FOUND)
        index = 0;
    const wxRect display = wxDisplay(static_cast<unsigned>(index)).GetGeometry();
    input.setDisplaySize(static_cast<int>(display.width * scale), static_cast<int>(display.height * scale));
}

void KVMPanel::handlePaint(wxPaintEvent&)
{
    wxPaintDC dc(this);
    drawCurrent(true);
}

void KVMPanel::handleSize(wxSizeEvent& event)
{
    updateClientSize();
    Refresh(false);
    event.Skip();
}

bool KVMPanel::isOurs(uint16_t connectionId, uint32_t address) const
{
    return connectionId == videoDevice.connectionId && address == videoDevice.address;
}

void KVMPanel::handleSetResolution(wxThreadEvent& event)
{
    event.Skip();
    const auto payload = payloadOf<KVMIPSetResolutionPayload>(event);
    if (!payload || !isOurs(payload->connectionId, payload->address))
        return;
    activeFormatKey = payload->formatKey;
    stopRenderThread();
    captureContext = captureFactory ? captureFactory() : nullptr;
    // A new context may list the devices in another order (a card plugged in meanwhile):
    // the card is found again by its id, not by its old index.
    deviceIndex = captureContext ? captureContext->findDevice(videoDevice.osDevice.utf8_string()) : -1;
    if (!captureContext) {
        wxLogError("CapContext could not be created!");
        setStatus(Status::NoCaptureContext);
    } else if (deviceIndex < 0) {
        wxLogError("Did not match virtual video usb port %d to the captured device at connectionId %d, address %d",
                   vhciPort, static_cast<int>(videoDevice.connectionId), static_cast<int>(videoDevice.address));
        setStatus(Status::NoDevice);
    } else {
        startStream();
    }
    updateClientSize();
    Refresh(false);
}

void KVMPanel::handleTakeScreenshot(wxThreadEvent& event)
{
    event.Skip();
    const auto payload = payloadOf<KVMIPTakeScreenshotEventPayload>(event);
    if (!payload || !isOurs(payload->connectionId, payload->address))
        return;
    if (!makeGlCurrent() || clientWidthPx <= 0 || clientHeightPx <= 0) {
        wxLogError("Could not take a screenshot of the video: it is not shown");
        return;
    }
    // The back buffer is undefined after a swap: draw the current picture again and read
    // it before anything swaps.
    drawCurrent(false);
    const int w = clientWidthPx, h = clientHeightPx;
    auto* pixels = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(w) * h * 3));
    if (!pixels) {
        wxLogError("Could not save the screenshot to %s", payload->fileName);
        return;
    }
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, pixels);
    SwapBuffers();
    wxImage image(w, h, pixels);  // owns the pixels
    // OpenGL rows run bottom-up.
    image = image.Mirror(false);
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
        wxImage::AddHandler(new wxPNGHandler);
    if (!image.SaveFile(payload->fileName, wxBITMAP_TYPE_PNG))
        wxLogError("Could not save the screenshot to %s", payload->fileName);
}

namespace {
PanelInput::MouseEvent mouseOf(const wxMouseEvent& event, PanelInput::MouseKind kind)
{
    PanelInput::MouseEvent m;
    m.kind = kind;
    m.x = event.GetX();
    m.y = event.GetY();
    m.wheelRotation = event.GetWheelRotation();
    m.horizontal = event.GetWheelAxis() == wxMOUSE_WHEEL_HORIZONTAL;
    return m;
}

PanelInput::KeyEvent keyOf(const wxKeyEvent& event)
{
    PanelInput::KeyEvent k;
    const wxChar unicode = event.GetUnicodeKey();
    k.unicode = unicode == WXK_NONE ? 0 : static_cast<uint32_t>(unicode);
    k.keyCode = event.GetKeyCode();
    k.control = event.RawControlDown();
    k.shift = event.ShiftDown();
    k.alt = event.AltDown();
    return k;
}
}

void KVMPanel::handleMouse(wxMouseEvent& event)
{
    using Kind = PanelInput::MouseKind;
    const wxEventType type = event.GetEventType();
    Kind kind = Kind::Motion;
    if (type == wxEVT_LEFT_DOWN)
        kind = Kind::LeftDown;
    else if (type == wxEVT_LEFT_UP)
        kind = Kind::LeftUp;
    else if (type == wxEVT_RIGHT_DOWN)
        kind = Kind::RightDown;
    else if (type == wxEVT_RIGHT_UP)
        kind = Kind::RightUp;
    else if (type == wxEVT_LEFT_DCLICK)
        kind = Kind::LeftDoubleClick;
    else if (type == wxEVT_RIGHT_DCLICK)
        kind = Kind::RightDoubleClick;
    panelInput.handleMouse(mouseOf(event, kind));
    event.Skip();
}

void KVMPanel::handleWheel(wxMouseEvent& event)
{
    panelInput.handleMouse(mouseOf(event, PanelInput::MouseKind::Wheel));
}

void KVMPanel::handleEnter(wxMouseEvent& event)
{
    panelInput.activateInput();
    event.Skip();
}

void KVMPanel::handleLeave(wxMouseEvent& event)
{
    panelInput.releaseRelativeMouse();
    event.Skip();
}

void KVMPanel::handleKeyDown(wxKeyEvent& event)
{
    if (!panelInput.handleKeyDown(keyOf(event)))
        event.Skip();
}

void KVMPanel::handleKeyUp(wxKeyEvent& event)
{
    if (!panelInput.handleKeyUp(keyOf(event)))
        event.Skip();
}

void KVMPanel::handleKillFocus(wxFocusEvent& event)
{
    panelInput.handleFocusLost();
    event.Skip();
}
