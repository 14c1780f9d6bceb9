/*
 * Turns raw server text into bounded display strings: control characters become blanks, and menu
 * labels add mnemonic escaping on top.
 */
#include "gui/ServerText.h"

#include <cstring>

wxString boundedText(const wxString& text, size_t maxChars)
{
    wxString out;
    size_t count = 0;
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it, ++count) {
        // Reached only when another character follows, so exactly maxChars characters pass uncut;
        // a cut result is maxChars plus the ellipsis.
        if (count == maxChars) {
            out += wxString::FromUTF8("\xE2\x80\xA6");
            break;
        }
        wxUniChar c = *it;
        out += (c.GetValue() < 0x20 || c.GetValue() == 0x7F) ? wxUniChar(' ') : c;
    }
    return out;
}

wxString menuLabelText(const wxString& text, size_t maxChars)
{
    wxString out = boundedText(text, maxChars);
    // Doubling comes after the cut so that no pair is split; "A&B" becomes "A&&B".
    out.Replace("&", "&&");
    return out;
}

wxString fixedFieldText(const unsigned char* field, size_t width)
{
    const size_t length = strnlen(reinterpret_cast<const char*>(field), width);
    // A failed local conversion leaves the string empty, hence the second try as UTF-8.
    wxString text(reinterpret_cast<const char*>(field), wxConvLocal, length);
    if (text.empty() && length)
        text = wxString::FromUTF8(reinterpret_cast<const char*>(field), length);
    return text;
}
