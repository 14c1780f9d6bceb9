/*
 * Keeps the records of open connections in a list searched by id, and within each record the
 * devices and their local node names. Device records arrive through applyDeviceEvent, which adds,
 * replaces or drops the device and clears node names that no longer apply. No lock is taken here,
 * so callers must follow the table's locking rule.
 */
#include "core/ConnectionTable.h"

#include <algorithm>

#include <wx/log.h>

DeviceEvent* ConnectionState::findDevice(uint32_t address)
{
    return devices.find(address);
}

const DeviceEvent* ConnectionState::findDevice(uint32_t address) const
{
    return devices.find(address);
}

bool ConnectionState::applyDeviceEvent(DeviceEvent device)
{
    // Taken now because device is moved from further down.
    const uint32_t address = device.address;
    if (device.state == 0) {
        // The device is gone: forget it and whatever local nodes it had.
        if (devices.erase(address))
            osDeviceNames.erase(address);
        return true;
    }
    // The limit stops only new addresses; a known device is still updated when the list is full.
    if (!devices.find(address) && devices.size() >= deviceLimit) {
        if (!deviceLimitLogged) {
            deviceLimitLogged = true;
            wxLogError("Server %s (connection %u) lists more than %zu devices; the further ones are ignored",
                       connectionEvent.serverName, unsigned(connectionEvent.connectionId), deviceLimit);
        }
        return false;
    }
    // Present and free again: the nodes it had while used here belong to nobody now.
    const bool freed = (device.state & 1) && !(device.state & 2);
    // State 1 drops the node names after the update, while state 3, present and in use, keeps
    // them.
    devices.put(std::move(device));
    if (freed)
        osDeviceNames.erase(address);
    return true;
}

void ConnectionState::addOsDeviceName(uint32_t address, const wxString& name)
{
    // Adding "ttyS1" and then "ttyS2" gives "ttyS1,ttyS2".
    auto it = osDeviceNames.find(address);
    if (it == osDeviceNames.end())
        osDeviceNames.emplace(address, name);
    else
        it->second << "," << name;
}

wxString ConnectionState::osDeviceNamesOf(uint32_t address) const
{
    auto it = osDeviceNames.find(address);
    return it == osDeviceNames.end() ? wxString() : it->second;
}

ConnectionState* ConnectionTable::find(uint16_t connectionId)
{
    for (auto& r : records) {
        if (r->connectionEvent.connectionId == connectionId)
            return r.get();
    }
    return nullptr;
}

const ConnectionState* ConnectionTable::find(uint16_t connectionId) const
{
    return const_cast<ConnectionTable*>(this)->find(connectionId);
}

ConnectionState& ConnectionTable::add(uint16_t connectionId)
{
    // A second record with the same id would stay hidden behind the first, as lookups stop at the
    // first match. Each record has its own allocation, so the returned reference survives later
    // additions until the record is removed.
    records.push_back(std::make_unique<ConnectionState>());
    records.back()->connectionEvent.connectionId = connectionId;
    return *records.back();
}

bool ConnectionTable::remove(uint16_t connectionId)
{
    auto it = std::find_if(records.begin(), records.end(),
                           [&](const auto& r) { return r->connectionEvent.connectionId == connectionId; });
    if (it == records.end())
        return false;
    records.erase(it);
    return true;
}
