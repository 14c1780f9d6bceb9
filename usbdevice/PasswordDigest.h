#pragma once
// What a server is sent, and what the client keeps, for a device password.

#include <vector>

#include <wx/string.h>

// The digest form of a typed device password: the text is split at its first backslash
// into a user part (before) and a password part (after; the whole text when there is no
// backslash); the result is the MD5 of the password part's UTF-8 bytes as 32 lowercase
// hexadecimal digits, followed by the user part.
wxString passwordDigestForm(const wxString& typed);

// "/General/PresavedPasswords": "key,value,key,value...", key "<server>.<address>",
// value the digest form. The list never holds a password, only digest forms.
class PresavedPasswordList {
public:
    PresavedPasswordList() = default;
    explicit PresavedPasswordList(const wxString& stored);

    // The value of the first pair whose key is exactly key; empty when there is none.
    wxString find(const wxString& key) const;
    bool hasKey(const wxString& key) const { return findPair(key) >= 0; }
    bool hasPair(const wxString& key, const wxString& value) const;
    // Appends a pair; false (nothing changed) when key or value holds a comma, which the
    // list format cannot carry.
    bool append(const wxString& key, const wxString& value);
    // Removes the first pair with this key; false when there was none.
    bool remove(const wxString& key);
    wxString toString() const;

private:
    long findPair(const wxString& key) const;
    std::vector<wxString> pieces;
};
