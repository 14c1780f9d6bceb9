#include "ipc/AddressTexts.h"

#include <vector>

#include "ipc/RequestParser.h"

namespace ipctext {

void splitHostPort(const wxString& input, wxString& host, int& port, int defaultPort)
{
    wxString text = input;
    text.Trim(true).Trim(false);
    port = defaultPort;
    size_t colon = wxString::npos;
    size_t bracket = text.rfind(']');
    if (bracket != wxString::npos) {
        size_t last = text.rfind(':');
        if (last != wxString::npos && last > bracket)
            colon = last;
    } else if (text.Freq(':') == 1) {
        colon = text.find(':');
    }
    if (colon == wxString::npos) {
        host = text;
        return;
    }
    host = text.substr(0, colon);
    port = static_cast<int>(leadingDecimal(text.substr(colon + 1)));
}

bool isSkyloomAddress(const wxString& text)
{
    return text.length() >= 21 && text.length() <= 29 && !text.Contains(":") && !text.Contains(".")
        && text.Freq('-') == 1;
}

wxString base58(const uint8_t* data, size_t size)
{
    static const char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    size_t zeros = 0;
    while (zeros < size && data[zeros] == 0)
        ++zeros;
    // Repeated division of the big-endian number by 58, digits least significant first.
    std::vector<uint8_t> digits;
    for (size_t i = zeros; i < size; ++i) {
        unsigned carry = data[i];
        for (uint8_t& d : digits) {
            carry += static_cast<unsigned>(d) * 256;
            d = static_cast<uint8_t>(carry % 58);
            carry /= 58;
        }
        while (carry) {
            digits.push_back(static_cast<uint8_t>(carry % 58));
            carry /= 58;
        }
    }
    wxString out(wxUniChar('1'), zeros);
    for (auto it = digits.rbegin(); it != digits.rend(); ++it)
        out += kAlphabet[*it];
    return out;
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
