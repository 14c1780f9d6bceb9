/*
 * Builds server and device records with fixed filler values, so that a test names only the fields
 * it cares about. A server record and the device records of the same connection carry the same
 * uuid bytes, derived from the connection id. Ownership rests on that: usedHere() copies the
 * device's connection uuid into the bound uuid, while usedBy() writes a foreign pattern there.
 */
#pragma once
// Records for the device-tree tests and the tree benchmark.

#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"

inline ConnectionEvent serverRecord(uint16_t id, const wxString& name, int32_t state = kConnectionLoggedIn,
                                    bool secure = false, const wxString& serial = "")
{
    ConnectionEvent r;
    r.connectionId = id;
    r.serverName = name;
    r.serverSerial = serial.empty() ? "SER-" + name : serial;
    r.state = state;
    r.secure = secure;
    // The id is cut to one byte, so ids 1 and 257 would share a uuid.
    r.uuid.fill(uint8_t(id));
    r.serverMajor = 5;
    r.serverMinor = 1;
    return r;
}

inline DeviceEvent deviceRecord(uint16_t connectionId, uint32_t address, const wxString& product, uint8_t cls = 8,
                                uint8_t protocol = 0, const wxString& serverSerial = "")
{
    DeviceEvent d;
    d.connectionId = connectionId;
    d.address = address;
    d.product = product;
    d.vendor = "Vendor";
    d.idVendor = 0x0951;
    d.idProduct = 0x1666;
    d.state = kDevicePresent;
    d.numConfigurations = 1;
    d.firstInterfaceClass = cls;
    d.firstInterfaceProtocol = protocol;
    d.serverSerial = serverSerial;
    // Must stay the same fill as in serverRecord(), or usedHere() would no longer name this
    // client's connection.
    d.connectionUUID.fill(uint8_t(connectionId));
    return d;
}

// The record of the device in use by this client (same uuid as its connection).
inline DeviceEvent usedHere(DeviceEvent d)
{
    d.state = kDevicePresent | kDeviceInUse;
    d.boundConnectionUUID = d.connectionUUID;
    return d;
}

inline DeviceEvent usedBy(DeviceEvent d, const wxString& clientId, const wxString& host)
{
    d.state = kDevicePresent | kDeviceInUse;
    // 0xEE is 238, so a connection with that id would look like the owner itself.
    d.boundConnectionUUID.fill(0xEE);
    d.clientId = clientId;
    d.boundClientHostname = host;
    return d;
}

inline DeviceEvent hubRecord(uint16_t connectionId, uint32_t address, uint8_t ports, uint16_t vendor,
                             const wxString& serverSerial, uint32_t parent = 0, uint8_t parentPort = 0)
{
    DeviceEvent d = deviceRecord(connectionId, address, "Hub chip", 9, 0, serverSerial);
    d.idVendor = vendor;
    d.idProduct = 0x0004;
    d.numPorts = ports;
    d.parentHubAddress = parent;
    d.parentHubPort = parentPort;
    return d;
}
