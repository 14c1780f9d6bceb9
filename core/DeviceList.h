#pragma once
// One server's devices, newest first (the order listings show them in), with an index by
// address: finding, replacing, adding and removing a device each take constant time
// however many devices the server lists.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <list>
#include <unordered_map>
#include <vector>

#include "core/DeviceEvent.h"

class DeviceList {
public:
    using const_iterator = std::list<DeviceEvent>::const_iterator;
    using iterator = std::list<DeviceEvent>::iterator;

    DeviceList() = default;
    DeviceList(std::initializer_list<DeviceEvent> devices) { *this = devices; }
    DeviceList(const DeviceList& other) : items(other.items) { reindex(); }
    DeviceList(DeviceList&& other) noexcept = default;
    DeviceList& operator=(const DeviceList& other);
    DeviceList& operator=(DeviceList&& other) noexcept = default;
    // In the given order, the first being the newest.
    DeviceList& operator=(std::initializer_list<DeviceEvent> devices);

    DeviceEvent* find(uint32_t address);
    const DeviceEvent* find(uint32_t address) const;
    // Replaces the device of its address in place, or adds it in front.
    void put(DeviceEvent&& device);
    // Replaces the device of its address in place, or adds it at the end (as the oldest).
    void push_back(DeviceEvent device);
    // False when there was none of that address.
    bool erase(uint32_t address);
    void clear();

    size_t size() const { return items.size(); }
    bool empty() const { return items.empty(); }
    iterator begin() { return items.begin(); }
    iterator end() { return items.end(); }
    const_iterator begin() const { return items.begin(); }
    const_iterator end() const { return items.end(); }
    // The i-th newest (walks the list: for tests and small lists).
    const DeviceEvent& operator[](size_t i) const;
    std::vector<DeviceEvent> toVector() const { return {items.begin(), items.end()}; }

private:
    void reindex();

    std::list<DeviceEvent> items;
    std::unordered_map<uint32_t, iterator> index;
};
