#pragma once
// The "GET CLIENT STATE" document: every connection record and every non-hub device with
// its serial-port names and the auto-use rule that applies to it.

#include <vector>

#include <wx/string.h>

#include "core/Application.h"
#include "core/ConnectionTable.h"

struct ClientStateInput {
    const std::vector<ConnectionState>* connections = nullptr;
    std::vector<wxString> serverKeys;     // per connection, same order
    std::vector<wxString> peerAddresses;  // per connection: the "ip" attribute
};

// Printed with tinyxml2's indenting printer; no XML declaration.
wxString buildClientStateXml(const ClientStateInput& input, Application& settings);
