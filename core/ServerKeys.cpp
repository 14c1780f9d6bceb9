/*
 * Builds the server part of a configuration key by escaping each piece on its own and then joining
 * the pieces. Since "%" is itself escaped, different texts cannot end up as the same key part.
 */
#include "core/ServerKeys.h"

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
    // The mask loses nothing, as the characters escaped here are all below 0x80.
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
        // Looks at the source text, not the output: "a..b" becomes "a.%2Eb" and ".." becomes
        // "%2E%2E".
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
    // Added unescaped as the separator; a "|" inside a name appears as "%7C".
    if (qualifyByInterface && !interfaceName.empty())
        part << "|" << escapeKeyPart(interfaceName);
    return part;
}

}
