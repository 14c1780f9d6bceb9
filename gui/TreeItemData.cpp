#include "gui/TreeItemData.h"

void DeviceTreeItemData::update(const DeviceEvent& record)
{
    // Read before the assignment below overwrites state. That assignment replaces only the
    // DeviceEvent part, so the client's own fields survive.
    bool wasInUse = isDeviceInUse(state);
    static_cast<DeviceEvent&>(*this) = record;
    lastEvent = record;
    if (wasInUse && !isDeviceInUse(record.state))
        osDeviceNames.clear();
}

DeviceTreeItemData* DeviceTreeItemData::makePlaceholder(const DeviceEvent& child)
{
    auto* data = new DeviceTreeItemData;
    data->nickname = "Root Hub";
    data->connectionId = child.connectionId;
    data->address = child.parentHubAddress;
    data->firstInterfaceClass = kUsbHubClass;
    data->containerID = child.parentHubContainerID;
    data->containerIDPrefix = child.parentHubContainerIDPrefix;
    return data;
}
