// Device-node matching: the kernel device monitor reports each node it sees below
// vhci_hcd with its port; the driver knows which remote device it attached there.
#include <wx/app.h>

#include "core/EventBus.h"
#include "core/LocalApplication.h"
#include "usbdevice/LinuxClientDriver.h"

void LinuxClientDriver::bindNodeEvents(bool bind)
{
    for (const DeviceNodeEventPair& pair : kDeviceNodeEventPairs) {
        if (bind)
            wxTheApp->Bind(wxEVT_THREAD, &LinuxClientDriver::handleOSDeviceAdded, this, pair.added);
        else
            wxTheApp->Unbind(wxEVT_THREAD, &LinuxClientDriver::handleOSDeviceAdded, this, pair.added);
    }
}

std::shared_ptr<DeviceNodeSources> LinuxClientDriver::defaultNodeSources()
{
    auto sources = std::make_shared<DeviceNodeSources>();
    LocalApplication* app = application;
    if (app) {
        sources->connectionName = [app](uint16_t connectionId) {
            ConnectionManagerBase* manager = app->getConnectionManager();
            return manager ? manager->getConnectionName(connectionId) : wxString();
        };
    }
    // The device finders read the application's connection table; until the application
    // object offers them (or a caller passes its own sources), no node is bound.
    return sources;
}

void LinuxClientDriver::handleOSDeviceAdded(wxThreadEvent& event)
{
    const DeviceNodeEventPair* pair = deviceNodeEventPair(event.GetId());
    std::optional<OSDeviceAddedPayload> node = payloadOf<OSDeviceAddedPayload>(event);
    if (pair && node) {
        std::optional<uint64_t> key;
        {
            std::lock_guard<std::mutex> lock(attachedPortsLock);
            key = deviceOnPort(attachedPorts, node->vhciPort);
        }
        // The finders take the connection manager's and the connection table's locks:
        // called without ours, so no lock order ties them to the driver.
        if (key) {
            if (std::unique_ptr<OsDeviceBoundEventPayload> bound = boundNodePayload(*node, *key, *nodeSources))
                postEvent(pair->bound, *bound);
        }
    }
    if (!pair || pair->passOn)
        event.Skip();
}
