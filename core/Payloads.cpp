/*
 * Maps each payload's fields to and from the attributes of one XML element. The base class calls
 * writeFields while it builds the text and readFields once the text is parsed; neither method
 * touches the element's name or its eventId. The two methods of a class form a pair that must
 * agree on the attribute names, because a value is looked up by name and a mismatch would read as
 * a missing attribute. Reading assigns each field, so values held before do not survive. A new
 * field needs a line in both methods.
 */
#include "core/Payloads.h"

#include "core/XmlAttributes.h"

using namespace xmlattr;

namespace {
// The cast decides what becomes of a number too large for the field: an unsigned T wraps, so 65537
// read as uint16_t gives 1.
template <class T>
T readNumber(const tinyxml2::XMLElement& e, const char* name)
{
    return static_cast<T>(readLong(e, name));
}
// Goes through the unsigned reader because an address may use all 32 bits: 0x80000001 would not
// fit a signed long on platforms where long has 32 bits.
uint32_t readAddress(const tinyxml2::XMLElement& e, const char* name)
{
    return static_cast<uint32_t>(readULong(e, name));
}
}

void QualifiedAddressPayload::writeFields(tinyxml2::XMLElement& e) const
{
    setUnsigned(e, "address", address);
    setUnsigned(e, "connectionId", connectionId);
}

void QualifiedAddressPayload::readFields(const tinyxml2::XMLElement& e)
{
    address = readAddress(e, "address");
    connectionId = readNumber<uint16_t>(e, "connectionId");
}

void AddressConnIdStringPayload::writeFields(tinyxml2::XMLElement& e) const
{
    setUnsigned(e, "address", address);
    setUnsigned(e, "connectionId", connectionId);
    setText(e, "string", string);
}

void AddressConnIdStringPayload::readFields(const tinyxml2::XMLElement& e)
{
    address = readAddress(e, "address");
    connectionId = readNumber<uint16_t>(e, "connectionId");
    string = readText(e, "string");
}

void StringPayload::writeFields(tinyxml2::XMLElement& e) const
{
    setText(e, "string", string);
}

void StringPayload::readFields(const tinyxml2::XMLElement& e)
{
    string = readText(e, "string");
}

void HostPortPayload::writeFields(tinyxml2::XMLElement& e) const
{
    setText(e, "host", host);
    // Signed on both sides, so a negative port keeps its sign in the text, unlike clientPort in
    // ReversePayload.
    setSigned(e, "port", port);
}

void HostPortPayload::readFields(const tinyxml2::XMLElement& e)
{
    host = readText(e, "host");
    port = readNumber<int32_t>(e, "port");
}

void IgnoreDevicePayload::writeFields(tinyxml2::XMLElement& e) const
{
    setUnsigned(e, "idVendor", idVendor);
    setUnsigned(e, "idProduct", idProduct);
    setUnsigned(e, "connectionId", connectionId);
    setText(e, "deviceSerial", deviceSerial);
    setBool(e, "qualifyBySerial", qualifyBySerial);
}

void IgnoreDevicePayload::readFields(const tinyxml2::XMLElement& e)
{
    idVendor = readNumber<uint16_t>(e, "idVendor");
    idProduct = readNumber<uint16_t>(e, "idProduct");
    connectionId = readNumber<uint16_t>(e, "connectionId");
    // Read whether or not qualifyBySerial is set, so a filled serial alone does not mean that the
    // rule is limited to it.
    deviceSerial = readText(e, "deviceSerial");
    qualifyBySerial = readBool(e, "qualifyBySerial");
}

void ToggleAutoUsePayload::writeFields(tinyxml2::XMLElement& e) const
{
    setText(e, "serverSerial", serverSerial);
    setText(e, "serverName", serverName);
    setText(e, "serverInterfaceName", serverInterfaceName);
    // Product comes before vendor here, the reverse of IgnoreDevicePayload. The order shapes only
    // the text, as reading goes by name.
    setUnsigned(e, "idProduct", idProduct);
    setUnsigned(e, "idVendor", idVendor);
    setUnsigned(e, "address", address);
    setUnsigned(e, "connectionId", connectionId);
    setUnsigned(e, "state", state);
}

void ToggleAutoUsePayload::readFields(const tinyxml2::XMLElement& e)
{
    serverSerial = readText(e, "serverSerial");
    serverName = readText(e, "serverName");
    serverInterfaceName = readText(e, "serverInterfaceName");
    idProduct = readNumber<uint16_t>(e, "idProduct");
    idVendor = readNumber<uint16_t>(e, "idVendor");
    address = readAddress(e, "address");
    connectionId = readNumber<uint16_t>(e, "connectionId");
    // Holds bits in a single byte, so only the low eight bits of the number are kept: 257 becomes
    // 1.
    state = readNumber<uint8_t>(e, "state");
}

void RenameServerPayload::writeFields(tinyxml2::XMLElement& e) const
{
    setText(e, "serverSerial", serverSerial);
    setText(e, "serverName", serverName);
}

void RenameServerPayload::readFields(const tinyxml2::XMLElement& e)
{
    serverSerial = readText(e, "serverSerial");
    serverName = readText(e, "serverName");
}

void ReversePayload::writeFields(tinyxml2::XMLElement& e) const
{
    setText(e, "serverSerial", serverSerial);
    setText(e, "clientHost", clientHost);
    // Written unsigned, as readers of this attribute have always seen it.
    setUnsigned(e, "clientPort", static_cast<uint32_t>(clientPort));
}

void ReversePayload::readFields(const tinyxml2::XMLElement& e)
{
    serverSerial = readText(e, "serverSerial");
    clientHost = readText(e, "clientHost");
    // A port of -1 is written as 4294967295. Where readLong can return that whole value, the
    // narrowing to 32 bits turns it back into -1.
    clientPort = readNumber<int32_t>(e, "clientPort");
}

void SetDeviceNicknamePayload::writeFields(tinyxml2::XMLElement& e) const
{
    setUnsigned(e, "address", address);
    setUnsigned(e, "connectionId", connectionId);
    setUnsigned(e, "idVendor", idVendor);
    setUnsigned(e, "idProduct", idProduct);
    setText(e, "deviceSerial", deviceSerial);
    setText(e, "nickname", nickname);
}

void SetDeviceNicknamePayload::readFields(const tinyxml2::XMLElement& e)
{
    address = readAddress(e, "address");
    connectionId = readNumber<uint16_t>(e, "connectionId");
    // A missing vendor or product reads as 0, not 0xFFFF, so an element meant to name the device
    // by address alone must carry 65535 in both.
    idVendor = readNumber<uint16_t>(e, "idVendor");
    idProduct = readNumber<uint16_t>(e, "idProduct");
    deviceSerial = readText(e, "deviceSerial");
    nickname = readText(e, "nickname");
}

void SendToGadgetPayload::writeFields(tinyxml2::XMLElement& e) const
{
    setUnsigned(e, "address", address);
    // Both connection ids have the same type, so swapping them here or in readFields would still
    // compile.
    setUnsigned(e, "myConnectionId", myConnectionId);
    setUnsigned(e, "targetConnectionId", targetConnectionId);
}

void SendToGadgetPayload::readFields(const tinyxml2::XMLElement& e)
{
    address = readAddress(e, "address");
    myConnectionId = readNumber<uint16_t>(e, "myConnectionId");
    targetConnectionId = readNumber<uint16_t>(e, "targetConnectionId");
}

void ToggleSkyloomPayload::writeFields(tinyxml2::XMLElement& e) const
{
    setText(e, "serverSerial", serverSerial);
    setBool(e, "on", on);
}

void ToggleSkyloomPayload::readFields(const tinyxml2::XMLElement& e)
{
    serverSerial = readText(e, "serverSerial");
    // A missing attribute reads as false, so an element without it asks for the service to be
    // switched off.
    on = readBool(e, "on");
}

void ConnectionLatencyStatisticPayload::writeFields(tinyxml2::XMLElement& e) const
{
    setUnsigned(e, "connectionId", connectionId);
    // Widening a float to double is exact, so any precision lost on the way back comes from the
    // digits kept in the text.
    setDouble(e, "latency", static_cast<double>(latency));
    setText(e, "connectionName", connectionName);
}

void ConnectionLatencyStatisticPayload::readFields(const tinyxml2::XMLElement& e)
{
    connectionId = readNumber<uint16_t>(e, "connectionId");
    latency = static_cast<float>(readDouble(e, "latency"));
    connectionName = readText(e, "connectionName");
}
