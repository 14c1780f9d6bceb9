#pragma once
// The payloads with a text form: requests about servers and devices that scripts may also
// send through the command interface's "EVT" command.

#include <cstdint>

#include <wx/string.h>

#include "core/EventBus.h"
#include "core/SerializablePayload.h"

// One device of one server connection.
class QualifiedAddressPayload : public SerializablePayload {
public:
    QX_SERIALIZABLE_PAYLOAD(QualifiedAddressPayload)
    QualifiedAddressPayload() = default;
    QualifiedAddressPayload(uint32_t addr, uint16_t connId) : address(addr), connectionId(connId) {}
    uint32_t address = 0;
    uint16_t connectionId = 0;
};

// One device plus a text (custom event, password, nickname, hook, colour, status ...).
class AddressConnIdStringPayload : public SerializablePayload {
public:
    QX_SERIALIZABLE_PAYLOAD(AddressConnIdStringPayload)
    AddressConnIdStringPayload() = default;
    AddressConnIdStringPayload(uint32_t addr, uint16_t connId, const wxString& text)
        : address(addr), connectionId(connId), string(text) {}
    uint32_t address = 0;
    uint16_t connectionId = 0;
    wxString string;
};

// One text (relay address, custom command, server serial, stop-using filter).
class StringPayload : public SerializablePayload {
public:
    QX_SERIALIZABLE_PAYLOAD(StringPayload)
    StringPayload() = default;
    explicit StringPayload(const wxString& text) : string(text) {}
    wxString string;
};

// A manual server.
class HostPortPayload : public SerializablePayload {
public:
    QX_SERIALIZABLE_PAYLOAD(HostPortPayload)
    HostPortPayload() = default;
    HostPortPayload(const wxString& h, int32_t p) : host(h), port(p) {}
    wxString host;
    int32_t port = 0;
};

// A device type to ignore on a server, optionally only with this serial.
class IgnoreDevicePayload : public SerializablePayload {
public:
    QX_SERIALIZABLE_PAYLOAD(IgnoreDevicePayload)
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t connectionId = 0;
    wxString deviceSerial;
    bool qualifyBySerial = false;
};

// An auto-use rule to switch; state holds the device's state bits.
class ToggleAutoUsePayload : public SerializablePayload {
public:
    QX_SERIALIZABLE_PAYLOAD(ToggleAutoUsePayload)
    wxString serverSerial;
    wxString serverName;
    wxString serverInterfaceName;
    uint16_t idProduct = 0;
    uint16_t idVendor = 0;
    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint8_t state = 0;
};

// New name for the server with this serial.
class RenameServerPayload : public SerializablePayload {
public:
    QX_SERIALIZABLE_PAYLOAD(RenameServerPayload)
    wxString serverSerial;
    wxString serverName;
};

// A reverse client to add to or remove from a server.
class ReversePayload : public SerializablePayload {
public:
    QX_SERIALIZABLE_PAYLOAD(ReversePayload)
    wxString serverSerial;
    wxString clientHost;
    int32_t clientPort = 0;
};

// A device nickname; vendor and product 0xFFFF with an empty serial name the device by
// its address alone.
class SetDeviceNicknamePayload : public SerializablePayload {
public:
    QX_SERIALIZABLE_PAYLOAD(SetDeviceNicknamePayload)
    SetDeviceNicknamePayload() = default;
    SetDeviceNicknamePayload(uint32_t addr, uint16_t connId, uint16_t vendor, uint16_t product,
                             const wxString& serial, const wxString& name)
        : address(addr), connectionId(connId), idVendor(vendor), idProduct(product), deviceSerial(serial), nickname(name) {}
    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    wxString deviceSerial;
    wxString nickname;
};

// Hand a device of one connection to another client.
class SendToGadgetPayload : public SerializablePayload {
public:
    QX_SERIALIZABLE_PAYLOAD(SendToGadgetPayload)
    uint32_t address = 0;
    uint16_t myConnectionId = 0;
    uint16_t targetConnectionId = 0;
};

// Switch the relay service of the server with this serial.
class ToggleSkyloomPayload : public SerializablePayload {
public:
    QX_SERIALIZABLE_PAYLOAD(ToggleSkyloomPayload)
    bool on = false;
    wxString serverSerial;
};

// The time one ping took to be answered. Its element carries no "eventId".
class ConnectionLatencyStatisticPayload : public SerializablePayload {
public:
    QX_SERIALIZABLE_PAYLOAD(ConnectionLatencyStatisticPayload)
    uint16_t connectionId = 0;
    float latency = 0;  // milliseconds
    wxString connectionName;

protected:
    bool writesEventId() const override { return false; }
};
