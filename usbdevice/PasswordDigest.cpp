/*
 * Turns a typed device password into its digest form and keeps such forms in a comma-separated
 * list. The list is held as flat pieces, a key at each even index and its value right after it.
 * Changes stay in memory until the caller stores the result of toString.
 */
#include "usbdevice/PasswordDigest.h"

#include <mbedtls/md5.h>

#include <wx/tokenzr.h>

wxString passwordDigestForm(const wxString& typed)
{
    wxString user, password = typed;
    int slash = typed.Find('\\');
    // Later backslashes stay in the password: a\b\c gives user a and password b\c.
    if (slash != wxNOT_FOUND) {
        user = typed.Left(slash);
        password = typed.Mid(slash + 1);
    }
    const wxScopedCharBuffer bytes = password.utf8_str();
    unsigned char digest[16];
    mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.length(), digest);
    static const char hex[] = "0123456789abcdef";
    char text[33];
    for (int i = 0; i < 16; ++i) {
        // High half first: a first byte of 0x3F gives '3' in text[0] and 'f' in text[1].
        text[2 * i] = hex[digest[i] >> 4];
        text[2 * i + 1] = hex[digest[i] & 0x0F];
    }
    text[32] = '\0';
    return wxString::FromAscii(text) + user;
}

PresavedPasswordList::PresavedPasswordList(const wxString& stored)
{
    if (stored.empty())
        return;
    // Empty pieces count as pieces, so a pair never shifts against its neighbours.
    wxStringTokenizer tok(stored, ",", wxTOKEN_RET_EMPTY_ALL);
    while (tok.HasMoreTokens())
        pieces.push_back(tok.GetNextToken());
}

long PresavedPasswordList::findPair(const wxString& key) const
{
    // A last piece without a partner is never taken as a key: of three pieces only index 0 is
    // tried.
    for (size_t i = 0; i + 1 < pieces.size(); i += 2) {
        if (pieces[i] == key)
            return static_cast<long>(i);
    }
    return -1;
}

wxString PresavedPasswordList::find(const wxString& key) const
{
    long at = findPair(key);
    return at < 0 ? wxString() : pieces[at + 1];
}

bool PresavedPasswordList::hasPair(const wxString& key, const wxString& value) const
{
    // Looks past the first match, so it also finds a pair that find hides behind an earlier one
    // with the same key.
    for (size_t i = 0; i + 1 < pieces.size(); i += 2) {
        if (pieces[i] == key && pieces[i + 1] == value)
            return true;
    }
    return false;
}

bool PresavedPasswordList::append(const wxString& key, const wxString& value)
{
    if (key.Contains(",") || value.Contains(","))
        return false;
    pieces.push_back(key);
    pieces.push_back(value);
    return true;
}

bool PresavedPasswordList::remove(const wxString& key)
{
    long at = findPair(key);
    if (at < 0)
        return false;
    pieces.erase(pieces.begin() + at, pieces.begin() + at + 2);
    return true;
}

wxString PresavedPasswordList::toString() const
{
    wxString out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i)
            out << ",";
        out << pieces[i];
    }
    return out;
}
