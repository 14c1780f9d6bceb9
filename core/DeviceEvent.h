#pragma once
// Snapshot of one USB device of a server, posted as EVT_DEVICE_CHANGED for each device
// record a server sends, and kept by the connection table, the device-use logic and the
// front ends.

#include <cstdint>

#include <tinyxml2.h>
#include <wx/object.h>
#include <wx/string.h>

#include "core/EventBus.h"

namespace xmlattr {
class Sink;
}
#include "core/IdBase64.h"

// Bits of DeviceEvent::state; a state of 0 means the device is gone.
enum DeviceStateBits : uint8_t {
    kDevicePresent = 0x01,
    kDeviceInUse = 0x02,
};

inline bool isDevicePresent(uint8_t state) { return (state & kDevicePresent) != 0; }
inline bool isDeviceInUse(uint8_t state) { return (state & kDeviceInUse) != 0; }
inline bool isDeviceGone(uint8_t state) { return state == 0; }

// USB class code of a hub in firstInterfaceClass.
constexpr uint8_t kUsbHubClass = 9;

class DeviceEvent : public wxObject {
public:
    QX_PAYLOAD_CLASS(DeviceEvent)

    wxString vendor;
    wxString product;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint8_t state = 0;
    wxString serverSerial;
    wxString serverName;
    wxString serverInterfaceName;
    wxString deviceSerial;
    Id16 connectionUUID {};
    Id16 boundConnectionUUID {};
    Bytes4 boundConnectionIp {};
    Id16 boundConnectionIp6 {};
    wxString boundClientHostname;
    wxString nickname;
    wxString clientId;
    uint8_t numConfigurations = 0;
    uint8_t numInterfacesInFirstConfiguration = 0;
    uint8_t firstInterfaceClass = 0;
    uint8_t firstInterfaceSubClass = 0;
    uint8_t firstInterfaceProtocol = 0;
    bool hideClientInfo = false;
    bool badSerial = false;
    uint8_t parentHubPort = 0;
    uint32_t parentHubAddress = 0;
    Id16 parentHubContainerID {};
    uint8_t parentHubContainerIDPrefix = 0;
    Id16 containerID {};
    uint8_t containerIDPrefix = 0;
    uint8_t numPorts = 0;
    wxString boundTime;

    bool isPresent() const { return isDevicePresent(state); }
    bool isInUse() const { return isDeviceInUse(state); }
    bool isHub() const { return firstInterfaceClass == kUsbHubClass; }

    // The "device" element with every field from "vendor" to "boundTime" as attributes.
    tinyxml2::XMLElement* toXMLElement(tinyxml2::XMLDocument& doc) const;
    // The same attributes, in the same order, to any sink.
    void writeAttributes(xmlattr::Sink& out) const;
    // The element printed on its own (one empty-element tag and a line feed).
    wxString toXML() const;
    // A record from one "device" element; never fails as a whole (bad ids are logged).
    static DeviceEvent fromXML(const tinyxml2::XMLElement& element);
    // Parses text holding one element; false (record untouched) when it is not XML.
    static bool fromXML(const wxString& text, DeviceEvent& record);
};

bool operator==(const DeviceEvent& a, const DeviceEvent& b);
inline bool operator!=(const DeviceEvent& a, const DeviceEvent& b) { return !(a == b); }
