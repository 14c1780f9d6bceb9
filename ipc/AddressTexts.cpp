/*
 * Prepares bytes and peer text for replies, encoding the former as Base58 and blanking control
 * characters in the latter.
 */
#include "ipc/AddressTexts.h"

#include "core/Utilities.h"

namespace ipctext {

wxString base58(const uint8_t* data, size_t size)
{
    char buf[64];
    size_t needed = 0;
    if (base58Encode(data, size, buf, sizeof(buf), &needed))
        return wxString::FromAscii(buf);
    // needed now holds the size the first call asked for.
    std::string big(needed, '\0');
    if (!base58Encode(data, size, &big[0], big.size()))
        return wxString();
    return wxString::FromAscii(big.c_str());
}

wxString singleLine(const wxString& text)
{
    wxString out = text;
    for (auto it = out.begin(); it != out.end(); ++it) {
        wxUniChar c = *it;
        if (c < 0x20 || c == 0x7f)
            *it = ' ';
    }
    return out;
}
}
