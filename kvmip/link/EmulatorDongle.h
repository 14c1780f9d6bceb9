#pragma once
// The keyboard/mouse emulator dongle: tells the dongle which USB HID device to present to
// the target computer (answering its descriptor requests), forwards keyboard and consumer
// reports at once and mouse motion coalesced over 40 ms, and keeps the mouse mode.

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "kvmip/link/Dongle.h"
#include "kvmip/link/EmulatorDescriptors.h"

class Application;
class KVMIPEmulatorRequestPayload;

class EmulatorDongle : public Dongle {
public:
    static constexpr auto kMouseCoalesce = std::chrono::milliseconds(40);

    ~EmulatorDongle() override;

    bool isRelativeMouse() const { return relativeMouse.load(); }
    bool isKeyboardPassthrough() const { return keyboardPassthrough.load(); }

protected:
    EmulatorDongle(Application& application, const OsDeviceBoundEventPayload& bound);
    friend class Dongle;

    void handleFrame(const DongleFrame& frame) override;

private:
    using MouseRecord = std::array<uint8_t, 9>;

    void handleReleaseAll(wxThreadEvent& event);
    void handleMouseModeQuery(wxThreadEvent& event);
    void handleMouseModeChange(wxThreadEvent& event);
    void handleAbsoluteMouse(wxThreadEvent& event);
    void handleRelativeMouse(wxThreadEvent& event);
    void handleHandshakeStep(wxThreadEvent& event);
    void handleKeyboardReport(wxThreadEvent& event);
    void handleConsumerReport(wxThreadEvent& event);
    void handleSetUserSettingsAck(const DongleFrame& frame);
    void handleHidReportIssue(const DongleFrame& frame);
    void bindEvents(bool bind);

    // The request for this dongle, or nothing (the event is passed on either way).
    std::optional<KVMIPEmulatorRequestPayload> requestFor(wxThreadEvent& event, bool mouse);
    void mouseReport(const KVMIPEmulatorRequestPayload& request, bool relative);
    void flushPendingMouse(std::unique_lock<std::mutex>& lock);
    void startFlushThread();
    void mouseFlushThreadRoutine();
    EmulatorMode mode() const;
    wxString mouseModeKey() const;

    Application& application;
    const uint16_t vendorId;
    const wxString manufacturer;
    std::atomic<bool> relativeMouse {false};
    std::atomic<bool> keyboardPassthrough {false};

    std::mutex mouseLock;
    std::condition_variable mouseWake;
    bool mousePending = false;
    bool flushNow = false;
    MouseRecord mouseRecord {};
    std::thread mouseFlushThread;
};
