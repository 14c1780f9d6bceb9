#pragma once
// Small shared helpers: client identity, host and port texts, relay addresses, Base58,
// versions, peer addresses and ids.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <wx/string.h>
#include <wx/strconv.h>

class Application;

constexpr int kDefaultServerPort = 7575;

// "/General/ClientId" when set (trimmed), "android" on Android, else the user's full name
// and login name as "Name (login)"; under sudo the invoking user's login name in both.
wxString getClientIdentity(Application& app);

// Splits "host", "host:port", "[v6]:port", "[v6]" or a bare IPv6 address. The host keeps
// its brackets; a missing or non-numeric port gives defaultPort.
void splitHostPort(const wxString& text, wxString& host, int32_t& port, int32_t defaultPort = kDefaultServerPort);
// "host:port", or "[host]:port" for an IPv6 address that is not bracketed yet.
wxString formatHostPort(const wxString& host, int32_t port = kDefaultServerPort);

// A boolean setting as people write it: "true"/"false" in any case, or a number (non-zero
// is on). Anything else, or an empty text, gives def.
bool parseBoolSetting(const wxString& text, bool def);

// A relay-service address "<Base58 id>-<Base58 pin>": 21 to 29 characters, no ":" or
// ".", exactly one "-".
bool isSkyloomAddress(const wxString& text);

// Base58 (Bitcoin alphabet). Encode writes a NUL-terminated text into out; when out is
// too small it fails and sets needed to the size required (text plus NUL).
bool base58Encode(const uint8_t* data, std::size_t size, char* out, std::size_t outSize, std::size_t* needed = nullptr);
// Decodes into an n-byte buffer, right-aligned with zeros in front. On entry *size is n;
// on success it becomes the canonical length (leading "1"s plus significant bytes).
// Fails on characters outside the alphabet and numbers that do not fit.
bool base58Decode(uint8_t* out, std::size_t* size, const char* text, std::size_t length);

// True when version a is lower than b ("major.minor.revision", numbers compared).
bool compareVersions(const wxString& a, const wxString& b);

// The 8-bit form of text in the conversion; empty when it cannot be converted.
std::string toStdString(const wxString& text, const wxMBConv& conv = wxConvLocal);

// The numeric address text of a socket address (IPv4 dotted, IPv6 without brackets, no
// port); empty for other families or a bad length.
wxString formatSocketAddress(const sockaddr* address, socklen_t length);
// The same for a connection's peer, read through its transport.
template <class TransportT>
wxString formatSocketAddress(TransportT& transport)
{
    sockaddr_storage storage {};
    socklen_t length = sizeof(storage);
    if (transport.getPeerName(reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return wxString();
    return formatSocketAddress(reinterpret_cast<const sockaddr*>(&storage), length);
}

bool isAllZero16(const uint8_t* id);

// The vhci_hcd port (plus one, 0 when not found) of the device below a virtual host
// controller, from a kernel device path or uevent header such as
// "add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/tty/ttyACM0".
uint8_t readVhciPortStatus(const wxString& devicePath);
