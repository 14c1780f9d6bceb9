#pragma once
#include <thread>

#include "core/Subsystems.h"

class LocalApplication;

// Owns the lookup services and the server connections. This first form only takes part
// in the shutdown chain: EVT_STOP_CONNECTIONS stops everything on a worker thread, which
// posts EVT_CONNECTIONS_STOPPED; that unbinds and hands on to EVT_SHUTDOWN_COMPLETE.
class ConnectionManager : public ConnectionManagerBase {
public:
    explicit ConnectionManager(LocalApplication* application);
    ~ConnectionManager() override;

    void handleShutdown(wxThreadEvent& event);
    void handleUnbind(wxThreadEvent& event);

private:
    void shutdownThreadRoutine();
    void unbindAll();

    LocalApplication* application;
    std::thread shutdownThread;
    bool bound = false;
};
