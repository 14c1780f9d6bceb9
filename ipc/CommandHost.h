#pragma once
// What the command interpreter needs of the running client. LocalCommandHost serves it
// from the application object; tests give their own.

#include <cstdint>
#include <functional>
#include <vector>

#include <wx/string.h>

#include "core/Application.h"
#include "core/ConnectionTable.h"

class CommandHost {
public:
    virtual ~CommandHost() = default;

    // Configuration and the application's query operations.
    virtual Application& application() = 0;
    virtual bool runningAsService() = 0;
    // The default of "/General/AutoFind" (false when started with auto-find off).
    virtual bool autoFindDefault() = 0;
    // The path the program was started as, for the examples of HELP.
    virtual wxString invocationName() = 0;
    virtual void setDeleteConfigOnExit() = 0;
    // The server key of auto-use rules.
    virtual wxString qualifyServerName(const wxString& serverName, const wxString& serverSerial,
                                       const wxString& interfaceName) = 0;

    // Copies of the connection records, in the table's order (taken under the table lock).
    virtual std::vector<ConnectionState> connections() = 0;
    using RecordsVisitor = std::function<void(const std::vector<const ConnectionState*>&)>;
    // Runs fn over the records in place, in the table's order, with the table held still
    // (read on the thread that alone changes it, or else under its lock): nothing is
    // copied. fn must not call back into the host, read the settings or wait. This
    // default walks a copy.
    virtual void visitConnections(const RecordsVisitor& fn)
    {
        const std::vector<ConnectionState> copy = connections();
        std::vector<const ConnectionState*> records;
        records.reserve(copy.size());
        for (const ConnectionState& s : copy)
            records.push_back(&s);
        fn(records);
    }
    // The first connection whose hostname equals the text ignoring case.
    virtual bool findConnectionByHostname(const wxString& hostname, uint16_t& connectionId) = 0;
    // The peer's IP address text and TLS certificate text of a connection's transport;
    // empty when the connection manager has no such connection.
    virtual wxString connectionPeerAddress(uint16_t connectionId) = 0;
    virtual wxString connectionPeerCertificateInfo(uint16_t connectionId) = 0;
};
