#pragma once
// Data carried by the nodes of the device tree. Every node's data is a copy of the last
// record for it; other code finds nodes again by the (connection id, address) key, never
// by holding on to a node or its data across events.

#include <cstdint>

#include <wx/colour.h>
#include <wx/font.h>
#include <wx/treebase.h>

#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"

enum TreeItemKind : int { kRootItem = 0, kServerItem = 1, kDeviceItem = 2 };

class TreeItemData : public wxTreeItemData {
public:
    explicit TreeItemData(int itemKind) : kind(itemKind) {}
    const int kind;
};

class RootTreeItemData : public TreeItemData {
public:
    RootTreeItemData() : TreeItemData(kRootItem) {}
};

// A server node: every field of the connection record it was made from.
class ConnectionTreeItemData : public TreeItemData, public ConnectionEvent {
public:
    explicit ConnectionTreeItemData(const ConnectionEvent& record) : TreeItemData(kServerItem), ConnectionEvent(record) {}
};

// A device or hub node: the fields of its last record plus what the client itself adds.
class DeviceTreeItemData : public TreeItemData, public DeviceEvent {
public:
    DeviceTreeItemData() : TreeItemData(kDeviceItem) {}
    DeviceTreeItemData(const DeviceTreeItemData& other) = default;

    // Takes the record's fields; the local names are dropped when the device stops being
    // in use, the suffix stays.
    void update(const DeviceEvent& record);

    // A stand-in for a parent hub that has not reported itself yet.
    static DeviceTreeItemData* makePlaceholder(const DeviceEvent& child);
    bool isPlaceholderHub() const { return isHub() && idVendor == 0 && idProduct == 0; }

    wxString osDeviceNames;  // local serial device names bound to it, joined by ","
    wxString osVideoDevice;
    wxString labelSuffix;
    DeviceEvent lastEvent;
};

inline bool isAllZero(const Id16& id)
{
    for (uint8_t b : id)
        if (b)
            return false;
    return true;
}

// The key of a device node within its server: connection id and address.
inline uint64_t deviceKey(uint16_t connectionId, uint32_t address)
{
    return (uint64_t(connectionId) << 32) | address;
}
