#pragma once
// The application's picture of every open server connection: the connection's last
// ConnectionEvent, its devices' DeviceEvents and the serial-port names tied to them.
//
// The table lives in LocalApplication under connectionTableMutex. Only the main thread
// writes it; other threads use LocalApplication's finders, which copy what they need out
// under the lock. Code on the main thread may take the lock and walk the records in
// place, but must not call a finder while holding it (the lock is not recursive); it may
// also read them without the lock (readConnectionTable), as no other thread writes.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <wx/object.h>
#include <wx/string.h>

#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "core/DeviceList.h"

// The record of one open connection.
class ConnectionState : public wxObject {
public:
    // Most devices kept of one server; records of further addresses are ignored.
    static constexpr size_t kMaxDevicesPerServer = 4096;

    ConnectionEvent connectionEvent;
    // One entry per device address, the most recently added first.
    DeviceList devices;
    size_t deviceLimit = kMaxDevicesPerServer;
    // Local serial-port names bound to a device, several joined by ",".
    std::unordered_map<uint32_t, wxString> osDeviceNames;
    bool deviceLimitLogged = false;

    DeviceEvent* findDevice(uint32_t address);
    const DeviceEvent* findDevice(uint32_t address) const;
    // Keeps devices and osDeviceNames in step with one device record of this connection.
    // False (and one log line per connection) when a new device would pass the limit.
    bool applyDeviceEvent(DeviceEvent device);
    // Notes one more local node name for the device (repeats are kept).
    void addOsDeviceName(uint32_t address, const wxString& name);
    // The names noted for the device, empty when none.
    wxString osDeviceNamesOf(uint32_t address) const;
};

// Connection id to record, walked in the order the connections first appeared.
class ConnectionTable {
public:
    using Records = std::vector<std::unique_ptr<ConnectionState>>;

    ConnectionState* find(uint16_t connectionId);
    const ConnectionState* find(uint16_t connectionId) const;
    // Adds an empty record for the id (which must not be in the table yet).
    ConnectionState& add(uint16_t connectionId);
    // Removes and destroys the record; false when there was none.
    bool remove(uint16_t connectionId);
    void clear() { records.clear(); }

    size_t size() const { return records.size(); }
    bool empty() const { return records.empty(); }
    Records::const_iterator begin() const { return records.begin(); }
    Records::const_iterator end() const { return records.end(); }

private:
    Records records;
};

// The connection states of ConnectionEvent::state that count as open (connected or
// connecting); anything else, closed above all, ends the record.
inline bool isOpenConnectionState(int32_t state)
{
    return (state & 5) != 0;
}
