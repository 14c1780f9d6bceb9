#pragma once
// The command interpreter's view of the running client, served by the application object.
#include "ipc/CommandHost.h"

class LocalApplication;

class LocalCommandHost : public CommandHost {
public:
    LocalCommandHost(LocalApplication& application, bool runningAsService);

    Application& application() override;
    bool runningAsService() override { return service; }
    bool autoFindDefault() override;
    wxString invocationName() override;
    void setDeleteConfigOnExit() override;
    wxString qualifyServerName(const wxString& serverName, const wxString& serverSerial,
                               const wxString& interfaceName) override;
    std::vector<ConnectionState> connections() override;
    void visitConnections(const RecordsVisitor& fn) override;
    bool findConnectionByHostname(const wxString& hostname, uint16_t& connectionId) override;
    wxString connectionPeerAddress(uint16_t connectionId) override;
    wxString connectionPeerCertificateInfo(uint16_t connectionId) override;

private:
    LocalApplication& app;
    // Taken at construction, as the reply of "IS SERVICE" must not change later.
    bool service;
};
