#pragma once
// What the KVM manager and the hub manager need of the running client: its settings, the
// connection table's nicknames, the client driver's attached devices and the connections.
// The daemon and the window use LocalKvmEnvironment; tests bring their own.

#include <cstdint>

#include <wx/string.h>

class Application;
class DeviceEvent;
class LocalApplication;
class Message;

class KvmEnvironment {
public:
    virtual ~KvmEnvironment() = default;
    virtual Application& settings() = 0;
    // The device's nickname in the connection table; empty when none or not found.
    virtual wxString deviceNickname(uint16_t connectionId, uint32_t address) = 0;
    // A copy of the device's record in the connection table; false when not found.
    virtual bool findDevice(uint16_t connectionId, uint32_t address, DeviceEvent& out)
    {
        (void)connectionId;
        (void)address;
        (void)out;
        return false;
    }
    // The vhci_hcd port plus one of a locally attached device; 0 when not attached.
    virtual uint16_t attachedPort(uint16_t connectionId, uint32_t address) = 0;
    // Any thread. True: the connection took the message. False: no such connection, the
    // message is still the caller's.
    virtual bool queueMsg(uint16_t connectionId, Message& msg) = 0;
};

class LocalKvmEnvironment : public KvmEnvironment {
public:
    explicit LocalKvmEnvironment(LocalApplication& application) : application(application) {}
    Application& settings() override;
    wxString deviceNickname(uint16_t connectionId, uint32_t address) override;
    bool findDevice(uint16_t connectionId, uint32_t address, DeviceEvent& out) override;
    uint16_t attachedPort(uint16_t connectionId, uint32_t address) override;
    bool queueMsg(uint16_t connectionId, Message& msg) override;

private:
    LocalApplication& application;
};
