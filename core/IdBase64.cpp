/*
 * Converts bytes to padded Base64 text and back. Encoding takes three bytes at a time through a
 * 24-bit value cut into four 6-bit indexes; decoding reverses this and refuses malformed text or a
 * result larger than the buffer.
 */
#include "core/IdBase64.h"

#include <string>

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives 0 to 63, or -1 for other characters, including '='.
int sextet(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}
}

// The buffer must hold (size + 2) / 3 * 4 + 1 characters: 16 bytes need 24 and the closing zero.
void encodeBase64To(const uint8_t* data, std::size_t size, char* out)
{
    for (std::size_t i = 0; i < size; i += 3) {
        // Missing bytes count as zero bits. The single byte 0x4D gives 0x4D0000, indexes 19 and
        // 16, and so "TQ==".
        uint32_t v = uint32_t(data[i]) << 16;
        if (i + 1 < size)
            v |= uint32_t(data[i + 1]) << 8;
        if (i + 2 < size)
            v |= data[i + 2];
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = i + 1 < size ? kAlphabet[(v >> 6) & 63] : '=';
        *out++ = i + 2 < size ? kAlphabet[v & 63] : '=';
    }
    *out = '\0';
}

wxString encodeBase64(const uint8_t* data, std::size_t size)
{
    std::string out((size + 2) / 3 * 4 + 1, '\0');
    encodeBase64To(data, size, out.data());
    out.pop_back();
    return wxString::FromAscii(out.c_str());
}

wxString encodeIdBase64(const Id16& id)
{
    return encodeBase64(id.data(), id.size());
}

// Returns the number of bytes written, 0 for empty text, or -1. After a failure dest may already
// hold the groups decoded before it.
int decodeBase64(const wxString& text, uint8_t* dest, std::size_t capacity)
{
    // Non-ASCII characters become '_', which is not in the alphabet.
    std::string ascii;
    ascii.reserve(text.length());
    for (wxUniChar c : text)
        ascii += c.IsAscii() ? static_cast<char>(c.GetValue()) : '_';
    if (ascii.size() % 4 != 0)
        return -1;
    std::size_t written = 0;
    for (std::size_t g = 0; g < ascii.size(); g += 4) {
        const bool last = g + 4 == ascii.size();
        int pad = 0;
        if (ascii[g + 3] == '=')
            pad = ascii[g + 2] == '=' ? 2 : 1;
        // Padding is accepted only in the last group. A lone '=' in third place is not counted as
        // padding and fails in sextet.
        if (pad && !last)
            return -1;
        int s[4];
        for (int k = 0; k < 4 - pad; ++k) {
            s[k] = sextet(ascii[g + k]);
            if (s[k] < 0)
                return -1;
        }
        if (pad == 2 && ascii[g + 1] == '=')
            return -1;
        const std::size_t n = 3 - pad;
        // Checked before the group is stored, so dest is never overrun.
        if (written + n > capacity)
            return -1;
        // "TQ==" gives 19 and 16, so v is 0x4D0000 and only its top byte, 0x4D, is stored.
        uint32_t v = (uint32_t(s[0]) << 18) | (uint32_t(s[1]) << 12);
        if (pad < 2)
            v |= uint32_t(s[2]) << 6;
        if (pad < 1)
            v |= uint32_t(s[3]);
        dest[written++] = uint8_t(v >> 16);
        if (n > 1)
            dest[written++] = uint8_t(v >> 8);
        if (n > 2)
            dest[written++] = uint8_t(v);
    }
    return static_cast<int>(written);
}
