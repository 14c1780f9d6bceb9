/*
 * Translates between the program's values and the byte layout of protocol messages. A builder gets
 * a zero-filled block from Message::create, writes its fields at offsets counted from the start of
 * the message, and hands back a null Message when the block cannot be made. A reader first checks
 * that the fixed part is there, then compares the payload length with a threshold for each later
 * group of fields, so shorter messages still parse. Payload byte p sits at offset 33 + p, which
 * links the lengths to the offsets. Bounds come from msg.size(), which relies on the header's
 * payloadLength, so the block must really hold that many bytes.
 */
#include "serverlink/MessageCatalogue.h"

#include <mbedtls/md5.h>

#include <algorithm>
#include <cstring>

#include "core/Globals.h"

namespace {
wxString decodeText(const char* bytes, size_t len)
{
    // Must come before the decoding: FromUTF8 reports invalid input by returning an empty string,
    // so empty may mean failure below only if the input had bytes.
    if (len == 0)
        return wxString();
    wxString text = wxString::FromUTF8(bytes, len);
    // A server that writes another 8-bit encoding still gets its text shown.
    if (text.empty())
        text = wxString::From8BitData(bytes, len);
    return text;
}

// The program version "major.minor.revision" as three bytes.
std::array<uint8_t, 3> clientVersionBytes()
{
    // "6.0.2" becomes {6, 0, 2}: strtoul stops at each dot and the search for the next dot moves p
    // on. Missing parts stay 0, and a part above 255 keeps only its low eight bits.
    std::array<uint8_t, 3> v {};
    const char* p = kVersion;
    for (size_t i = 0; i < v.size() && *p; ++i) {
        v[i] = static_cast<uint8_t>(std::strtoul(p, nullptr, 10));
        const char* dot = std::strchr(p, '.');
        if (!dot)
            break;
        p = dot + 1;
    }
    return v;
}

template <size_t N>
void readArray(const Message& msg, uint32_t offset, std::array<uint8_t, N>& out)
{
    readBytes(msg, offset, out.data(), N);
}

// The terminator is never written: the block is one byte longer than the text and already zero.
// The limit is tested with >= so that len + 1 still fits the largest message, and before the
// length is narrowed to 32 bits.
Message buildTextPlusNul(uint8_t type, const wxString& text)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    const size_t len = utf8.length();
    if (len >= kMaxMessageSize - kHeaderSize)
        return Message();
    Message msg = Message::create(type, static_cast<uint32_t>(len + 1));
    if (msg)
        std::memcpy(msg.payload(), utf8.data(), len);
    return msg;
}
}

wxString readText(const Message& msg, uint32_t offset, uint32_t width)
{
    // Also keeps the subtraction below from wrapping, since offset is then below the size.
    if (!msg || offset >= msg.size())
        return wxString();
    const uint64_t avail = std::min<uint64_t>(width, msg.size() - offset);
    const char* start = reinterpret_cast<const char*>(msg.data() + offset);
    const void* nul = std::memchr(start, 0, avail);
    const size_t len = nul ? static_cast<const char*>(nul) - start : avail;
    return decodeText(start, len);
}

// The search covers one byte more than maxBytes, so a text of exactly maxBytes followed by its NUL
// counts as whole. With a limit of 4096, 5000 bytes without a NUL are cut, and the marker is added
// on top of the limit.
wxString readTextToEnd(const Message& msg, uint32_t offset, uint32_t maxBytes)
{
    if (!msg || offset >= msg.size())
        return wxString();
    const char* start = reinterpret_cast<const char*>(msg.data() + offset);
    const size_t avail = msg.size() - offset;
    const void* nul = std::memchr(start, 0, std::min<size_t>(avail, size_t(maxBytes) + 1));
    if (nul || avail <= maxBytes)
        return readText(msg, offset, uint32_t(avail));
    // Cut before a UTF-8 continuation byte, so the kept part still decodes as UTF-8.
    size_t len = maxBytes;
    // start[len] is the first byte dropped, and it exists because avail is above maxBytes here. If
    // a three-byte character starts at 4095 and the limit is 4096, start[4096] is a continuation
    // byte, len falls to 4095 and the whole character goes.
    while (len > 0 && (uint8_t(start[len]) & 0xC0) == 0x80)
        --len;
    return decodeText(start, len) + kTextCutMarker;
}

// Writes nothing unless the whole field lies inside the message. The rest of the field is zeroed,
// which also ends the text: 70 bytes into a field of 64 become 63 bytes and one zero.
void writeText(Message& msg, uint32_t offset, uint32_t width, const wxString& text)
{
    if (!msg || width == 0 || uint64_t(offset) + width > msg.size())
        return;
    const wxScopedCharBuffer utf8 = text.utf8_str();
    const size_t len = std::min<size_t>(utf8.length(), width - 1);
    std::memcpy(msg.data() + offset, utf8.data(), len);
    std::memset(msg.data() + offset + len, 0, width - len);
}

void readBytes(const Message& msg, uint32_t offset, uint8_t* out, uint32_t count)
{
    // Zeroed first, so a field cut by the end of the message ends in zeros instead of what the
    // caller's buffer held. out must have room for count bytes even then.
    std::memset(out, 0, count);
    if (!msg || offset >= msg.size())
        return;
    std::memcpy(out, msg.data() + offset, std::min<uint64_t>(count, msg.size() - offset));
}

uint32_t fixedPayloadLength(uint8_t type)
{
    // These are minimums, not exact sizes: readers accept longer messages. For GET_GADGETS_ACK the
    // 4 bytes cover only the count, and readGadgets checks the entries itself. The 32 of
    // SERVER_NOTICE end at offset 65, where its text starts, so a notice without text still
    // qualifies.
    switch (type) {
    case MSG_LOGIN_ACK: return 187;
    case MSG_DEVICE_INFO: return 226;
    case MSG_SERVER_CONFIG_CHANGED: return 165;
    case MSG_CTRL_TRANSFER_ACK: return 16;  // setup echo, status, data length
    case MSG_ISO_TRANSFER_ACK:
    case MSG_ISO_TRANSFER_ACK_PACKED: return 12;
    case MSG_SERVER_NOTICE: return 32;
    case MSG_UNBIND_ACK:
    case MSG_BULK_TRANSFER_ACK:
    case MSG_CLEAR_HALT_ACK:
    case MSG_BIND_ACK:
    case MSG_PORT_POWER_ACK:
    case MSG_HUB_REQUEST_ACK:
    case MSG_GET_LAST_ACCESS_ACK:
    case MSG_GET_GADGETS_ACK: return 4;
    case MSG_GET_BOUND_TIME_ACK: return 8;
    default: return 0;
    }
}

// ---- builders ----------------------------------------------------------------------

Message buildHeaderOnly(uint8_t type, uint32_t address)
{
    Message msg = Message::create(type, 0);
    if (msg)
        msg.header().address = address;
    return msg;
}

wxString shortHostName(const wxString& hostName)
{
    // BeforeFirst gives the whole string when there is no dot, so "pc1.lan" and "pc1" both yield
    // "pc1".
    return hostName.BeforeFirst('.');
}

Message buildLogin(const wxString& clientIdentity, const wxString& hostName)
{
    // Two texts of 64 bytes and four single bytes: 33 to 96, 97 to 160 and 161 to 164. The null
    // check is needed because the version bytes are stored directly, without the checks in
    // writeText.
    Message msg = Message::create(MSG_LOGIN, 132);
    if (!msg)
        return msg;
    writeText(msg, 33, 64, clientIdentity);
    writeText(msg, 97, 64, shortHostName(hostName));
    const auto version = clientVersionBytes();
    msg.data()[161] = version[0];
    msg.data()[162] = version[1];
    msg.data()[163] = version[2];
    msg.data()[164] = 0;
    return msg;
}

Message buildTimeReply(uint32_t secondsSince1970)
{
    // No null check is needed: writeField does nothing on a null message, which is then returned
    // as it is.
    Message msg = Message::create(MSG_TIME_REPLY, 4);
    writeField<uint32_t>(msg, 33, secondsSince1970);
    return msg;
}

Message buildRenameServer(const wxString& name)
{
    // The name goes without a NUL, its length being the payload length, so the limit is tested
    // with > and not >=. An empty name gives a message of just the header.
    const wxScopedCharBuffer utf8 = name.utf8_str();
    if (utf8.length() > kMaxMessageSize - kHeaderSize)
        return Message();
    Message msg = Message::create(MSG_RENAME_SERVER, static_cast<uint32_t>(utf8.length()));
    if (msg && utf8.length())
        std::memcpy(msg.payload(), utf8.data(), utf8.length());
    return msg;
}

Message buildSetDeviceNickname(uint16_t vendorId, uint16_t productId, uint32_t address, const wxString& nickname,
                               const wxString& serial)
{
    // 2 + 2 + 4 + 64 + 128 bytes. The address travels in the payload here, while the header's
    // address stays 0.
    Message msg = Message::create(MSG_SET_DEVICE_NICKNAME, 200);
    writeField<uint16_t>(msg, 33, vendorId);
    writeField<uint16_t>(msg, 35, productId);
    writeField<uint32_t>(msg, 37, address);
    writeText(msg, 41, 64, nickname);
    writeText(msg, 105, 128, serial);
    return msg;
}

Message buildSetDebugLevel(bool on, const wxString& marker)
{
    Message msg = Message::create(MSG_SET_DEBUG_LEVEL, 33);
    if (!msg)
        return msg;
    msg.data()[33] = on ? 1 : 0;
    // The marker field is 32 bytes and needs no terminator.
    const wxScopedCharBuffer utf8 = marker.utf8_str();
    // All 32 bytes may be text; a shorter marker is followed by the zeros from create.
    std::memcpy(msg.data() + 34, utf8.data(), std::min<size_t>(utf8.length(), 32));
    return msg;
}

Message buildCustomEvent(const wxString& command)
{
    return buildTextPlusNul(MSG_CUSTOM_EVENT, command);
}

Message buildPortPower(uint32_t address, bool on)
{
    Message msg = Message::create(MSG_PORT_POWER, 4);
    if (msg)
        msg.header().address = address;
    writeField<uint32_t>(msg, 33, on ? 1 : 0);
    return msg;
}

Message buildOpaque(uint8_t type, const uint8_t* bytes, uint32_t count)
{
    Message msg = Message::create(type, count);
    // With a count of 0 bytes is not touched, so it may then be null.
    if (msg && count)
        std::memcpy(msg.payload(), bytes, count);
    return msg;
}

Message buildIgnoreDevice(uint16_t vendorId, uint16_t productId, bool serialOnly, const wxString& serial)
{
    // 2 + 2 + 1 + 128 bytes. Without serialOnly the serial field stays zero, even if a serial was
    // passed.
    Message msg = Message::create(MSG_IGNORE_DEVICE, 133);
    writeField<uint16_t>(msg, 33, vendorId);
    writeField<uint16_t>(msg, 35, productId);
    writeField<uint8_t>(msg, 37, serialOnly ? 1 : 0);
    if (serialOnly)
        writeText(msg, 38, 128, serial);
    return msg;
}

Message buildReverseClient(uint8_t type, const wxString& host, int port)
{
    return buildTextPlusNul(type, wxString::Format("%s:%d", host, port));
}

std::string md5Hex(const std::string& bytes)
{
    unsigned char digest[16];
    mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char hex[] = "0123456789abcdef";
    std::string out(32, '0');
    // The high half of each byte comes first: 0x3f becomes "3f".
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    return out;
}

Message buildDevicePassword(uint32_t address, const wxString& text, bool digested)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    const std::string all(utf8.data(), utf8.length());
    // The first backslash splits the text, so later ones belong to the password. "lab\pw" sends
    // the digest of "pw" in 32 bytes at 33 and "lab" at 65, a payload of 35. The prefix has no
    // terminator; its length is the payload length less 32.
    const size_t slash = all.find('\\');
    const std::string prefix = slash == std::string::npos ? std::string() : all.substr(0, slash);
    const std::string password = slash == std::string::npos ? all : all.substr(slash + 1);
    // A saved digest goes as it is; its field is still 32 bytes wide.
    std::string digest = digested ? md5Hex(password) : password.substr(0, 32);
    // Pads a short saved digest with zeros; the copy below always takes 32 bytes.
    digest.resize(32, '\0');
    if (prefix.size() > kMaxMessageSize - kHeaderSize - 32)
        return Message();
    Message msg = Message::create(MSG_DEVICE_PASSWORD, static_cast<uint32_t>(32 + prefix.size()));
    if (!msg)
        return msg;
    msg.header().address = address;
    std::memcpy(msg.data() + 33, digest.data(), 32);
    if (!prefix.empty())
        std::memcpy(msg.data() + 65, prefix.data(), prefix.size());
    return msg;
}

Message buildToggleSkyloom(bool on)
{
    Message msg = Message::create(MSG_TOGGLE_SKYLOOM, 1);
    writeField<uint8_t>(msg, 33, on ? 1 : 0);
    return msg;
}

Message buildUnignoreDevice(const wxString& entry)
{
    return buildTextPlusNul(MSG_UNIGNORE_DEVICE, entry);
}

Message buildSendToGadget(uint32_t address, uint16_t gadgetId)
{
    Message msg = Message::create(MSG_SEND_TO_GADGET, 2);
    if (msg)
        msg.header().address = address;
    writeField<uint16_t>(msg, 33, gadgetId);
    return msg;
}

// ---- readers -------------------------------------------------------------------------

bool readLoginAck(const Message& msg, LoginAckRecord& out)
{
    // The direct data() reads up to offset 219 depend on this check: 33 + 187 is 220.
    if (!hasPayload(msg, fixedPayloadLength(MSG_LOGIN_ACK)))
        return false;
    const uint32_t len = msg.payloadLength();
    out.protocolVersion = msg.data()[33];
    out.hasServerName = msg.data()[34] != 0;
    out.serverName = readText(msg, 34, 128);
    out.serverSerial = readText(msg, 162, 37);
    readArray(msg, 201, out.uuid);
    out.serverMajor = msg.data()[217];
    out.serverMinor = msg.data()[218];
    out.serverRevision = msg.data()[219];
    // The assignment inside the condition is intended: it sets the flag both ways. The record is
    // not cleared here, so a later field's value counts only while its flag is true. Each
    // threshold asks for the whole field: len > 443 means at least 444 bytes, which reach offset
    // 477, the end of the 256 bytes at 221.
    if ((out.hasRemoteAdmin = len > 187))
        out.remoteAdmin = msg.data()[220] == 1;
    if ((out.hasHostname = len > 443))
        out.hostname = readText(msg, 221, 256);
    if ((out.hasInterfaceName = len > 699))
        out.interfaceName = readText(msg, 477, 256);
    if ((out.hasSkyloom = len > 717)) {
        out.skyloomAvailable = msg.data()[733] != 0;
        out.skyloomEnabled = msg.data()[734] != 0;
        readArray(msg, 735, out.skyloomId);
    }
    if ((out.hasSkyloomPin = len > 722)) {
        out.skyloomPin = readField<uint32_t>(msg, 751);
        out.skyloomAuthorized = msg.data()[755];
    }
    if ((out.hasUasp = len > 723))
        out.uaspSupported = msg.data()[756] != 0;
    return true;
}

bool readDeviceInfo(const Message& msg, DeviceInfoRecord& out)
{
    if (!hasPayload(msg, fixedPayloadLength(MSG_DEVICE_INFO)))
        return false;
    const uint32_t len = msg.payloadLength();
    // Cleared only after the length check, so a refused message leaves out as it was. Later fields
    // have no flags here: one that was not sent looks the same as an empty or zero one.
    out = DeviceInfoRecord();
    out.idVendor = readField<uint16_t>(msg, 33);
    out.idProduct = readField<uint16_t>(msg, 35);
    out.vendor = readText(msg, 37, 64);
    out.product = readText(msg, 101, 64);
    out.address = readField<uint32_t>(msg, 165);
    out.state = msg.data()[169] & 3;
    readArray(msg, 170, out.boundConnectionUUID);
    readArray(msg, 186, out.boundConnectionIp);
    out.nickname = readText(msg, 190, 64);
    out.numConfigurations = msg.data()[254];
    out.numInterfacesInFirstConfiguration = msg.data()[255];
    out.firstInterfaceClass = msg.data()[256];
    out.firstInterfaceSubClass = msg.data()[257];
    out.firstInterfaceProtocol = msg.data()[258];
    // As in the login answer, each threshold is the payload length at which the group is complete:
    // 290 bytes reach offset 323, the end of the 64 bytes at 259. A new field needs its own
    // threshold worked out this way.
    if (len > 289)
        out.clientId = readText(msg, 259, 64);
    if (len > 305)
        readArray(msg, 323, out.boundConnectionIp6);
    if (len > 433)
        out.deviceSerial = readText(msg, 339, 128);
    if (len > 497)
        out.boundClientHostname = readText(msg, 467, 64);
    if (len > 498)
        out.hideClientInfo = msg.data()[531] != 0;
    // 539 bytes reach offset 572, just past numPorts at 571, so the direct reads in this group
    // stay inside the message.
    if (len > 538) {
        out.parentHubPort = msg.data()[532];
        out.parentHubAddress = readField<uint32_t>(msg, 533);
        readArray(msg, 537, out.parentHubContainerID);
        out.parentHubContainerIDPrefix = msg.data()[553];
        readArray(msg, 554, out.containerID);
        out.containerIDPrefix = msg.data()[570];
        out.numPorts = msg.data()[571];
    }
    if (len > 570)
        out.boundTime = readText(msg, 572, 32);
    return true;
}

bool readServerConfig(const Message& msg, ServerConfigRecord& out)
{
    if (!hasPayload(msg, fixedPayloadLength(MSG_SERVER_CONFIG_CHANGED)))
        return false;
    const uint32_t len = msg.payloadLength();
    out = ServerConfigRecord();
    out.serverName = readText(msg, 33, 128);
    out.serverSerial = readText(msg, 161, 37);
    // 187 bytes reach offset 220, the end of the 16-byte id at 204; the 192 below reach 225, just
    // past the byte at 224.
    if (len >= 187) {
        out.skyloomAvailable = msg.data()[202] != 0;
        out.skyloomEnabled = msg.data()[203] != 0;
        readArray(msg, 204, out.skyloomId);
    }
    if (len >= 192) {
        out.skyloomPin = readField<uint32_t>(msg, 220);
        out.skyloomAuthorized = msg.data()[224];
    }
    return true;
}

bool readGadgets(const Message& msg, std::vector<GadgetEntry>& out)
{
    // Cleared before any check, so a failure leaves an empty list and not the previous one.
    out.clear();
    if (!hasPayload(msg, 4))
        return false;
    const int32_t count = readField<int32_t>(msg, 33);
    // An entry is 130 bytes: a 2-byte id and two texts of 64. Two entries need 4 + 260 = 264
    // payload bytes. The sign is tested first because a negative count would turn huge in the
    // cast, and the product is 64 bits wide so it cannot wrap. This also bounds the reserve below
    // by what was received.
    if (count < 0 || 4 + uint64_t(count) * 130 > msg.payloadLength())
        return false;
    out.reserve(count);
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t at = 37 + uint32_t(i) * 130;
        out.push_back({readField<uint16_t>(msg, at), readText(msg, at + 2, 64), readText(msg, at + 66, 64)});
    }
    return true;
}
