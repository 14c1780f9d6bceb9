/*
 * Converts a USB device record to a "device" XML element and back, and compares two records. All
 * output goes through writeAttributes, which hands each field to a sink; toXMLElement supplies a
 * sink that fills an element, and toXML prints that element. Reading starts from a default record
 * and fills it attribute by attribute, so one bad id does not cost the rest. The attribute names
 * in writeAttributes and fromXML must stay equal, since nothing else ties the two lists together.
 */
#include "core/DeviceEvent.h"

#include <wx/log.h>

#include "core/XmlAttributes.h"

using namespace xmlattr;

namespace {
// The message names the attribute; boundConnectionUUID's message has always had a comma,
// and log watchers match it.
void readId(const tinyxml2::XMLElement& e, const char* name, const char* message, uint8_t* dest, std::size_t size)
{
    // An empty or absent id is normal, for instance for a device nobody has bound, and leaves the
    // zeros of the fresh record without a log line.
    wxString text = readText(e, name);
    if (text.empty())
        return;
    // message is used as the format string, so each caller's text must hold exactly one %s for the
    // undecodable value.
    if (decodeBase64(text, dest, size) < 0)
        wxLogError(message, text);
}

// Narrows to the field's type without a range check: 300 read as uint8_t becomes 44. Values that
// matter beyond the type's range need their own check.
template <class T>
T readNumber(const tinyxml2::XMLElement& e, const char* name)
{
    return static_cast<T>(readLong(e, name));
}
}

// The element belongs to doc and is not yet part of its tree; the caller inserts it and must keep
// doc alive while using it.
tinyxml2::XMLElement* DeviceEvent::toXMLElement(tinyxml2::XMLDocument& doc) const
{
    tinyxml2::XMLElement* e = doc.NewElement("device");
    xmlattr::ElementSink sink(*e);
    writeAttributes(sink);
    return e;
}

// The order of these calls is the order in which a sink receives the attributes. Keeping the list
// in one place gives every sink the same names and order, so a new field needs only one line here
// for output.
void DeviceEvent::writeAttributes(xmlattr::Sink& out) const
{
    out.text("vendor", vendor);
    out.text("product", product);
    out.number("idVendor", idVendor);
    out.number("idProduct", idProduct);
    out.number("address", address);
    out.number("connectionId", connectionId);
    out.number("state", state);
    out.text("serverSerial", serverSerial);
    out.text("serverName", serverName);
    out.text("serverInterfaceName", serverInterfaceName);
    out.text("deviceSerial", deviceSerial);
    // Binary ids are passed on as base64 text. The sink is handed a bare pointer, so a new sink
    // should use the text during the call and not keep the pointer.
    out.text("connectionUUID", idBase64Text(connectionUUID).data());
    out.text("boundConnectionUUID", idBase64Text(boundConnectionUUID).data());
    // Four bytes, not a 16-byte id, hence the general encoder where the neighbouring fields use
    // the id one.
    out.text("boundConnectionIp", base64Text(boundConnectionIp).data());
    out.text("boundConnectionIp6", idBase64Text(boundConnectionIp6).data());
    out.text("boundClientHostname", boundClientHostname);
    out.text("nickname", nickname);
    out.text("clientId", clientId);
    out.number("numConfigurations", numConfigurations);
    out.number("numInterfacesInFirstConfiguration", numInterfacesInFirstConfiguration);
    out.number("firstInterfaceClass", firstInterfaceClass);
    out.number("firstInterfaceSubClass", firstInterfaceSubClass);
    out.number("firstInterfaceProtocol", firstInterfaceProtocol);
    out.flag("hideClientInfo", hideClientInfo);
    out.flag("badSerial", badSerial);
    out.number("parentHubPort", parentHubPort);
    out.number("parentHubAddress", parentHubAddress);
    out.text("parentHubContainerID", idBase64Text(parentHubContainerID).data());
    out.number("parentHubContainerIDPrefix", parentHubContainerIDPrefix);
    out.text("containerID", idBase64Text(containerID).data());
    out.number("containerIDPrefix", containerIDPrefix);
    out.number("numPorts", numPorts);
    out.text("boundTime", boundTime);
}

wxString DeviceEvent::toXML() const
{
    tinyxml2::XMLDocument doc;
    // Inserting the element makes it the document's root, which is what gets printed; both are
    // released when doc goes out of scope.
    doc.InsertEndChild(toXMLElement(doc));
    return printDocument(doc);
}

DeviceEvent DeviceEvent::fromXML(const tinyxml2::XMLElement& e)
{
    DeviceEvent r;
    r.vendor = readText(e, "vendor");
    r.product = readText(e, "product");
    r.idVendor = readNumber<uint16_t>(e, "idVendor");
    r.idProduct = readNumber<uint16_t>(e, "idProduct");
    r.address = static_cast<uint32_t>(readULong(e, "address"));
    r.connectionId = readNumber<uint16_t>(e, "connectionId");
    r.state = readNumber<uint8_t>(e, "state");
    r.serverSerial = readText(e, "serverSerial");
    r.serverName = readText(e, "serverName");
    r.serverInterfaceName = readText(e, "serverInterfaceName");
    r.deviceSerial = readText(e, "deviceSerial");
    // The last argument is the room in the target array, 16 bytes for an Id16 and 4 for a Bytes4.
    // It must follow the field's type if that ever changes, because readId sees only a pointer.
    readId(e, "connectionUUID", "Failed to base64 decode connectionUUID (%s)", r.connectionUUID.data(), 16);
    readId(e, "boundConnectionUUID", "Failed to base64 decode boundConnectionUUID, (%s)", r.boundConnectionUUID.data(), 16);
    readId(e, "boundConnectionIp", "Failed to base64 decode boundConnectionIp (%s)", r.boundConnectionIp.data(), 4);
    readId(e, "boundConnectionIp6", "Failed to base64 decode boundConnectionIp6 (%s)", r.boundConnectionIp6.data(), 16);
    r.boundClientHostname = readText(e, "boundClientHostname");
    r.nickname = readText(e, "nickname");
    r.clientId = readText(e, "clientId");
    r.numConfigurations = readNumber<uint8_t>(e, "numConfigurations");
    r.numInterfacesInFirstConfiguration = readNumber<uint8_t>(e, "numInterfacesInFirstConfiguration");
    r.firstInterfaceClass = readNumber<uint8_t>(e, "firstInterfaceClass");
    r.firstInterfaceSubClass = readNumber<uint8_t>(e, "firstInterfaceSubClass");
    r.firstInterfaceProtocol = readNumber<uint8_t>(e, "firstInterfaceProtocol");
    r.hideClientInfo = readBool(e, "hideClientInfo");
    r.badSerial = readBool(e, "badSerial");
    r.parentHubPort = readNumber<uint8_t>(e, "parentHubPort");
    r.parentHubAddress = readNumber<uint32_t>(e, "parentHubAddress");
    readId(e, "parentHubContainerID", "Failed to base64 decode parentHubContainerID (%s)", r.parentHubContainerID.data(), 16);
    r.parentHubContainerIDPrefix = readNumber<uint8_t>(e, "parentHubContainerIDPrefix");
    readId(e, "containerID", "Failed to base64 decode containerID (%s)", r.containerID.data(), 16);
    r.containerIDPrefix = readNumber<uint8_t>(e, "containerIDPrefix");
    r.numPorts = readNumber<uint8_t>(e, "numPorts");
    // Kept as the text received, unlike the connection's connectedTime, which is parsed into
    // seconds. Two spellings of the same moment therefore compare as different.
    r.boundTime = readText(e, "boundTime");
    return r;
}

bool DeviceEvent::fromXML(const wxString& text, DeviceEvent& record)
{
    tinyxml2::XMLDocument doc;
    // Returning before the assignment keeps the caller's record as it was when the text does not
    // parse.
    if (!parseDocument(text, doc))
        return false;
    // Any root element is accepted whatever its name, so the caller must know that the text
    // describes a device.
    record = fromXML(*doc.RootElement());
    return true;
}

// Compares every field, including descriptive ones such as nickname and boundTime, so a change in
// any of them makes the records differ. A field added to the class must be added here as well as
// in writeAttributes and fromXML.
bool operator==(const DeviceEvent& a, const DeviceEvent& b)
{
    return a.vendor == b.vendor && a.product == b.product && a.idVendor == b.idVendor && a.idProduct == b.idProduct
        && a.address == b.address && a.connectionId == b.connectionId && a.state == b.state
        && a.serverSerial == b.serverSerial && a.serverName == b.serverName
        && a.serverInterfaceName == b.serverInterfaceName && a.deviceSerial == b.deviceSerial
        && a.connectionUUID == b.connectionUUID && a.boundConnectionUUID == b.boundConnectionUUID
        && a.boundConnectionIp == b.boundConnectionIp && a.boundConnectionIp6 == b.boundConnectionIp6
        && a.boundClientHostname == b.boundClientHostname && a.nickname == b.nickname && a.clientId == b.clientId
        && a.numConfigurations == b.numConfigurations
        && a.numInterfacesInFirstConfiguration == b.numInterfacesInFirstConfiguration
        && a.firstInterfaceClass == b.firstInterfaceClass && a.firstInterfaceSubClass == b.firstInterfaceSubClass
        && a.firstInterfaceProtocol == b.firstInterfaceProtocol && a.hideClientInfo == b.hideClientInfo
        && a.badSerial == b.badSerial && a.parentHubPort == b.parentHubPort
        && a.parentHubAddress == b.parentHubAddress && a.parentHubContainerID == b.parentHubContainerID
        && a.parentHubContainerIDPrefix == b.parentHubContainerIDPrefix && a.containerID == b.containerID
        && a.containerIDPrefix == b.containerIDPrefix && a.numPorts == b.numPorts && a.boundTime == b.boundTime;
}
