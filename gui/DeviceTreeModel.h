#pragma once
// The device tree's model: server nodes, device and hub nodes (nested under hubs when the
// user shows a server's hubs), placeholder hubs, labels, icons and order. It works on a
// TreeOps so it runs the same on the window's tree control and on the test tree.
//
// Nodes are found through indices kept beside the tree (connection id -> server node,
// (connection id, address) and (connection id, container id) -> device node), and a new
// node is inserted at its sorted place, so one record costs the same however many devices
// the tree holds.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

#include "core/Application.h"
#include "gui/DeviceLabels.h"
#include "gui/TreeItemData.h"
#include "gui/TreeOps.h"

class DeviceTreeModel {
public:
    // May change the icon a new device node gets (the KVM part's hook).
    using IconHook = std::function<void(const DeviceEvent&, int*)>;

    DeviceTreeModel(TreeOps& tree, Application* application);

    // Adds the root node ("USB Servers").
    void addRoot();
    void setRootLabel(const wxString& suffix);

    void handleConnectionEvent(const ConnectionEvent& record);
    // The hub list, then the node of the device.
    void handleDeviceEvent(const DeviceEvent& record);
    void addDeviceNode(const DeviceEvent& record);
    // Shows or hides the hubs of one server after its "/General/ShowHubs" setting flipped.
    void rebuildServerTree(uint16_t connectionId);

    void updateDeviceLabel(const wxTreeItemId& item);
    void relabelTree(const wxTreeItemId& item);
    void sortTreeRecursively(const wxTreeItemId& item);
    // Puts a relabelled node back at its sorted place; returns the node (a new one if moved).
    wxTreeItemId keepSorted(const wxTreeItemId& item);

    wxTreeItemId findServerItem(uint16_t connectionId) const;
    wxTreeItemId findDeviceItem(uint16_t connectionId, uint32_t address) const;
    wxTreeItemId findChildByPort(const wxTreeItemId& parent, uint8_t port) const;
    wxTreeItemId findDeviceByVendorContainer(uint16_t idVendor, const Id16& containerID, uint8_t prefix) const;
    // Moves a node with its subtree; returns the node's new id.
    wxTreeItemId moveTreeItem(const wxTreeItemId& item, const wxTreeItemId& newParent);

    DeviceTreeItemData* deviceData(const wxTreeItemId& item) const;
    ConnectionTreeItemData* serverData(const wxTreeItemId& item) const;

    bool showHubs(const wxString& serverSerial) const;
    const std::vector<DeviceEvent>& hubEvents() const { return hubs; }
    size_t indexedDevices() const { return byAddress.size(); }

    void setIconHook(IconHook hook) { iconHook = std::move(hook); }
    // Texts are looked up once; call again after the language changes.
    void retranslate();

private:
    struct ContainerKey {
        uint16_t connectionId;
        uint8_t prefix;
        Id16 id;
        bool operator<(const ContainerKey& o) const
        {
            if (connectionId != o.connectionId)
                return connectionId < o.connectionId;
            if (prefix != o.prefix)
                return prefix < o.prefix;
            return id < o.id;
        }
    };

    wxTreeItemId findNode(uint16_t connectionId, uint32_t address, const Id16& containerID, uint8_t prefix) const;
    wxTreeItemId findOrMakeParentHub(const wxTreeItemId& server, const DeviceEvent& record);
    wxTreeItemId insertSorted(const wxTreeItemId& parent, const wxString& text, int image, TreeItemData* data);
    size_t sortedPosition(const wxTreeItemId& parent, const wxString& text, const wxTreeItemId& skip) const;
    void removeNode(const wxTreeItemId& item);
    void removeEmptyPlaceholder(const wxTreeItemId& item);
    void index(const wxTreeItemId& item);
    void unindex(const wxTreeItemId& item);
    void unindexSubtree(const wxTreeItemId& item);
    void expandPath(const wxTreeItemId& item);
    bool autoExpand() const;

    struct Snapshot;
    Snapshot snapshot(const wxTreeItemId& item) const;
    wxTreeItemId restore(Snapshot& snap, const wxTreeItemId& parent, bool sorted);
    bool canHangUnder(const wxTreeItemId& item, const wxTreeItemId& parent) const;

    TreeOps& tree;
    Application* app;
    TreeTexts texts;
    uint16_t makerVendorId = 0x1209;
    IconHook iconHook;
    std::vector<DeviceEvent> hubs;
    std::unordered_map<uint16_t, wxTreeItemId> servers;
    std::unordered_map<uint64_t, wxTreeItemId> byAddress;
    std::map<ContainerKey, wxTreeItemId> byContainer;
};
