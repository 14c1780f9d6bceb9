/*
 * Finds the remote device behind a local device node and gathers the data for its bound event.
 * deviceNodeEventPair tells which bound event answers an added event, deviceOnPort turns the port
 * into a device key, and boundNodePayload looks that key up through the given sources. A step that
 * finds nothing returns null or an empty optional.
 */
#include "usbdevice/DeviceNodeMatching.h"

#include "core/Events.h"

const DeviceNodeEventPair kDeviceNodeEventPairs[6] = {
    {EVT_OS_SERIAL_DEVICE_ADDED, EVT_OS_SERIAL_DEVICE_BOUND, false},
    {EVT_OS_VIDEO_DEVICE_ADDED, EVT_OS_VIDEO_DEVICE_BOUND, false},
    {EVT_OS_DEVICE_ADDED_114, EVT_OS_DEVICE_BOUND_115, false},
    {EVT_OS_DEVICE_ADDED_117, EVT_OS_DEVICE_BOUND_118, true},
    {EVT_OS_DEVICE_ADDED_128, EVT_OS_DEVICE_BOUND_129, false},
    {EVT_OS_SOUND_DEVICE_ADDED, EVT_OS_SOUND_DEVICE_BOUND, false},
};

// The result points into the static table, so the caller must not free it.
const DeviceNodeEventPair* deviceNodeEventPair(int addedId)
{
    for (const DeviceNodeEventPair& p : kDeviceNodeEventPairs)
        if (p.added == addedId)
            return &p;
    return nullptr;
}

std::optional<uint64_t> deviceOnPort(const std::unordered_map<uint64_t, uint16_t>& attachedPorts, uint16_t vhciPort)
{
    // Recorded ports are port + 1, so 0 (port unknown) never matches.
    if (vhciPort == 0)
        return std::nullopt;
    for (const auto& [key, port] : attachedPorts)
        if (port == vhciPort)
            return key;
    return std::nullopt;
}

std::unique_ptr<OsDeviceBoundEventPayload> boundNodePayload(const OSDeviceAddedPayload& node, uint64_t deviceKey,
                                                            const DeviceNodeSources& sources)
{
    // A device key holds the connection id above the 32-bit server address.
    const auto connectionId = static_cast<uint16_t>(deviceKey >> 32);
    // The cast keeps the low 32 bits: key 0x0000000300000007 is address 7 on connection 3.
    const auto address = static_cast<uint32_t>(deviceKey);
    // Calling an empty std::function throws, so a missing source ends the match here.
    if (!sources.connectionName || !sources.findDeviceSerial || !sources.findDeviceInfo)
        return nullptr;
    wxString name = sources.connectionName(connectionId);
    if (name.empty())
        return nullptr;
    uint16_t idVendor = 0, idProduct = 0;
    bool found = false;
    wxString serial = sources.findDeviceSerial(connectionId, address, idVendor, idProduct, found);
    if (!found)
        return nullptr;
    uint32_t hubAddress = 0;
    Id16 hubContainerID {};
    uint8_t hubContainerIDPrefix = 0, hubPort = 0;
    // The flag is still true from the serial lookup and must be cleared, or a source that leaves
    // it alone would look successful.
    found = false;
    sources.findDeviceInfo(connectionId, address, hubAddress, hubContainerID, hubContainerIDPrefix, hubPort, found);
    if (!found)
        return nullptr;
    return std::make_unique<OsDeviceBoundEventPayload>(connectionId, address, idVendor, idProduct, serial,
                                                       node.osDevice, name, static_cast<int32_t>(hubAddress),
                                                       hubContainerID, hubContainerIDPrefix, hubPort);
}
