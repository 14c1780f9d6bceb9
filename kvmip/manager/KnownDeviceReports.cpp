/*
 * Keeps a bounded list of reports and a hash index of list iterators in step: what enters or
 * leaves one does so in the other.
 */
#include "kvmip/manager/KnownDeviceReports.h"

#include "kvmip/manager/KvmDevices.h"

void KnownDeviceReports::remember(const DeviceEvent& device)
{
    const uint64_t key = kvmDeviceKey(device.connectionId, device.address);
    auto found = index.find(key);
    if (found != index.end()) {
        *found->second = device;
        return;
    }
    // With capacity 0 the list is empty here, so front() below would have no element to read.
    if (capacity == 0)
        return;
    if (reports.size() >= capacity) {
        // Goes before pop_front, because the key is read from the report that is about to be
        // destroyed.
        index.erase(kvmDeviceKey(reports.front().connectionId, reports.front().address));
        reports.pop_front();
    }
    reports.push_back(device);
    // std::list iterators stay valid while other elements are added or erased, so the index can
    // hold them.
    index.emplace(key, std::prev(reports.end()));
}

void KnownDeviceReports::forget(uint16_t connectionId, uint32_t address)
{
    auto found = index.find(kvmDeviceKey(connectionId, address));
    if (found == index.end())
        return;
    reports.erase(found->second);
    index.erase(found);
}

const DeviceEvent* KnownDeviceReports::find(uint16_t connectionId, uint32_t address) const
{
    auto found = index.find(kvmDeviceKey(connectionId, address));
    return found == index.end() ? nullptr : &*found->second;
}
