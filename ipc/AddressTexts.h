#pragma once
// Small text helpers of the command interface's replies.

#include <cstddef>
#include <cstdint>

#include <wx/string.h>

namespace ipctext {
// Base58 text of the bytes, each leading zero byte written as "1".
wxString base58(const uint8_t* data, size_t size);
// Replaces line ends and other control characters of a text from a peer by blanks, so it
// cannot start a line of its own in a reply that scripts parse.
wxString singleLine(const wxString& text);
}
