/*
 * Splits a comma-separated request into an upper-cased command word and up to three arguments, and
 * reads numbers and booleans out of such texts. Parsing never fails: absent arguments come back
 * empty and unreadable numbers as 0, so callers must check what they need.
 */
#include "ipc/RequestParser.h"

namespace {
wxString trimBoth(wxString s)
{
    s.Trim(true);
    s.Trim(false);
    return s;
}
}

ParsedRequest parseRequest(const wxString& text)
{
    ParsedRequest r;
    r.text = text;
    r.trimmed = trimBoth(text);
    // Tokens between commas; a final comma yields no further token.
    wxString tokens[4];
    int count = 0;
    size_t start = 0;
    const wxString& t = r.trimmed;
    // The fifth pass only bounds the loop; its token is dropped. "USE,a.1," stops after two
    // tokens, while "USE,a.1,," yields a third, empty one and so sets hasThirdToken.
    while (count < 5) {
        size_t comma = t.find(',', start);
        wxString token = t.substr(start, comma == wxString::npos ? wxString::npos : comma - start);
        if (count < 4)
            tokens[count] = token;
        ++count;
        if (comma == wxString::npos || comma + 1 >= t.length())
            break;
        start = comma + 1;
    }
    r.word = trimBoth(tokens[0]).Upper();
    r.a1 = tokens[1];
    r.a2 = tokens[2];
    r.a3 = tokens[3];
    r.hasThirdToken = count >= 3;
    return r;
}

// Unlike a1 to a3, the result keeps later commas: for "X,a,b", afterComma(1) is "a,b".
wxString ParsedRequest::afterComma(int n) const
{
    size_t pos = 0;
    for (int i = 0; i < n; ++i) {
        pos = trimmed.find(',', pos);
        if (pos == wxString::npos)
            return wxString();
        ++pos;
    }
    return trimmed.substr(pos);
}

uint64_t leadingDecimal(const wxString& text)
{
    size_t i = 0;
    while (i < text.length() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    uint64_t value = 0;
    for (; i < text.length() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10 + static_cast<uint64_t>(text[i].GetValue() - '0');
    return value;
}

long leadingSignedDecimal(const wxString& text)
{
    wxString rest = text;
    rest.Trim(false);
    bool negative = rest.StartsWith("-");
    if (negative || rest.StartsWith("+"))
        rest = rest.Mid(1);
    // leadingDecimal would skip blanks after the sign, so without this test "- 5" would read as -5
    // instead of 0.
    if (rest.empty() || rest[0] < '0' || rest[0] > '9')
        return 0;
    // Negation is done in unsigned arithmetic, which cannot overflow as negating a signed value
    // can.
    unsigned long magnitude = static_cast<unsigned long>(leadingDecimal(rest));
    return negative ? static_cast<long>(0ul - magnitude) : static_cast<long>(magnitude);
}

bool isTrueText(const wxString& text)
{
    return text == "1" || text.CmpNoCase("TRUE") == 0;
}
