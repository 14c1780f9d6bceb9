#pragma once
// Small text helpers of the command interface: server addresses, relay addresses and the
// Base58 form of relay ids.

#include <cstddef>
#include <cstdint>

#include <wx/string.h>

namespace ipctext {
// "host[:port]" (IPv6 in brackets) into host and port; a missing port gives defaultPort.
void splitHostPort(const wxString& text, wxString& host, int& port, int defaultPort);
// A relay-service address: 21 to 29 characters, no ":" and no ".", exactly one "-".
bool isSkyloomAddress(const wxString& text);
// Base58 (Bitcoin alphabet), each leading zero byte written as "1".
wxString base58(const uint8_t* data, size_t size);
// Replaces line ends and other control characters of a text from a peer by blanks, so it
// cannot start a line of its own in a reply that scripts parse.
wxString singleLine(const wxString& text);
}
