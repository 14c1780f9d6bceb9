#pragma once
// The latest report of every device of one KVM kind, in the order the devices were first
// reported, at most a fixed number of devices: when the list is full, the oldest goes.
// Each device is found through an index, so a flood of records costs no scan of the kept
// reports.

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

#include "core/DeviceEvent.h"

class KnownDeviceReports {
public:
    using const_iterator = std::list<DeviceEvent>::const_iterator;

    explicit KnownDeviceReports(size_t capacity) : capacity(capacity) {}
    KnownDeviceReports(const KnownDeviceReports&) = delete;
    KnownDeviceReports& operator=(const KnownDeviceReports&) = delete;

    // A device seen again keeps its place with the new report; a new one goes last.
    void remember(const DeviceEvent& device);
    void forget(uint16_t connectionId, uint32_t address);
    const DeviceEvent* find(uint16_t connectionId, uint32_t address) const;

    const_iterator begin() const { return reports.begin(); }
    const_iterator end() const { return reports.end(); }
    size_t size() const { return reports.size(); }
    bool empty() const { return reports.empty(); }
    const DeviceEvent& front() const { return reports.front(); }

private:
    size_t capacity;
    std::list<DeviceEvent> reports;  // oldest first
    std::unordered_map<uint64_t, std::list<DeviceEvent>::iterator> index;
};
