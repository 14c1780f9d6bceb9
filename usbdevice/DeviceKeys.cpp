#include "usbdevice/DeviceKeys.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace devicekeys {

namespace {
bool needsEscape(wxUniChar c)
{
    switch (c.GetValue()) {
    case '%': case '/': case '\\': case ',': case '=': case '|': case '[': case ']':
        return true;
    default:
        return c.GetValue() < 0x20 || c.GetValue() == 0x7F;
    }
}

void appendEscaped(wxString& out, wxUniChar c)
{
    out << wxString::Format("%%%02X", static_cast<unsigned>(c.GetValue()) & 0xFF);
}
}

wxString escapeKeyPart(const wxString& text)
{
    wxString out;
    out.reserve(text.length());
    const size_t n = text.length();
    for (size_t i = 0; i < n; ++i) {
        wxUniChar c = text[i];
        bool escape = needsEscape(c);
        if (c == '.' && (i == 0 || text[i - 1] == '.'))
            escape = true;
        if (c == ' ' && (i == 0 || i + 1 == n))
            escape = true;
        if (escape)
            appendEscaped(out, c);
        else
            out << c;
    }
    return out;
}

wxString qualifyServerName(const wxString& serverName, const wxString& serverSerial, const wxString& interfaceName,
                           bool qualifyByName, bool qualifyByInterface)
{
    wxString part = escapeKeyPart(qualifyByName ? serverName : serverSerial);
    if (qualifyByInterface && !interfaceName.empty())
        part << "|" << escapeKeyPart(interfaceName);
    return part;
}

RuleKeys autoUseRuleKeys(const wxString& serverPart, uint16_t idVendor, uint16_t idProduct, uint32_t address)
{
    RuleKeys keys;
    const unsigned product = idProduct, vendor = idVendor;
    keys.devicePort = wxString::Format("/AutoShare/%s.%u.%u.%u", serverPart, product, vendor, address);
    keys.device = wxString::Format("/AutoShare/%s.%u.%u", serverPart, product, vendor);
    keys.port = wxString::Format("/AutoShare/%s.%u", serverPart, address);
    keys.server = serverRuleKey(serverPart);
    keys.all = kAutoUseAllKey;
    return keys;
}

wxString serverRuleKey(const wxString& serverPart)
{
    return "/AutoShare/" + serverPart;
}

wxString presavedPasswordKey(const wxString& serverPart, uint32_t address)
{
    return wxString::Format("%s.%u", serverPart, address);
}

long leadingNumber(const wxString& text)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    errno = 0;
    long value = std::strtol(utf8.data(), nullptr, 10);
    if (errno == ERANGE)
        return 0;
    return value;
}

long retryDelaySeconds(const wxString& setting)
{
    long seconds = leadingNumber(setting);
    return seconds == 0 ? 2 : seconds;
}

}
