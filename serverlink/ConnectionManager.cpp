/*
 * Keeps the table of server connections and runs it by events: a found transport is checked
 * against the table, given an id, entered and started, and its closed event takes it out again.
 * Callers reach a connection by id under connectionsLock held shared for the whole call, while
 * adding and removing take it exclusively, so a connection cannot be freed in the middle of a
 * call. Two threads work beside the event handlers, one posting periodic lookup refreshes, the
 * other waiting during shutdown until the table is empty. The handlers must stay bound until then,
 * because they do the removing.
 */
#include "serverlink/ConnectionManager.h"

#include <chrono>

#include <wx/app.h>
#include <wx/log.h>

#include "core/EventBus.h"
#include "core/Events.h"
#include "core/LocalApplication.h"
#include "core/Payloads.h"
#include "core/RequestPayloads.h"
#include "core/ThreadName.h"
#include "core/Utilities.h"
#include "serverlink/LiteLookupService.h"
#include "serverlink/ManualLookupService.h"
#include "serverlink/ReverseLookupService.h"
#include "serverlink/relay/SkyloomLookupService.h"

namespace {
struct HandlerRow {
    int id;
    void (ConnectionManager::*handler)(wxThreadEvent&);
};
// Both construct() and unbindAll() walk this table, since Unbind only finds a binding when given
// the same id and method as Bind.
const HandlerRow kHandlers[] = {
    {EVT_SERVER_FOUND, &ConnectionManager::handleServerFound},
    {EVT_REMOVE_MANUAL_SERVER, &ConnectionManager::handleRemoveServer},
    {EVT_CONNECTION_CHANGED, &ConnectionManager::handleConnectionClosed},
    {EVT_STOP_CONNECTIONS, &ConnectionManager::handleShutdown},
    {EVT_REFRESH_LOOKUPS, &ConnectionManager::handleRefreshLookups},
    {EVT_CLOSE_ALL_CONNECTIONS, &ConnectionManager::handleCloseAll},
    {EVT_CONNECTIONS_STOPPED, &ConnectionManager::handleUnbind},
    {EVT_BLOCK_NEW_CONNECTIONS, &ConnectionManager::handleRefuseConnections},
    {EVT_UNBLOCK_NEW_CONNECTIONS, &ConnectionManager::handleAcceptConnections},
};
}

ConnectionManager::ConnectionManager(LocalApplication* app)
    : driverHolder([app] { return app->getClientDriver(); }), application(app)
{
    // Set before construct(), which passes both values to the Bonjour services; the other
    // constructor leaves them false.
    autoFindDefault = app->autoFind;
    preferIPv6 = app->preferIPv6;
    construct();
}

ConnectionManager::ConnectionManager(Application* app, DriverAccessor driver)
    : driverHolder(std::move(driver)), application(app)
{
    construct();
}

void ConnectionManager::construct()
{
    const wxString caFile = application->configReadString("/General/SSLCAFile", "");
    if (!caFile.empty())
        wxLogMessage("Using SSL CA File %s", caFile);
    for (const auto& row : kHandlers)
        wxTheApp->Bind(wxEVT_THREAD, row.handler, this, row.id);
    bound = true;
    // In the order "Bonjour", "Bonjour SSL", "Manual", "Reverse", "SSLReverse",
    // "Skyloom Lookup".
    lookupServices.push_back(std::make_unique<LiteLookupService>(application, "Bonjour", "Bonjour", "_qxusb._tcp",
                                                                 autoFindDefault, preferIPv6));
    lookupServices.push_back(std::make_unique<LiteLookupService>(application, "Bonjour SSL", "Bonjour SSL",
                                                                 "_ssl_qxusb._tcp", autoFindDefault, preferIPv6));
    lookupServices.push_back(std::make_unique<ManualLookupService>(application));
    lookupServices.push_back(std::make_unique<ReverseLookupService>(application, preferIPv6));
    lookupServices.push_back(std::make_unique<SSLReverseLookupService>(application, preferIPv6));
    // The callback takes connectionsLock shared through forEachConnection, so it must not run on a
    // thread that already holds that lock. Once one connection matches, the short circuit spares
    // the remaining ones the servesRelayId call.
    lookupServices.push_back(std::make_unique<SkyloomLookupService>(application, [this](const RelayId& id) {
        bool found = false;
        forEachConnection([&](Connection& c) { found = found || c.servesRelayId(id); });
        return found;
    }));
    autoRefreshThread = std::thread([this] { autoRefreshThreadRoutine(); });
}

// Tears down in dependency order: no more events, then the two threads, then the lookup services,
// whose relay callback still reads the connection table, and the connections last. After a full
// shutdown chain most steps find nothing left to do.
ConnectionManager::~ConnectionManager()
{
    unbindAll();
    {
        std::lock_guard<std::mutex> lock(autoRefreshWaitLock);
        autoRefreshStop = true;
    }
    autoRefreshWake.notify_all();
    if (autoRefreshThread.joinable())
        autoRefreshThread.join();
    // A shutdown still waiting for its connections to go would wait for ever now: the
    // main thread that removes them is here.
    shutdownAbandoned = true;
    wakeShutdown();
    if (shutdownThread.joinable())
        shutdownThread.join();
    for (auto& service : lookupServices)
        service->unbind();
    lookupServices.clear();
    // Connections still open (the last shutdown step came early): each is closed here,
    // its threads joined, before it is freed.
    std::unordered_map<uint16_t, std::unique_ptr<Connection>> open;
    {
        std::unique_lock<std::shared_mutex> lock(connectionsLock);
        // Emptying the table first lets closeAndWait run without connectionsLock; a thread that
        // asks for an id meanwhile gets the not-found answer instead of blocking.
        open.swap(connections);
    }
    for (auto& entry : open)
        entry.second->closeAndWait();
    open.clear();
}

// Runs from handleUnbind and again from the destructor; the bound flag turns the second call into
// a no-op, and without an application object there is nothing to unbind from.
void ConnectionManager::unbindAll()
{
    if (!bound || !wxTheApp)
        return;
    for (const auto& row : kHandlers)
        wxTheApp->Unbind(wxEVT_THREAD, row.handler, this, row.id);
    bound = false;
}

// On false the message was not moved from and still belongs to the caller; on true it has passed
// to the connection.
bool ConnectionManager::queueMsg(uint16_t connectionId, Message& msg)
{
    std::shared_lock<std::shared_mutex> lock(connectionsLock);
    auto it = connections.find(connectionId);
    if (it == connections.end())
        return false;
    it->second->queueMsg(std::move(msg));
    return true;
}

size_t ConnectionManager::queueMsgs(uint16_t connectionId, Message* msgs, size_t count)
{
    std::shared_lock<std::shared_mutex> lock(connectionsLock);
    auto it = connections.find(connectionId);
    if (it == connections.end())
        return 0;
    it->second->queueMsgs(msgs, count);
    return count;
}

size_t ConnectionManager::queueMsgsParked(uint16_t connectionId, Message* msgs, size_t count, TxParker& parker)
{
    std::shared_lock<std::shared_mutex> lock(connectionsLock);
    auto it = connections.find(connectionId);
    if (it == connections.end())
        return 0;
    // Frames given to the parker have not left yet when this returns; they go out with its next
    // wait.
    return it->second->queueMsgs(msgs, count, &parker);
}

wxString ConnectionManager::getConnectionName(uint16_t connectionId)
{
    std::shared_lock<std::shared_mutex> lock(connectionsLock);
    auto it = connections.find(connectionId);
    return it == connections.end() ? wxString() : it->second->getServerSerial();
}

size_t ConnectionManager::connectionCount()
{
    std::shared_lock<std::shared_mutex> lock(connectionsLock);
    return connections.size();
}

wxString ConnectionManager::connectionPeerAddress(uint16_t connectionId)
{
    std::shared_lock<std::shared_mutex> lock(connectionsLock);
    auto it = connections.find(connectionId);
    if (it == connections.end() || !it->second->getTransport())
        return wxString();
    return formatSocketAddress(*it->second->getTransport());
}

wxString ConnectionManager::connectionPeerCertificateInfo(uint16_t connectionId)
{
    std::shared_lock<std::shared_mutex> lock(connectionsLock);
    auto it = connections.find(connectionId);
    if (it == connections.end() || !it->second->getTransport())
        return wxString();
    return it->second->getTransport()->getPeerCertificateInfo();
}

void ConnectionManager::autoRefreshThreadRoutine()
{
    nameThisThread("qx-refresh");
    long period = application->configReadLong("/General/AutoRefreshLookupPeriod", 30);
    if (period <= 0)
        period = 30;  // no pause at all would flood the lookups
    std::unique_lock<std::mutex> lock(autoRefreshWaitLock);
    while (!autoRefreshStop) {
        // The predicate makes wait_for return true only for a stop, so a spurious wake-up posts
        // nothing. The wait comes first: with a period of 30 the first refresh is posted 30
        // seconds after the start.
        if (autoRefreshWake.wait_for(lock, std::chrono::seconds(period), [this] { return autoRefreshStop.load(); }))
            break;
        postEvent(EVT_REFRESH_LOOKUPS);
    }
}

void ConnectionManager::handleRefreshLookups(wxThreadEvent&)
{
    LookupStateControlEvent control;
    control.state = LookupStateControlEvent::kRefresh;
    postEvent(EVT_LOOKUP_STATE_CONTROL, control);
}

// Searches upwards from nextConnectionId for a free id and skips 0, which means none. With 65535
// as the start and taken, the increment wraps to 0, becomes 1, and the search goes on from there.
// After 65535 taken ids it is back at its start and gives up.
uint16_t ConnectionManager::chooseId()
{
    uint16_t id = nextConnectionId ? nextConnectionId : 1;
    // With every id taken there is nothing to give out; the caller refuses the server.
    for (uint32_t tries = 0; connections.count(id); ++tries) {
        if (tries >= 65535)
            return 0;
        id = static_cast<uint16_t>(id + 1);
        if (id == 0)
            id = 1;
    }
    return id;
}

void ConnectionManager::handleServerFound(wxThreadEvent& event)
{
    auto found = payloadOf<LookupStateChangePayload>(event);
    if (!found || !found->transport)
        return;
    // A refused transport is simply dropped: its destructor closes what it holds.
    if (refusing || shuttingDown)
        return;
    std::shared_ptr<Transport> transport = found->transport;
    // Held exclusively from the duplicate check to the insertion, so both see the same table. A
    // server is a duplicate if its name equals a known serial or if host and port both match.
    std::unique_lock<std::shared_mutex> lock(connectionsLock);
    for (auto& entry : connections) {
        Connection& c = *entry.second;
        Transport* t = c.getTransport();
        if (c.getServerSerial() == found->name || (t->getPort() == transport->getPort() && t->getHost() == transport->getHost()))
            return;
    }
    const uint16_t id = chooseId();
    if (id == 0)
        return;
    nextConnectionId = id;
    auto connection = std::make_unique<Connection>(id, found->name, transport, application, driverHolder);
    Connection* c = connection.get();
    connections.emplace(id, std::move(connection));
    // Moving on even when lower ids are free keeps a closed connection's id out of use until the
    // counter wraps, so a late message for it does not reach a new server. After id 65535 this
    // stores 0, which chooseId reads as 1.
    nextConnectionId = static_cast<uint16_t>(id + 1);
    // Started only after it is in the table, so that its closed event finds the entry to remove.
    if (transport->isClosed())
        c->startConnectThread();
    else
        c->startConnected();
}

void ConnectionManager::handleConnectionClosed(wxThreadEvent& event)
{
    // Lets other handlers of the same event see it too; wxWidgets would otherwise stop at this
    // one.
    event.Skip();
    auto record = payloadOf<ConnectionEvent>(event);
    if (!record || record->state != kConnectionClosed)
        return;
    std::unique_ptr<Connection> gone;
    {
        std::unique_lock<std::shared_mutex> lock(connectionsLock);
        auto it = connections.find(record->connectionId);
        if (it == connections.end())
            return;
        // Only the connection that posted its closed state goes.
        if (it->second->getState() != kConnectionClosed)
            return;
        gone = std::move(it->second);
        connections.erase(it);
    }
    // Destroyed after connectionsLock is released, so other threads can use the table while the
    // destructor runs.
    gone.reset();
    wakeShutdown();
}

// Taking and releasing the wait lock orders this call against the shutdown thread: it has either
// not checked its conditions yet or is already waiting and gets the signal. Call it without
// connectionsLock held, because the shutdown thread takes that lock inside the wait lock.
void ConnectionManager::wakeShutdown()
{
    { std::lock_guard<std::mutex> lock(shutdownWaitLock); }
    shutdownWake.notify_all();
}

void ConnectionManager::handleRemoveServer(wxThreadEvent& event)
{
    event.Skip();
    auto server = payloadOf<HostPortPayload>(event);
    if (!server)
        return;
    // Marks no match: real ids run from 1 to 65535, and -1 is what handleCloseAll posts.
    int id = -2;
    {
        std::shared_lock<std::shared_mutex> lock(connectionsLock);
        for (auto& entry : connections) {
            Transport* t = entry.second->getTransport();
            if (t->getPort() == server->port && t->getHost() == server->host) {
                id = entry.first;
                break;
            }
        }
    }
    if (id != -2)
        postIntEvent(EVT_CLOSE_CONNECTION, id);
}

void ConnectionManager::handleCloseAll(wxThreadEvent&)
{
    postIntEvent(EVT_CLOSE_CONNECTION, -1);
}

void ConnectionManager::handleRefuseConnections(wxThreadEvent& event)
{
    event.Skip();
    // Servers found while this is set are not remembered; after accepting resumes they have to be
    // reported again.
    refusing = true;
}

void ConnectionManager::handleAcceptConnections(wxThreadEvent& event)
{
    event.Skip();
    refusing = false;
}

void ConnectionManager::handleShutdown(wxThreadEvent&)
{
    // A second exit request while the first is running changes nothing.
    if (shutdownThread.joinable())
        return;
    shuttingDown = true;
    // The wait needs its own thread, since the main thread must stay free to handle the closed
    // events that empty the table.
    shutdownThread = std::thread([this] { shutdownThreadRoutine(); });
}

void ConnectionManager::shutdownThreadRoutine()
{
    {
        // The refresh thread is ended before the stop is posted, so it cannot post another refresh
        // behind it.
        std::lock_guard<std::mutex> lock(autoRefreshWaitLock);
        autoRefreshStop = true;
    }
    autoRefreshWake.notify_all();
    if (autoRefreshThread.joinable())
        autoRefreshThread.join();
    LookupStateControlEvent control;
    control.state = LookupStateControlEvent::kStop;
    postEvent(EVT_LOOKUP_STATE_CONTROL, control);
    postIntEvent(EVT_CLOSE_CONNECTION, -1);
    {
        // Woken by each connection the main thread removes; the time-out only bounds a
        // missed wake-up. Checked under the wait lock so no removal slips in between.
        std::unique_lock<std::mutex> wait(shutdownWaitLock);
        for (;;) {
            // The manager is being destroyed, so the thread leaves without posting the next step
            // of the chain.
            if (shutdownAbandoned)
                return;
            {
                std::shared_lock<std::shared_mutex> lock(connectionsLock);
                if (connections.empty())
                    break;
            }
            shutdownWake.wait_for(wait, std::chrono::milliseconds(300));
        }
    }
    postEvent(EVT_CONNECTIONS_STOPPED);
}

// Last step of the chain, back in an event handler. It leaves the service list empty, so the
// destructor's own pass over it does nothing.
void ConnectionManager::handleUnbind(wxThreadEvent&)
{
    unbindAll();
    for (auto& service : lookupServices)
        service->unbind();
    lookupServices.clear();
    postEvent(EVT_SHUTDOWN_COMPLETE);
}
