/*
 * Stands in for both sides that KVMIP talks to, so a test can drive it with neither a server
 * connection nor a window. Input is made with report() and bound(); requests come out through
 * queueMsg(), which stores the bytes and then hands the message to onQueued if one is set, where a
 * test can answer it. Nicknames and ports are looked up under kvmDeviceKey(), so a test must fill
 * the maps with that same key. Viewers write to a journal the caller owns, which must outlive
 * them.
 */
#pragma once
// Surroundings of the KVM manager for tests: an environment with chosen nicknames and
// attached ports that records what is queued to the servers, viewers that record what the
// manager asks of them, and builders of device reports and bound records.

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/DeviceEvent.h"
#include "core/RequestPayloads.h"
#include "kvmip/manager/KVMIP.h"
#include "kvmip/manager/KvmEnvironment.h"
#include "serverlink/Message.h"
#include "tests/support/MemorySettingsApplication.h"

inline constexpr uint16_t kVendor = 0x1209;

class FakeKvmEnvironment : public KvmEnvironment {
public:
    Application& settings() override { return settingsApp; }
    wxString deviceNickname(uint16_t c, uint32_t a) override
    {
        auto it = nicknames.find(kvmDeviceKey(c, a));
        return it == nicknames.end() ? wxString() : it->second;
    }
    uint16_t attachedPort(uint16_t c, uint32_t a) override
    {
        // Port 0 stands for a device that is not attached.
        auto it = ports.find(kvmDeviceKey(c, a));
        return it == ports.end() ? 0 : it->second;
    }
    bool queueMsg(uint16_t connectionId, Message& msg) override
    {
        // The callback is copied under the lock but called after it is released. It may therefore
        // call queueMsg() or sentCopy() itself, which would deadlock on this non-recursive mutex
        // otherwise.
        std::function<void(uint16_t, Message)> server;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // A refused message is neither recorded nor moved from, so the caller still holds it
            // whole.
            if (!accept)
                return false;
            // The bytes must be copied before the move below takes the message away.
            sent.emplace_back(connectionId, std::vector<uint8_t>(msg.data(), msg.data() + msg.size()));
            server = onQueued;
        }
        Message taken = std::move(msg);
        if (server)
            server(connectionId, std::move(taken));
        return true;
    }
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> sentCopy()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }

    MemorySettingsApplication settingsApp;
    std::map<uint64_t, wxString> nicknames;
    std::map<uint64_t, uint16_t> ports;
    // Guards sent, and is held while queueMsg() reads accept and onQueued. The two maps are read
    // without it.
    std::mutex mutex;
    bool accept = true;
    // Runs on the queuing thread with the queued message (a server stand-in).
    std::function<void(uint16_t, Message)> onQueued;
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> sent;
};

// A viewer that records; like the window, it asks for its ATX dongle when made.
class RecordingViewer : public KvmViewer {
public:
    RecordingViewer(KVMIP& manager, const KvmViewerStart& s, std::vector<std::string>* journal)
        : start(s), emulator(s.emulator), serial(s.emulator.deviceSerial), journal(journal)
    {
        manager.useAtxForVideo(s.card);
    }
    const OsDeviceBoundEventPayload& videoDevice() const override { return start.card; }
    const OsDeviceBoundEventPayload& emulatorDevice() const override { return emulator; }
    const OsDeviceBoundEventPayload& atxDevice() const override { return atx; }
    wxString emulatorSerial() const override { return serial; }
    void adoptEmulator(const OsDeviceBoundEventPayload& e) override
    {
        emulator = e;
        // An event without a serial keeps the last known one, so emulatorSerial() can differ from
        // emulatorDevice().deviceSerial.
        if (!e.deviceSerial.empty())
            serial = e.deviceSerial;
        journal->push_back("adopt " + std::to_string(e.address));
    }
    void destroy() override
    {
        journal->push_back("destroy " + std::to_string(start.card.address));
        // The viewer must come from new, and nobody may touch it after this call; the journal
        // entry is written first because it reads a member.
        delete this;
    }

    KvmViewerStart start;
    OsDeviceBoundEventPayload emulator;
    OsDeviceBoundEventPayload atx;
    wxString serial;
    std::vector<std::string>* journal;
};

inline DeviceEvent report(uint16_t conn, uint32_t addr, uint16_t product, uint8_t state, uint32_t hub,
                          const wxString& serial = "", uint16_t vendor = kVendor)
{
    DeviceEvent e;
    e.connectionId = conn;
    e.address = addr;
    e.idVendor = vendor;
    e.idProduct = product;
    e.state = state;
    e.parentHubAddress = hub;
    e.deviceSerial = serial;
    return e;
}

inline OsDeviceBoundEventPayload bound(uint16_t conn, uint32_t addr, uint16_t product, uint32_t hub,
                                       const wxString& serial = "", uint16_t vendor = kVendor)
{
    OsDeviceBoundEventPayload p;
    p.connectionId = conn;
    p.address = addr;
    p.idVendor = vendor;
    p.idProduct = product;
    // The bound record holds the hub address signed, so 0xFFFFFFFF becomes -1 here while report()
    // keeps it unsigned.
    p.parentHubAddress = int32_t(hub);
    p.deviceSerial = serial;
    p.connectionName = "SERVER";
    return p;
}
