// Device-node matching: the kernel device monitor reports each node it sees below
// vhci_hcd with its port; the driver knows which remote device it attached there.
#include <type_traits>

#include <wx/app.h>

#include "core/EventBus.h"
#include "core/LocalApplication.h"
#include "usbdevice/LinuxClientDriver.h"

namespace {
// The connection table's finders, taken from the application object when it has them.
template <class App, class = void>
struct HasDeviceFinders : std::false_type {};
template <class App>
struct HasDeviceFinders<App, std::void_t<decltype(&App::findDeviceSerial), decltype(&App::findDeviceInfo)>>
    : std::true_type {};

template <class App>
void addDeviceFinders(DeviceNodeSources& sources, App* app)
{
    if constexpr (HasDeviceFinders<App>::value) {
        sources.findDeviceSerial = [app](uint16_t connectionId, uint32_t address, uint16_t& idVendor,
                                         uint16_t& idProduct, bool& found) {
            return app->findDeviceSerial(connectionId, address, idVendor, idProduct, found);
        };
        sources.findDeviceInfo = [app](uint16_t connectionId, uint32_t address, uint32_t& hubAddress,
                                       Id16& hubContainerID, uint8_t& hubContainerIDPrefix, uint8_t& hubPort,
                                       bool& found) {
            app->findDeviceInfo(connectionId, address, hubAddress, hubContainerID, hubContainerIDPrefix, hubPort,
                                found);
        };
    } else {
        (void)sources;
        (void)app;
    }
}
}  // namespace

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
    // The device finders read the application's connection table; without them (an
    // application object that has no table yet, or none at all) no node is bound.
    if (app)
        addDeviceFinders(*sources, app);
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
