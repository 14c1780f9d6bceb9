#pragma once
// Raw ids of servers, devices and transports, and their Base64 text form.

#include <array>
#include <cstddef>
#include <cstdint>

#include <wx/string.h>

using Id16 = std::array<uint8_t, 16>;
using Bytes4 = std::array<uint8_t, 4>;

// Standard Base64 (with "=" padding) of any bytes.
wxString encodeBase64(const uint8_t* data, std::size_t size);
// The 24-character text of a 16-byte id.
wxString encodeIdBase64(const Id16& id);
inline wxString encodeBase64(const Bytes4& bytes) { return encodeBase64(bytes.data(), bytes.size()); }
// The same texts as NUL-terminated ASCII, for writers that need no wxString.
void encodeBase64To(const uint8_t* data, std::size_t size, char* out);  // (size + 2) / 3 * 4 + 1 chars
inline std::array<char, 25> idBase64Text(const Id16& id)
{
    std::array<char, 25> text;
    encodeBase64To(id.data(), id.size(), text.data());
    return text;
}
inline std::array<char, 9> base64Text(const Bytes4& bytes)
{
    std::array<char, 9> text;
    encodeBase64To(bytes.data(), bytes.size(), text.data());
    return text;
}

// Decodes strict standard Base64 (no white space, "=" only in the last group) into dest,
// one 4-character group at a time. Returns the number of bytes written, or -1 when the
// text is not valid Base64 or holds more than capacity bytes; the groups decoded before
// the fault stay written. Non-ASCII characters count as invalid.
int decodeBase64(const wxString& text, uint8_t* dest, std::size_t capacity);
inline int decodeIdBase64(const wxString& text, Id16& dest) { return decodeBase64(text, dest.data(), dest.size()); }
inline int decodeIdBase64(const wxString& text, Bytes4& dest) { return decodeBase64(text, dest.data(), dest.size()); }
