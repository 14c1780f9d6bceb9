#include "core/ConnectionTable.h"

#include <algorithm>

DeviceEvent* ConnectionState::findDevice(uint32_t address)
{
    for (DeviceEvent& d : devices) {
        if (d.address == address)
            return &d;
    }
    return nullptr;
}

const DeviceEvent* ConnectionState::findDevice(uint32_t address) const
{
    return const_cast<ConnectionState*>(this)->findDevice(address);
}

void ConnectionState::applyDeviceEvent(const DeviceEvent& device)
{
    auto it = std::find_if(devices.begin(), devices.end(),
                           [&](const DeviceEvent& d) { return d.address == device.address; });
    if (device.state == 0) {
        // The device is gone: forget it and whatever local nodes it had.
        if (it != devices.end()) {
            devices.erase(it);
            osDeviceNames.erase(device.address);
        }
        return;
    }
    if (it != devices.end())
        *it = device;
    else
        devices.insert(devices.begin(), device);
    // Present and free again: the nodes it had while used here belong to nobody now.
    if ((device.state & 1) && !(device.state & 2))
        osDeviceNames.erase(device.address);
}

void ConnectionState::addOsDeviceName(uint32_t address, const wxString& name)
{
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
