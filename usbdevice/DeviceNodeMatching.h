#pragma once
// Ties a local device node that the kernel made for an attached device (a ttyACM port, a
// capture device, a sound card), reported with the vhci_hcd port it hangs on, to the
// remote device the driver attached on that port.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include <wx/string.h>

#include "core/IdBase64.h"
#include "core/RequestPayloads.h"

// What the matching reads outside the driver. An empty member finds nothing.
struct DeviceNodeSources {
    // The connection's name (its server serial once logged in); empty when unknown.
    std::function<wxString(uint16_t connectionId)> connectionName;
    // The device's serial text and ids from the connection table; found false when absent.
    std::function<wxString(uint16_t connectionId, uint32_t address, uint16_t& idVendor, uint16_t& idProduct,
                           bool& found)>
        findDeviceSerial;
    // The device's parent-hub values from the connection table; found false when absent.
    std::function<void(uint16_t connectionId, uint32_t address, uint32_t& parentHubAddress, Id16& parentHubContainerID,
                       uint8_t& parentHubContainerIDPrefix, uint8_t& parentHubPort, bool& found)>
        findDeviceInfo;
};

// The attached device on a port: the device key of the first attachedPorts entry (device
// key -> port + 1) whose value is vhciPort. None for vhciPort 0 or a port without device.
std::optional<uint64_t> deviceOnPort(const std::unordered_map<uint64_t, uint16_t>& attachedPorts, uint16_t vhciPort);

// The bound event's payload for a node of the device with that key, or null when the
// connection has no name or the connection table lacks the device.
std::unique_ptr<OsDeviceBoundEventPayload> boundNodePayload(const OSDeviceAddedPayload& node, uint64_t deviceKey,
                                                            const DeviceNodeSources& sources);

// The added/bound event pairs the driver handles; only some pass the added event on.
struct DeviceNodeEventPair {
    int added;
    int bound;
    bool passOn;
};
extern const DeviceNodeEventPair kDeviceNodeEventPairs[6];
// The pair of an added-event id; null for any other id.
const DeviceNodeEventPair* deviceNodeEventPair(int addedId);
