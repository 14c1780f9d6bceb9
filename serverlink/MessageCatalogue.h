#pragma once
// Builders and readers for every message layout the server link writes or reads. Offsets
// are from the start of the message (the payload starts at 33). Builders return one
// zero-filled block ready to queue; readers never look past the end of the message or of
// a text field.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <wx/string.h>

#include "serverlink/Message.h"

// ---- field access --------------------------------------------------------------------

// True when the message carries at least n payload bytes.
inline bool hasPayload(const Message& msg, uint32_t n) { return msg && msg.payloadLength() >= n; }

// Little-endian integer at a message offset; 0 when it would reach past the end.
template <class T>
T readField(const Message& msg, uint32_t offset)
{
    T value {};
    if (msg && uint64_t(offset) + sizeof(T) <= msg.size())
        std::memcpy(&value, msg.data() + offset, sizeof(T));
    return value;
}

template <class T>
void writeField(Message& msg, uint32_t offset, T value)
{
    if (msg && uint64_t(offset) + sizeof(T) <= msg.size())
        std::memcpy(msg.data() + offset, &value, sizeof(T));
}

// A NUL-terminated UTF-8 text in a field of width bytes (the whole field when it has no
// NUL), cut at the end of the message.
wxString readText(const Message& msg, uint32_t offset, uint32_t width);
// Longest server text kept: messages and notices (shown, logged, stored), and the lists a
// server answers with. Longer texts are cut at a character boundary and end in
// kTextCutMarker.
constexpr uint32_t kMaxServerTextBytes = 4096;
constexpr uint32_t kMaxServerListBytes = 64 * 1024;
constexpr const char* kTextCutMarker = " [...]";
// The text from offset up to its NUL or the end of the message, at most maxBytes of it.
wxString readTextToEnd(const Message& msg, uint32_t offset, uint32_t maxBytes = kMaxServerListBytes);
// Writes text as UTF-8 into a field of width bytes, at most width - 1 bytes of it.
void writeText(Message& msg, uint32_t offset, uint32_t width, const wxString& text);
// Bytes copied out of the message, cut at its end.
void readBytes(const Message& msg, uint32_t offset, uint8_t* out, uint32_t count);

// Payload bytes a received message of the type must carry at least; 0 for types without
// a fixed part and for types we never receive.
uint32_t fixedPayloadLength(uint8_t type);

// ---- builders --------------------------------------------------------------------------

// Any header-only message: READY, PING, ADMIN_REQUEST, LIST_REVERSE_CLIENTS, LIST_IGNORED,
// AUTOPROBE_OFF/ON; with an address: BIND, UNBIND, GET_BOUND_TIME, CLAIM_PORT,
// RELEASE_PORT, GET_LAST_ACCESS, GET_GADGETS.
Message buildHeaderOnly(uint8_t type, uint32_t address = 0);
// The client version bytes come from the program version "6.0.2".
Message buildLogin(const wxString& clientIdentity, const wxString& hostName);
Message buildTimeReply(uint32_t secondsSince1970);
Message buildRenameServer(const wxString& name);
Message buildSetDeviceNickname(uint16_t vendorId, uint16_t productId, uint32_t address, const wxString& nickname,
                               const wxString& serial);
Message buildSetDebugLevel(bool on, const wxString& marker);
Message buildCustomEvent(const wxString& command);
Message buildPortPower(uint32_t address, bool on);
// Opaque bytes of the administration window (REMOTE_EXEC, SET_ADMIN_PASSWORD).
Message buildOpaque(uint8_t type, const uint8_t* bytes, uint32_t count);
Message buildIgnoreDevice(uint16_t vendorId, uint16_t productId, bool serialOnly, const wxString& serial);
// ADD_REVERSE_CLIENT / REMOVE_REVERSE_CLIENT: "host:port" plus NUL.
Message buildReverseClient(uint8_t type, const wxString& host, int port);
// The entered text: "prefix\password" or just the password. With digested false the text
// is already a saved digest and goes unchanged.
Message buildDevicePassword(uint32_t address, const wxString& text, bool digested = true);
Message buildToggleSkyloom(bool on);
Message buildUnignoreDevice(const wxString& entry);
Message buildSendToGadget(uint32_t address, uint16_t gadgetId);

// The login record's host name: the machine name cut at its first ".".
wxString shortHostName(const wxString& hostName);
// 32 lowercase hex characters of the MD5 digest of the UTF-8 bytes.
std::string md5Hex(const std::string& bytes);

// ---- readers ---------------------------------------------------------------------------

inline constexpr uint8_t kProtocolVersion = 8;

struct LoginAckRecord {
    uint8_t protocolVersion = 0;
    bool hasServerName = false;  // false when the name field starts with a zero byte
    wxString serverName;
    wxString serverSerial;
    std::array<uint8_t, 16> uuid {};
    uint8_t serverMajor = 0, serverMinor = 0, serverRevision = 0;
    // Later fields, each with the flag that says the server sent it.
    bool hasRemoteAdmin = false;
    bool remoteAdmin = false;
    bool hasHostname = false;
    wxString hostname;
    bool hasInterfaceName = false;
    wxString interfaceName;
    bool hasSkyloom = false;
    bool skyloomAvailable = false, skyloomEnabled = false;
    std::array<uint8_t, 16> skyloomId {};
    bool hasSkyloomPin = false;
    uint32_t skyloomPin = 0;
    uint8_t skyloomAuthorized = 0;
    bool hasUasp = false;
    bool uaspSupported = false;
};
// False when the message is shorter than the fixed part.
bool readLoginAck(const Message& msg, LoginAckRecord& out);

// One device of a server; the member names follow the device event they fill.
struct DeviceInfoRecord {
    uint16_t idVendor = 0, idProduct = 0;
    wxString vendor, product;
    uint32_t address = 0;
    uint8_t state = 0;  // flags AND 3
    std::array<uint8_t, 16> boundConnectionUUID {};
    std::array<uint8_t, 4> boundConnectionIp {};
    wxString nickname;
    uint8_t numConfigurations = 0, numInterfacesInFirstConfiguration = 0;
    uint8_t firstInterfaceClass = 0, firstInterfaceSubClass = 0, firstInterfaceProtocol = 0;
    wxString clientId;
    std::array<uint8_t, 16> boundConnectionIp6 {};
    wxString deviceSerial;
    wxString boundClientHostname;
    bool hideClientInfo = false;
    uint8_t parentHubPort = 0;
    uint32_t parentHubAddress = 0;
    std::array<uint8_t, 16> parentHubContainerID {};
    uint8_t parentHubContainerIDPrefix = 0;
    std::array<uint8_t, 16> containerID {};
    uint8_t containerIDPrefix = 0;
    uint8_t numPorts = 0;
    wxString boundTime;
};
bool readDeviceInfo(const Message& msg, DeviceInfoRecord& out);

struct ServerConfigRecord {
    wxString serverName;  // empty when the field starts with a zero byte
    wxString serverSerial;
    bool skyloomAvailable = false, skyloomEnabled = false;
    std::array<uint8_t, 16> skyloomId {};
    uint32_t skyloomPin = 0;
    uint8_t skyloomAuthorized = 0;
};
bool readServerConfig(const Message& msg, ServerConfigRecord& out);

struct GadgetEntry {
    uint16_t id = 0;
    wxString name;
    wxString location;
};
// False when the count is negative or its entries reach past the message.
bool readGadgets(const Message& msg, std::vector<GadgetEntry>& out);

// The i32 result at 33 of UNBIND_ACK, CLEAR_HALT_ACK, BIND_ACK, PORT_POWER_ACK,
// HUB_REQUEST_ACK and GET_LAST_ACCESS_ACK.
inline int32_t readResult(const Message& msg) { return readField<int32_t>(msg, 33); }
inline int64_t readBoundTime(const Message& msg) { return readField<int64_t>(msg, 33); }
// SERVER_MESSAGE: text at 33.
inline wxString readMessageText(const Message& msg) { return readTextToEnd(msg, 33, kMaxServerTextBytes); }
// LIST_REVERSE_CLIENTS_ACK, LIST_IGNORED_ACK: text at 33.
inline wxString readListText(const Message& msg) { return readTextToEnd(msg, 33, kMaxServerListBytes); }
// SERVER_NOTICE: text at 65, after 32 bytes we do not read.
inline wxString readNoticeText(const Message& msg) { return readTextToEnd(msg, 65, kMaxServerTextBytes); }
