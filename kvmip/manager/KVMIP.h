#pragma once
// The KVM adapter manager: keeps the latest report of every KVM device of every server,
// records which are bound to local OS devices, makes the serial dongle objects of bound
// dongles, pairs the parts of an adapter when one is bound (using the missing companions
// automatically) and opens one viewer per capture card, releases the companions when the
// viewer ends, follows the ATX power LED in the device images and owns the hub manager.
// Main thread only. The window half (device menus, tree callbacks, viewer window) builds on
// the operations and read-only views below.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <wx/event.h>

#include "core/DeviceEvent.h"
#include "core/RequestPayloads.h"
#include "kvmip/manager/HubManager.h"
#include "kvmip/manager/KeyboardPassthrough.h"
#include "kvmip/manager/KnownDeviceReports.h"
#include "kvmip/manager/KvmDevices.h"
#include "kvmip/manager/KvmViewer.h"

class Application;
class KvmEnvironment;

// Makes the serial dongle object of a bound emulator or ATX dongle (null: none).
using KvmDongleFactory =
    std::function<std::unique_ptr<wxEvtHandler>(Application&, const OsDeviceBoundEventPayload&, KvmDeviceKind)>;

class KVMIP : public wxEvtHandler {
public:
    // The window's registries (device images, bound-device filter) take these.
    using DeviceImageCallback = std::function<void(DeviceEvent, int*)>;
    using BoundDeviceFilter = std::function<bool(OsDeviceBoundEventPayload)>;

    // Reports kept per kind; the oldest goes when a list is full.
    static constexpr size_t kMaxKnownDevices = 1024;
    // Bound devices kept at once (records of our own kernel side; a bound keeps clear of
    // any flood all the same).
    static constexpr size_t kMaxBoundDevices = 256;

    KVMIP(KvmEnvironment& environment, KvmViewerFactory viewerFactory, KvmDongleFactory dongleFactory = {},
          std::chrono::milliseconds hubWaitLimit = HubManager::kDefaultWaitLimit);
    ~KVMIP() override;

    // The KVM text of the key in the current language (English fall-back).
    static wxString getText(const wxString& key);
    uint16_t getVendorId() const { return vendorId; }
    HubManager& getHubManager() { return *hubManager; }

    // Matching and viewers.
    void startViewing();
    void openViewer(const OsDeviceBoundEventPayload& card, const OsDeviceBoundEventPayload& sound,
                    const OsDeviceBoundEventPayload& emulator);
    void onViewerClosed(KvmViewer* viewer);
    void useAtxForVideo(const OsDeviceBoundEventPayload& card);
    // The sound function of the card; all fields 0 when it has none.
    OsDeviceBoundEventPayload findSoundDevice(const OsDeviceBoundEventPayload& card) const;
    // The card's group name: its nickname in the connection table.
    wxString groupName(uint16_t connectionId, uint32_t address) const;
    // The ATX dongles that may belong to the card: nameless, on its connection, behind its
    // parent hub (as bound).
    int countMatchingATXDongles(const OsDeviceBoundEventPayload& card) const;
    // Whether the bound ATX dongle is one of those.
    bool isMatchingATXDongle(const OsDeviceBoundEventPayload& card, const OsDeviceBoundEventPayload& dongle) const;

    // Device-tree callbacks of the window half.
    int deviceImage(const DeviceEvent& device, int current) const;
    bool isBoundFilterMatch(const OsDeviceBoundEventPayload& bound) const { return bound.idVendor == vendorId; }

    // Read-only views.
    const std::vector<OsDeviceBoundEventPayload>& getBoundDevices() const { return boundDevices; }
    const std::vector<OsDeviceBoundEventPayload>& getBoundSoundDevices() const { return boundSoundDevices; }
    const KnownDeviceReports& getKnownEmulators() const { return knownEmulators; }
    const KnownDeviceReports& getKnownVideoAdapters() const { return knownVideoAdapters; }
    const KnownDeviceReports& getKnownAtxDongles() const { return knownAtxDongles; }
    const KeyboardPassthrough* getKeyboardPassthrough() const { return keyboardPassthrough.get(); }
    bool hasDongle(uint16_t connectionId, uint32_t address) const;
    size_t dongleCount() const { return dongles.size(); }
    KvmViewer* findViewer(uint16_t connectionId, uint32_t address) const;
    size_t viewerCount() const { return viewers.size(); }

    // Thread-event handlers (all pass the event on).
    void handleConnectionEvent(wxThreadEvent& event);
    void handleDeviceEvent(wxThreadEvent& event);
    void createDongles(wxThreadEvent& event);
    void handleVideoBound(wxThreadEvent& event);
    void handleSoundBound(wxThreadEvent& event);
    void handleCustomEvent(wxThreadEvent& event);
    void handleFirmwareStatus(wxThreadEvent& event);
    void handleFirmwareProgress(wxThreadEvent& event);
    void handleATXPowerLED(wxThreadEvent& event);
    void handleLEDHDDChanged(wxThreadEvent& event);

private:
    struct DongleEntry {
        uint16_t connectionId;
        uint32_t address;
        std::unique_ptr<wxEvtHandler> dongle;
        OsDeviceBoundEventPayload bound;  // the record it was made with
    };

    void forgetDevice(uint16_t connectionId, uint32_t address);
    void recordBound(std::vector<OsDeviceBoundEventPayload>& list, const OsDeviceBoundEventPayload& bound);
    void useDevice(const DeviceEvent& device);
    void showNotSure(const wxString& text);
    // Uses the only free ungrouped sibling of bound in list; shows notSureText when there
    // are several.
    void useUniqueCandidate(const KnownDeviceReports& list, const OsDeviceBoundEventPayload& bound,
                            const wxString& notSureText);
    void matchCaptureCard(const OsDeviceBoundEventPayload& card);
    void matchEmulator(const OsDeviceBoundEventPayload& emulator);
    bool viewerHasEmulator(uint16_t connectionId, uint32_t address) const;
    bool viewerHasCard(uint16_t connectionId, uint32_t address) const;
    void bindHandlers(bool bind);

    KvmEnvironment& environment;
    const uint16_t vendorId;
    KvmViewerFactory viewerFactory;
    KvmDongleFactory dongleFactory;
    std::unique_ptr<HubManager> hubManager;
    std::unique_ptr<KeyboardPassthrough> keyboardPassthrough;
    std::vector<OsDeviceBoundEventPayload> boundDevices;
    KnownDeviceReports knownEmulators {kMaxKnownDevices};
    KnownDeviceReports knownVideoAdapters {kMaxKnownDevices};
    KnownDeviceReports knownAtxDongles {kMaxKnownDevices};
    std::vector<OsDeviceBoundEventPayload> boundSoundDevices;
    std::vector<DongleEntry> dongles;
    std::map<uint64_t, KvmViewer*> viewers;  // by card key; the viewers own themselves
};
