/*
 * Turns typed text into a host and port, or a translation key for what is wrong with it. The relay
 * form is tested first and ends the parse early. Otherwise splitHostPort separates the parts, and
 * the port text is then picked out again and checked strictly.
 */
#include "gui/ServerEntry.h"

#include "core/Utilities.h"

bool isValidSkyloomAddress(const wxString& text)
{
    if (!isSkyloomAddress(text))
        return false;
    const wxString id = text.BeforeFirst('-');
    // The text is cut at its first dash, so a further dash would land in the second half.
    const wxString pin = text.AfterFirst('-');
    uint8_t idBytes[16];
    uint8_t pinBytes[4];
    size_t idSize = sizeof(idBytes);
    size_t pinSize = sizeof(pinBytes);
    const wxScopedCharBuffer idText = id.utf8_str();
    const wxScopedCharBuffer pinText = pin.utf8_str();
    return !id.empty() && !pin.empty() && base58Decode(idBytes, &idSize, idText.data(), idText.length()) &&
           base58Decode(pinBytes, &pinSize, pinText.data(), pinText.length());
}

ServerEntry parseServerEntry(const wxString& typed, int32_t defaultPort)
{
    ServerEntry entry;
    wxString text = typed;
    text.Trim(true).Trim(false);
    if (isSkyloomAddress(text)) {
        entry.relay = true;
        entry.host = text;
        if (!isValidSkyloomAddress(text))
            entry.errorKey = "INVALID_SKYLOOM_ADDRESS";
        return entry;
    }
    splitHostPort(text, entry.host, entry.port, defaultPort);
    // The port the user typed, if any: after "]" for a bracketed address, after the only
    // ":" otherwise (several colons without brackets are a bare IPv6 address).
    wxString portText;
    if (text.StartsWith("[")) {
        wxString rest = text.AfterFirst(']');
        if (rest.StartsWith(":"))
            portText = rest.Mid(1);
        else if (!rest.empty())
            entry.errorKey = "EMPTY_SERVER_HOST";
    } else if (text.Freq(':') == 1) {
        portText = text.AfterFirst(':');
        // For "host:" the placeholder fails the number test below, so a missing port is reported
        // instead of replaced by the default.
        if (portText.empty())
            portText = "x";
    }
    // Brackets are removed for this check alone; entry.host keeps its form.
    wxString bareHost = entry.host;
    if (bareHost.StartsWith("[") && bareHost.EndsWith("]"))
        bareHost = bareHost.Mid(1, bareHost.length() - 2);
    // A bad host takes precedence, and the port is then not examined.
    if (bareHost.empty() || bareHost.find_first_of(" \t,/\\") != wxString::npos)
        entry.errorKey = "EMPTY_SERVER_HOST";
    else if (!portText.empty()) {
        long port = 0;
        // ToLong needs the whole text to be a number, so "80a" is refused, as are 0 and 65536.
        if (!portText.ToLong(&port, 10) || port < 1 || port > 65535)
            entry.errorKey = "INVALID_SERVER_PORT";
        else
            entry.port = int32_t(port);
    }
    return entry;
}
