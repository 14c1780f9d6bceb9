#pragma once
#include <mutex>
#include <set>

#include "core/Subsystems.h"

class LocalApplication;

// Attaches remote devices to vhci_hcd. This first form only takes part in the shutdown
// chain: EVT_STOP_CLIENT_DRIVER releases everything and hands on to EVT_STOP_CONNECTIONS.
class LinuxClientDriver : public ClientDriver {
public:
    explicit LinuxClientDriver(LocalApplication* application);
    ~LinuxClientDriver() override;

    size_t attachedDeviceCount() override;
    void handleStopClientDriver(wxThreadEvent& event);

private:
    void unbindAll();

    LocalApplication* application;
    std::mutex attachedPortsLock;
    std::set<int> attachedPorts;
    bool bound = false;
};

// Loads vhci_hcd when it is not there yet; true when the driver can be used.
bool preloadClientDriver();
