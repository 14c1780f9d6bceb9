/*
 * Keeps a list of devices and a hash index from address to list position in step. Adding and
 * erasing update both, which works because a list iterator stays valid while other nodes come and
 * go. Assignments that copy items in rebuild the index.
 */
#include "core/DeviceList.h"

#include <iterator>

DeviceList& DeviceList::operator=(const DeviceList& other)
{
    if (this != &other) {
        items = other.items;
        // The index still refers to the nodes as they were before the copy, so it is rebuilt.
        reindex();
    }
    return *this;
}

DeviceList& DeviceList::operator=(std::initializer_list<DeviceEvent> devices)
{
    items.assign(devices.begin(), devices.end());
    reindex();
    return *this;
}

void DeviceList::reindex()
{
    index.clear();
    index.reserve(items.size());
    // For a repeated address emplace keeps the first entry, so find returns the one nearest the
    // front.
    for (auto it = items.begin(); it != items.end(); ++it)
        index.emplace(it->address, it);
}

DeviceEvent* DeviceList::find(uint32_t address)
{
    auto it = index.find(address);
    return it == index.end() ? nullptr : &*it->second;
}

const DeviceEvent* DeviceList::find(uint32_t address) const
{
    auto it = index.find(address);
    return it == index.end() ? nullptr : &*it->second;
}

void DeviceList::put(DeviceEvent&& device)
{
    auto it = index.find(device.address);
    if (it != index.end()) {
        *it->second = std::move(device);
        return;
    }
    items.push_front(std::move(device));
    // The address is read from the stored node because device has been moved from.
    index.emplace(items.front().address, items.begin());
}

void DeviceList::push_back(DeviceEvent device)
{
    auto it = index.find(device.address);
    if (it != index.end()) {
        *it->second = std::move(device);
        return;
    }
    items.push_back(std::move(device));
    index.emplace(items.back().address, std::prev(items.end()));
}

bool DeviceList::erase(uint32_t address)
{
    auto it = index.find(address);
    if (it == index.end())
        return false;
    // The node goes first, since its iterator is stored in the index entry.
    items.erase(it->second);
    index.erase(it);
    return true;
}

void DeviceList::clear()
{
    items.clear();
    index.clear();
}

const DeviceEvent& DeviceList::operator[](size_t i) const
{
    return *std::next(items.begin(), long(i));
}
