/*
 * Packs an administration request into one byte string, unpacks the answer and checks its texts.
 * The three lengths go out first, so the reader can cut the texts without terminators. Parsing
 * checks the lengths against the buffer before touching a text, then passes each text through the
 * strict UTF-8 check.
 */
#include "serveradmin/base/AdminMessage.h"

namespace serveradmin {

namespace {
void putU32(std::string& out, uint32_t v)
{
    // Lowest byte first on any host: 300 goes out as 2c 01 00 00.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint32_t getU32(const uint8_t* p)
{
    // Widened before shifting, since a promoted int would overflow for a top byte of 0x80 or more.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
std::string utf8OrEmpty(const uint8_t* p, size_t n)
{
    std::string s(reinterpret_cast<const char*>(p), n);
    return isValidUtf8(s) ? s : std::string();
}
}

std::string buildAdminRequest(const std::string& command, const std::string& callback, const std::string& extra)
{
    std::string out;
    out.reserve(kAdminHeaderBytes + command.size() + callback.size() + extra.size());
    putU32(out, static_cast<uint32_t>(command.size()));
    putU32(out, static_cast<uint32_t>(callback.size()));
    putU32(out, static_cast<uint32_t>(extra.size()));
    out += command;
    out += callback;
    out += extra;
    return out;
}

std::optional<AdminTexts> parseAdminAnswer(const uint8_t* data, size_t size)
{
    // Must come before the subtraction below, which would wrap in unsigned arithmetic for a short
    // buffer.
    if (size < kAdminHeaderBytes)
        return std::nullopt;
    // Summed in 64 bits: three u32 lengths cannot wrap past the buffer.
    const uint64_t l1 = getU32(data), l2 = getU32(data + 4), l3 = getU32(data + 8);
    // Bytes left over after the three texts are accepted and ignored.
    if (l1 + l2 + l3 > size - kAdminHeaderBytes)
        return std::nullopt;
    const uint8_t* p = data + kAdminHeaderBytes;
    AdminTexts t;
    t.first = utf8OrEmpty(p, l1);
    t.callback = utf8OrEmpty(p + l1, l2);
    t.extra = utf8OrEmpty(p + l1 + l2, l3);
    return t;
}

std::string buildPasswordChange(const std::string& newPasswordUtf8)
{
    std::string out = newPasswordUtf8;
    out.push_back('\0');
    return out;
}

bool isValidUtf8(const std::string& text)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            len = 2;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text fails here, before its bytes are read.
        if (i + len > n)
            return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xc0) != 0x80)
                return false;
            // Each following byte adds six bits: c3 a9 gives 3, then 3 * 64 + 41 = 233.
            cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

bool isScriptIdentifier(const std::string& name)
{
    if (name.empty() || name.size() > 256)
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        // A digit is refused only in front: a1 passes, 1a does not.
        if (!letter && !(i > 0 && c >= '0' && c <= '9'))
            return false;
    }
    return true;
}

} // namespace serveradmin
