#pragma once
// The "GET CLIENT STATE" document: every connection record and every non-hub device with
// its serial-port names and the auto-use rule that applies to it.

#include <string>
#include <vector>

#include <wx/string.h>

#include "core/Application.h"
#include "core/ConnectionTable.h"
#include "ipc/AutoUseLookup.h"

struct ClientStateInput {
    // The records, in the table's order (in place: the document copies nothing of them).
    std::vector<const ConnectionState*> connections;
    std::vector<wxString> serverKeys;     // per connection, same order
    std::vector<wxString> peerAddresses;  // per connection: the "ip" attribute
};

// Appends the document as the UTF-8 bytes of the reply, in the indenting form, without
// XML declaration. Reads no settings when the rules were listed (rules.listed()).
void appendClientStateXml(const ClientStateInput& input, AutoUseLookup& rules, std::string& out);
// The same document as text, the rules read from the settings.
wxString buildClientStateXml(const ClientStateInput& input, Application& settings);
