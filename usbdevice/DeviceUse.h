#pragma once
// The device-use logic: using and releasing devices, bind results and retries, auto-use
// rules, saved device passwords, client event hooks and custom device events.
//
// It runs as thread-event handlers bound on the application object (main thread only).
// The application creates it at start-up and calls stop() in the final shutdown step.

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <wx/event.h>

#include "core/RequestPayloads.h"
#include "usbdevice/BindResults.h"
#include "usbdevice/ClientEventHooks.h"
#include "usbdevice/DebugCapture.h"
#include "usbdevice/DelayedUseScheduler.h"
#include "usbdevice/DeviceKeys.h"
#include "usbdevice/DeviceUseHost.h"

class DeviceUse : public wxEvtHandler {
public:
    struct DeviceRef {
        uint32_t address = 0;
        uint16_t connectionId = 0;
        bool operator==(const DeviceRef& o) const { return address == o.address && connectionId == o.connectionId; }
    };
    struct PendingPassword {
        uint32_t address = 0;
        uint16_t connectionId = 0;
        wxString digestForm;
    };
    struct PasswordSend {
        uint16_t connectionId = 0;
        uint32_t address = 0;
        int64_t timeMs = 0;
    };

    // How long a use asked of the server holds repeated requests for the same device.
    static constexpr int64_t kUseMergeWindowMs = 10000;

    DeviceUse(DeviceUseHost& host, wxEvtHandler& application);
    ~DeviceUse() override;

    void start();
    // Unbinds every handler and drops pending delayed uses; idempotent.
    void stop();

    // Millisecond clock for the saved-password rejection window (tests replace it).
    std::function<int64_t()> nowMs;

    // Using and releasing.
    void handleUseDevice(wxThreadEvent& event);
    void handleBindAck(wxThreadEvent& event);
    void handleBindAckSuccess(const BindAckEvent& ack);
    void handleBindAckFailed(const BindAckEvent& ack);
    void handleDeviceUseQueued(wxThreadEvent& event);
    void handleStopUsingDevice(wxThreadEvent& event);
    void handleUnbindAck(wxThreadEvent& event);
    void handleStopUsingAllLocal(wxThreadEvent& event);
    void handleConnectionChanged(wxThreadEvent& event);

    // Auto-use rules.
    void handleDeviceChanged(wxThreadEvent& event);
    void handleToggleAutoUseAll(wxThreadEvent& event);
    void handleToggleAutoUseHub(wxThreadEvent& event);
    void handleToggleAutoUseDevicePort(wxThreadEvent& event);
    void handleToggleAutoUseDevice(wxThreadEvent& event);
    void handleToggleAutoUsePort(wxThreadEvent& event);
    void handleAutoUseByAddress(wxThreadEvent& event);
    void handleAutoUseServerByName(wxThreadEvent& event);

    // Saved device passwords.
    void handleSaveDevicePassword(wxThreadEvent& event);
    wxString getPresavedPassword(uint32_t address, uint16_t connectionId);

    // Custom device events and hook definitions.
    void handleCustomDeviceEvent(wxThreadEvent& event);
    void handleEditClientEventHook(wxThreadEvent& event);

    // USB debug mode went off: collect the marked log lines into the capture file (on a
    // worker, which posts the message box when done).
    void handleDebugCaptureFinished(wxThreadEvent& event);
    DebugCapturePaths capturePaths;
    void waitForCapture();

    wxString serverPartOf(const ConnectionEvent& connection);
    devicekeys::RuleKeys ruleKeysOf(const ConnectionEvent& connection, const DeviceEvent& device);
    RuleValues readRules(const devicekeys::RuleKeys& keys);
    // Runs the device's hooks of one kind (every existing one for before-bind, else the
    // first), then done; the table lock is not held.
    void runHooks(clienthooks::HookKind kind, const ConnectionEvent& connection, const DeviceEvent& device,
                  std::function<void()> done = {});
    // Requests a device now or after "/General/AutoUseDelaySec".
    void autoUseDevice(uint32_t address, uint16_t connectionId);

    const std::vector<DeviceRef>& pendingUses() const { return pendingUseDevices; }
    const std::vector<DeviceRef>& kickedOff() const { return kickedOffDevices; }
    const std::vector<PendingPassword>& pendingPasswords() const { return pendingDevicePasswords; }
    const std::vector<PasswordSend>& passwordSends() const { return presavedPasswordSends; }
    DelayedUseScheduler& scheduler() { return *delayedUses; }

private:
    void bindAll(bool bind);
    void postUse(uint32_t address, uint16_t connectionId);
    void rememberPasswordOnSuccess(uint32_t address, uint16_t connectionId);
    void passwordDemanded(const BindAckEvent& ack);
    void forgetSavedPassword(uint32_t address, uint16_t connectionId);
    void toggleDeviceRule(wxThreadEvent& event, int which);
    void postToggleAutoUseForDevice(uint32_t address, uint16_t connectionId, int eventId);
    wxString toggleAutoUseRule(const wxString& key);
    void writeSettingIfExists(const wxString& key, const wxString& from, const wxString& to);

    DeviceUseHost& host;
    wxEvtHandler& app;
    bool bound = false;
    std::unique_ptr<DelayedUseScheduler> delayedUses;
    std::thread captureThread;

    // Uses asked of the server (hooks run, bind on its way) and not yet answered: a repeated
    // request to use the same device merges with it instead of running the hooks again.
    struct UseInProgress {
        DeviceRef device;
        int64_t sinceMs = 0;
    };
    std::vector<UseInProgress> usesInProgress;
    bool useInProgress(uint32_t address, uint16_t connectionId);
    void useEnded(uint32_t address, uint16_t connectionId);

    std::vector<DeviceRef> pendingUseDevices;
    std::vector<DeviceRef> kickedOffDevices;
    std::vector<PendingPassword> pendingDevicePasswords;
    std::vector<PasswordSend> presavedPasswordSends;
};
