/*
 * Forwards the interpreter's questions to the application object, which is held by reference and
 * must outlive this host. Settings are read from it at each call. Connection data comes from the
 * connection table, while peer address and certificate text come from the connection manager,
 * which may be absent.
 */
#include "ipc/LocalCommandHost.h"

#include "core/Globals.h"
#include "core/LocalApplication.h"
#include "core/ServerKeys.h"

LocalCommandHost::LocalCommandHost(LocalApplication& application, bool runningAsService)
    : app(application), service(runningAsService)
{
}

Application& LocalCommandHost::application()
{
    return app;
}

bool LocalCommandHost::autoFindDefault()
{
    return app.autoFind;
}

wxString LocalCommandHost::invocationName()
{
    return wxString::FromUTF8(globals::invocationName);
}

void LocalCommandHost::setDeleteConfigOnExit()
{
    // Only sets a flag on the application; nothing is deleted during this call.
    app.deleteConfigOnExit = true;
}

wxString LocalCommandHost::qualifyServerName(const wxString& serverName, const wxString& serverSerial,
                                             const wxString& interfaceName)
{
    // The same escaped form the device-use logic writes its rules under.
    return devicekeys::qualifyServerName(serverName, serverSerial, interfaceName, app.qualifyByName,
                                         app.qualifyByInterface);
}

std::vector<ConnectionState> LocalCommandHost::connections()
{
    return app.snapshotConnectionTable();
}

void LocalCommandHost::visitConnections(const RecordsVisitor& fn)
{
    // The visitor gets bare pointers to records the table owns, which avoids copying them. They
    // are meant for use during the visit, so a caller that needs the data later should take
    // connections() instead.
    app.readConnectionTable([&](const ConnectionTable& table) {
        std::vector<const ConnectionState*> records;
        records.reserve(table.size());
        for (const auto& record : table)
            records.push_back(record.get());
        fn(records);
    });
}

bool LocalCommandHost::findConnectionByHostname(const wxString& hostname, uint16_t& connectionId)
{
    return app.withConnectionTable([&](const ConnectionTable& table) {
        for (const auto& record : table) {
            const wxString& name = record->connectionEvent.hostname;
            // Comparing the lengths first spares the case-insensitive comparison for most names
            // that cannot match.
            if (name.length() == hostname.length() && name.CmpNoCase(hostname) == 0) {
                // Written only on a match, so the caller's value is untouched when false is
                // returned. With duplicate hostnames the first record in table order wins.
                connectionId = record->connectionEvent.connectionId;
                return true;
            }
        }
        return false;
    });
}

wxString LocalCommandHost::connectionPeerAddress(uint16_t connectionId)
{
    ConnectionManagerBase* manager = app.getConnectionManager();
    // Without a manager the result is an empty string, not an error.
    return manager ? manager->connectionPeerAddress(connectionId) : wxString();
}

wxString LocalCommandHost::connectionPeerCertificateInfo(uint16_t connectionId)
{
    ConnectionManagerBase* manager = app.getConnectionManager();
    return manager ? manager->connectionPeerCertificateInfo(connectionId) : wxString();
}
