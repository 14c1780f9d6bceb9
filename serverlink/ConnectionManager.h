#pragma once
// Owns the server link: the lookup services and one Connection per server, each under a
// fresh 16-bit id. Turns found servers into connections (refusing duplicates), deletes a
// connection once it has reported itself closed, delivers ready-made messages by id,
// refreshes the lookups periodically and runs the server link's part of the shutdown
// chain: EVT_STOP_CONNECTIONS -> shutdown thread -> EVT_CONNECTIONS_STOPPED -> unbind ->
// EVT_SHUTDOWN_COMPLETE.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/Subsystems.h"
#include "serverlink/Connection.h"
#include "serverlink/LookupService.h"

class Application;
class LocalApplication;

class ConnectionManager : public ConnectionManagerBase {
public:
    explicit ConnectionManager(LocalApplication* application);
    // For tests and embedders: any configuration store and driver accessor.
    ConnectionManager(Application* application, DriverAccessor driverHolder);
    // Only after the shutdown chain has run (or before anything connected).
    ~ConnectionManager() override;

    bool queueMsg(uint16_t connectionId, Message& msg) override;
    size_t queueMsgs(uint16_t connectionId, Message* msgs, size_t count) override;
    size_t queueMsgsParked(uint16_t connectionId, Message* msgs, size_t count, TxParker& parker) override;
    wxString getConnectionName(uint16_t connectionId) override;
    size_t connectionCount() override;
    wxString connectionPeerAddress(uint16_t connectionId) override;
    wxString connectionPeerCertificateInfo(uint16_t connectionId) override;

    // Runs f on every connection under the connections lock (shared); f must not take
    // the lock again or wait for the main thread.
    template <class F>
    void forEachConnection(F f)
    {
        std::shared_lock<std::shared_mutex> lock(connectionsLock);
        for (auto& entry : connections)
            f(*entry.second);
    }
    const std::vector<std::unique_ptr<LookupService>>& getLookupServices() const { return lookupServices; }

    void handleServerFound(wxThreadEvent& event);
    void handleRemoveServer(wxThreadEvent& event);
    void handleConnectionClosed(wxThreadEvent& event);
    void handleShutdown(wxThreadEvent& event);
    void handleRefreshLookups(wxThreadEvent& event);
    void handleCloseAll(wxThreadEvent& event);
    void handleUnbind(wxThreadEvent& event);
    void handleRefuseConnections(wxThreadEvent& event);
    void handleAcceptConnections(wxThreadEvent& event);

private:
    void construct();
    void autoRefreshThreadRoutine();
    void shutdownThreadRoutine();
    void unbindAll();
    void wakeShutdown();
    uint16_t chooseId();  // connectionsLock held

    std::thread autoRefreshThread;
    std::thread shutdownThread;
    std::shared_mutex connectionsLock;
    std::vector<std::unique_ptr<LookupService>> lookupServices;
    std::atomic<bool> autoRefreshStop {false};
    std::atomic<bool> shutdownAbandoned {false};
    std::mutex autoRefreshWaitLock;
    std::condition_variable autoRefreshWake;
    std::mutex shutdownWaitLock;
    std::condition_variable shutdownWake;  // a connection was removed, or the wait is abandoned
    bool refusing = false;
    bool shuttingDown = false;  // main thread: no new connection once the shutdown began
    DriverAccessor driverHolder;
    Application* application;
    std::unordered_map<uint16_t, std::unique_ptr<Connection>> connections;
    uint16_t nextConnectionId = 1;
    bool bound = false;
    // Multicast DNS search when "/General/AutoFind" is missing: an embedder (or a test)
    // searches only when asked to.
    bool autoFindDefault = false;
    bool preferIPv6 = false;
};
