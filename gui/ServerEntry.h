#pragma once
// Checks what a user typed as a server or client address before anything is sent or
// stored: "host", "host:port", "[v6]:port" or a relay-service address.

#include <cstdint>

#include <wx/string.h>

struct ServerEntry {
    bool relay = false;  // a relay-service address, kept as typed
    wxString host;
    int32_t port = 0;
    // Translation key of what is wrong; empty when the entry is usable.
    wxString errorKey;
};

ServerEntry parseServerEntry(const wxString& text, int32_t defaultPort);
// True when both halves of a relay address decode to their 16 and 4 bytes.
bool isValidSkyloomAddress(const wxString& text);
