#include "serverlink/Connection.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <wx/app.h>
#include <wx/log.h>
#include <wx/utils.h>

#include "core/Application.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "core/RequestPayloads.h"
#include "core/Subsystems.h"
#include "core/ThreadName.h"
#include "core/Utilities.h"
#include "serverlink/MessageCatalogue.h"
#include "serverlink/PingTiming.h"

namespace {
timespec monotonicNow()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

// Read from the vDSO without touching the clock source (a system call on some virtual
// machines); at most one tick behind CLOCK_MONOTONIC.
int64_t coarseMonotonicSeconds()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return ts.tv_sec;
}

int64_t localWallClockSeconds()
{
    const time_t now = std::time(nullptr);
    tm local {};
    localtime_r(&now, &local);
    return int64_t(now) + local.tm_gmtoff;
}

wxString machineHostName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0)
        return wxString();
    return wxString::FromUTF8(name);
}

}

Connection::Connection(uint16_t id, const wxString& foundName, std::shared_ptr<Transport> t, Application* app,
                       DriverAccessor driver)
    : connectionId(id), application(app), driverHolder(std::move(driver)), transport(std::move(t))
{
    serverSerial = foundName;
    lastReceivedSeconds = coarseMonotonicSeconds();
    if (application) {
        const PingTiming timing = pingTimingFromSettings(application->configReadInt("/Transport/PingInterval", 3),
                                                         application->configReadInt("/Transport/PingTimeout", 10));
        pingInterval = timing.interval;
        pingTimeout = timing.timeout;
    }
    link.connectionId = connectionId;
    transport->setConnection(this, &link);
    wxTheApp->Bind(wxEVT_THREAD, &Connection::handleCloseConnection, this, EVT_CLOSE_CONNECTION);
    wxTheApp->Bind(wxEVT_THREAD, &Connection::handleServerConfigChanged, this, EVT_SERVER_CONFIG_CHANGED);
    wxTheApp->Bind(wxEVT_THREAD, &Connection::handleSetDebugLevel, this, EVT_SET_SERVER_DEBUG_LEVEL);
    wxTheApp->Bind(wxEVT_THREAD, &Connection::handleCreateProtocolHandler, this, EVT_CREATE_PROTOCOL_HANDLER);
    bound = true;
}

Connection::~Connection()
{
    if (bound && wxTheApp) {
        wxTheApp->Unbind(wxEVT_THREAD, &Connection::handleCloseConnection, this, EVT_CLOSE_CONNECTION);
        wxTheApp->Unbind(wxEVT_THREAD, &Connection::handleServerConfigChanged, this, EVT_SERVER_CONFIG_CHANGED);
        wxTheApp->Unbind(wxEVT_THREAD, &Connection::handleSetDebugLevel, this, EVT_SET_SERVER_DEBUG_LEVEL);
        wxTheApp->Unbind(wxEVT_THREAD, &Connection::handleCreateProtocolHandler, this, EVT_CREATE_PROTOCOL_HANDLER);
    }
    // Normally the disconnect has joined everything; a connection that never started
    // (or a test) still must not leave a thread behind.
    for (std::thread* t : {&connectThread, &txThread, &rxThread, &processThread, &pingThread})
        if (t->joinable())
            t->join();
    delete protocolHandler.exchange(nullptr);
    transport->setConnection(nullptr, nullptr);
}

namespace {
// What one queued message costs besides its bytes (allocation and queue slot).
constexpr size_t kTxEntryOverhead = 64;
}

void Connection::queueMsg(Message msg)
{
    if (msg)
        queueMsgs(&msg, 1);
}

bool Connection::countQueued(const Message& msg, size_t& overflowAt)
{
    // A server that does not read what we send (our answers to its own requests above
    // all) must not grow our memory: past the bound it is dropped. One message is always
    // taken, whatever its size.
    const size_t bytes = msg.size() + kTxEntryOverhead;
    if (txQueuedBytes != 0 && txQueuedBytes + bytes > kMaxQueuedTxBytes) {
        if (!txOverflowed) {
            txOverflowed = true;
            overflowAt = txQueuedBytes;
        }
        return false;
    }
    txQueuedBytes += bytes;
    return true;
}

void Connection::kickParked(TxParker* from)
{
    // Once per park: the parked thread ends the send as soon as it is done.
    if (txParker && txParker != from && !txKicked) {
        txKicked = true;
        txParker->kick();
    }
}

uint8_t Connection::freeState() const
{
    const bool free = txStarted && !txUnfinished && !txEndQueued && txQueue.empty() && !link.txEnded
                      && !transport->isSecure();
    return free ? 0 : kTxNotFree;
}

bool Connection::sendHeld(Message* msgs, size_t count, TxParker* parker, std::unique_lock<std::mutex>& lock,
                          size_t& overflowAt)
{
    bool failed = false;
    const msghdr* header = nullptr;
    size_t taken = 0;
    const int fd = parker ? transport->parkableSocket() : -1;
    const size_t parked = fd >= 0 ? transport->parkMsgs(msgs, count, header) : 0;
    if (parked) {
        taken = parked;
        parker->parkSend(*this, fd, header);
    } else {
        taken = transport->trySendMsgs(msgs, count, failed);
    }
    // All of it went whole and nobody queued meanwhile (which would have marked the side
    // wanted): nothing to hand on, so the side is given back without the lock.
    uint8_t busy = kTxBusy;
    if (!parker && taken == count && !transport->hasUnfinishedFrame()
        && txSide.compare_exchange_strong(busy, 0, std::memory_order_release, std::memory_order_relaxed))
        return true;
    lock.lock();
    if (!parked) {
        txParker = nullptr;
        txUnfinished = transport->hasUnfinishedFrame();
    }
    // Whatever is left goes ahead of what others queued meanwhile: it came first. A
    // failed stream is noticed (and logged) by the transmit thread.
    if (taken < count) {
        size_t kept = taken;
        while (kept < count && msgs[kept] && countQueued(msgs[kept], overflowAt))
            ++kept;
        txQueue.insert(txQueue.begin(), std::make_move_iterator(msgs + taken), std::make_move_iterator(msgs + kept));
    }
    if (!parked)
        txSide.store(freeState(), std::memory_order_release);
    return false;
}

size_t Connection::queueMsgs(Message* msgs, size_t count, TxParker* parker)
{
    std::unique_lock<std::mutex> lock(txLock, std::defer_lock);
    size_t overflowAt = 0;
    // Nobody writes, nothing waits and no park is to be noted: the side is taken without
    // the lock (a request run's usual case on plain calls).
    uint8_t idle = 0;
    if (!parker
        && txSide.compare_exchange_strong(idle, kTxBusy, std::memory_order_acquire, std::memory_order_relaxed)) {
        if (sendHeld(msgs, count, nullptr, lock, overflowAt))
            return count;
    } else {
        lock.lock();
        if (!txBusy() && freeState() == 0) {
            // Nobody writes and nothing waits: one thread switch and the queue's locking less
            // per message. The frames go out now or not at all, so the caller never blocks on
            // a peer that does not read; what the socket takes only in part is finished by the
            // transmit thread before anything else. A caller with a parker sends them with its
            // own next wait instead, the transmit side held for it until then.
            txSide.store(kTxBusy, std::memory_order_relaxed);
            if (parker) {
                txParker = parker;
                txKicked = false;
            }
            lock.unlock();
            if (sendHeld(msgs, count, parker, lock, overflowAt))
                return count;
        } else {
            bool queued = false;
            for (size_t i = 0; i < count; ++i) {
                if (msgs[i] && countQueued(msgs[i], overflowAt)) {
                    txQueue.push_back(std::move(msgs[i]));
                    queued = true;
                }
            }
            // The side's holder must not give it back without looking at these, nor may a
            // caller take the free side past them.
            if (queued)
                txSide.fetch_or(txBusy() ? kTxWanted : kTxNotFree, std::memory_order_relaxed);
            kickParked(parker);
        }
    }
    // Only a waiting consumer needs the wake-up; a busy one finds the entries itself (or,
    // having given the side back since, is the reason the side is free now).
    const bool wake = txWaiting && !txBusy() && (txUnfinished || !txQueue.empty());
    lock.unlock();
    if (wake)
        txNotEmpty.notify_one();
    if (overflowAt) {
        wxLogError("Connection %u: the server does not read what is sent to it (%zu bytes waiting), closing the "
                   "connection",
                   unsigned(connectionId), overflowAt);
        postIntEvent(EVT_CLOSE_CONNECTION, connectionId);
    }
    return count;
}

void Connection::endParkedSend(long result)
{
    // The parked thread: what the socket did not take is finished (or found failed) by
    // the transmit thread before anything queued meanwhile.
    const bool left = transport->endParkedMsgs(result);
    std::lock_guard<std::mutex> lock(txLock);
    txParker = nullptr;
    txUnfinished = left;
    txSide.store(freeState(), std::memory_order_release);
    // Signalled under the lock: a close waiting for this may free the connection as soon
    // as the lock is let go.
    if (txWaiting && (txUnfinished || !txQueue.empty()))
        txNotEmpty.notify_one();
    txParkEnded.notify_all();
}

void Connection::failParkedSend()
{
    // A driver thread is leaving (its device goes) with requests the server has not taken
    // for a while: the stream is shut, which ends the send, and the connection closes.
    wxLogError("Connection %u: the server does not read what is sent to it, closing the connection",
               unsigned(connectionId));
    transport->close();
    postIntEvent(EVT_CLOSE_CONNECTION, connectionId);
}

void Connection::queueEnd()
{
    {
        std::lock_guard<std::mutex> lock(txLock);
        txEndQueued = true;
        txQueue.emplace_back();
        txSide.fetch_or(txBusy() ? kTxWanted | kTxNotFree : kTxNotFree, std::memory_order_relaxed);
        kickParked(nullptr);
    }
    txNotEmpty.notify_one();
}

wxString Connection::getServerSerial()
{
    std::lock_guard<std::mutex> lock(infoMutex);
    return serverSerial;
}

wxString Connection::getServerName()
{
    std::lock_guard<std::mutex> lock(infoMutex);
    return serverName;
}

std::array<uint8_t, 3> Connection::getServerVersion()
{
    std::lock_guard<std::mutex> lock(infoMutex);
    return {serverMajor, serverMinor, serverRevision};
}

bool Connection::servesRelayId(const std::array<uint8_t, 16>& id)
{
    if (transport && transport->getName() == "SkyloomTransport" && transport->getTransportId() == id)
        return true;
    std::lock_guard<std::mutex> lock(infoMutex);
    return skyloomAvailable && skyloomEnabled && skyloomId == id;
}

bool Connection::isUaspSupported()
{
    std::lock_guard<std::mutex> lock(infoMutex);
    return uaspSupported;
}

ConnectionEvent Connection::makeConnectionEvent()
{
    ConnectionEvent e;
    {
        std::lock_guard<std::mutex> lock(infoMutex);
        e.serverName = serverName;
        e.interfaceName = interfaceName;
        e.hostname = hostname;
        e.serverSerial = serverSerial;
        e.serverMajor = serverMajor;
        e.serverMinor = serverMinor;
        e.serverRevision = serverRevision;
        e.remoteAdmin = remoteAdmin;
        e.connectedTime = connectedTime;
        e.uuid = uuid;
        e.skyloomAvailable = skyloomAvailable;
        e.skyloomEnabled = skyloomEnabled;
        e.skyloomId = skyloomId;
        std::memcpy(e.skyloomPin.data(), &skyloomPin, 4);
        e.skyloomAuthorized = skyloomAuthorized;
    }
    e.connectionId = connectionId;
    e.state = state.load();
    e.error = link.error.load();
    e.host = transport->getHost();
    e.port = transport->getPort();
    e.secure = transport->isSecure();
    e.transportId = transport->getTransportId();
    return e;
}

void Connection::postConnectionEvent()
{
    postEvent(EVT_CONNECTION_CHANGED, makeConnectionEvent());
}

void Connection::startConnectThread()
{
    connectThread = std::thread([this] { connectThreadRoutine(); });
}

void Connection::startConnected()
{
    std::lock_guard<std::mutex> lock(connectionLock);
    start();
}

void Connection::connectThreadRoutine()
{
    nameThisThread("qx-conn-connect");
    {
        std::lock_guard<std::mutex> lock(connectionLock);
        if (disconnecting)
            return;
        state = kConnectionConnecting;
        postConnectionEvent();
    }
    // Resolution and connect run without connectionLock: a close takes the lock at once
    // and ends the attempt through the transport, whatever the resolver is doing.
    const wxString error = transport->connect();
    if (disconnecting)
        return;  // cut short by a close that is already under way
    if (!error.empty()) {
        link.error = true;
        wxLogMessage("%s", error);
        postConnectionEvent();
        std::thread([id = connectionId] { closeLaterThreadRoutine(id); }).detach();
        return;
    }
    // A close that begins now holds the lock while it joins this thread: never block on it.
    while (!connectionLock.try_lock()) {
        if (disconnecting)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::mutex> lock(connectionLock, std::adopt_lock);
    if (disconnecting)
        return;  // the close that is waiting for us takes it from here
    start();
}

void Connection::closeLaterThreadRoutine(uint16_t id)
{
    std::this_thread::sleep_for(std::chrono::seconds(3));
    postIntEvent(EVT_CLOSE_CONNECTION, id);
}

void Connection::start()
{
    {
        std::lock_guard<std::mutex> lock(infoMutex);
        connectedTime = localWallClockSeconds();
    }
    state = kConnectionConnected;
    postConnectionEvent();
    txThread = std::thread([this] { txThreadRoutine(); });
    {
        std::lock_guard<std::mutex> lock(txLock);
        txStarted = true;
        if (!txBusy())
            txSide.store(freeState(), std::memory_order_release);
    }
    rxThread = std::thread([this] { rxThreadRoutine(); });
    processThread = std::thread([this] { processThreadRoutine(); });
    queueMsg(buildLogin(application ? getClientIdentity(*application) : wxString(), machineHostName()));
    pingThread = std::thread([this] { serverPingThreadRoutine(); });
}

void Connection::txThreadRoutine()
{
    nameThisThread("qx-conn-tx");
    // Swapped whole with the queue: both keep their capacity, so a steady stream of
    // requests allocates nothing here.
    std::vector<Message> batch;
    size_t next = 0;
    for (;;) {
        batch.clear();
        next = 0;
        bool unfinished;
        {
            std::unique_lock<std::mutex> lock(txLock);
            txWaiting = true;
            txNotEmpty.wait(lock, [this] { return (!txQueue.empty() || txUnfinished) && !txBusy(); });
            txWaiting = false;
            // Everything queued so far goes in one pass: one lock per burst, and one
            // gathered write for the lot.
            batch.swap(txQueue);
            unfinished = txUnfinished;
            txUnfinished = false;
            txSide.store(kTxBusy, std::memory_order_relaxed);
        }
        // The batch counts against the queue's bound until it is sent: taken off the count
        // when the lock is taken again at its end.
        size_t batchBytes = 0;
        for (const Message& m : batch)
            batchBytes += m ? m.size() + kTxEntryOverhead : 0;
        bool stop = unfinished && !transport->finishFrame();
        while (!stop && next < batch.size()) {
            size_t end = next;
            while (end < batch.size() && batch[end])
                ++end;
            bool more = end < batch.size();
            if (!more) {
                std::lock_guard<std::mutex> lock(txLock);
                more = !txQueue.empty();
            }
            next += transport->sendMsgs(batch.data() + next, end - next, more);
            if (next < end || next < batch.size()) {
                stop = true;  // the stream takes no more, or the end entry
                break;
            }
        }
        if (stop)
            break;
        std::lock_guard<std::mutex> lock(txLock);
        txQueuedBytes -= std::min(txQueuedBytes, batchBytes);
        txSide.store(freeState(), std::memory_order_release);
    }
    link.txEnded = true;
    // What was taken but not sent goes back in front, to be freed with the queue.
    std::lock_guard<std::mutex> lock(txLock);
    txQueue.insert(txQueue.begin(), std::make_move_iterator(batch.begin() + long(next)),
                   std::make_move_iterator(batch.end()));
    txSide.store(freeState(), std::memory_order_release);
}

void Connection::rxThreadRoutine()
{
    nameThisThread("qx-conn-rx");
    // Replies handed to the driver with more at hand wait gathered for the end of the run;
    // those lent from the transport's buffer are written (or copied) by then.
    struct Run {
        ClientDriver* gathering = nullptr;
        void end()
        {
            if (gathering)
                gathering->driverTxFlush();
            gathering = nullptr;
        }
        static void endLent(void* run) { static_cast<Run*>(run)->end(); }
    } run;
    Message msg;
    while (!link.rxStop) {
        const MessageView frame = transport->readFrame(msg, &Run::endLent, &run);
        if (!frame)
            break;
        const bool more = transport->hasBufferedFrame();
        // A transfer reply goes to the driver from here: two thread switches less per USB
        // request. Replies keep their order, this thread alone reading and passing them on;
        // before the handler exists no transfer is running, so none is still queued behind.
        if (ProtocolHandler::isTransferReply(frame.type())) {
            if (ProtocolHandler* handler = protocolHandler.load()) {
                // Once per run of replies is enough for a time-out counted in seconds.
                if (!run.gathering)
                    touchLastReceived();
                if (more && !run.gathering)
                    run.gathering = driverHolder ? driverHolder() : nullptr;
                if (msg)
                    handler->dispatchTransferReply(std::move(msg), more && run.gathering);
                else
                    handler->dispatchLentTransferReply(frame, more && run.gathering);
                if (!more)
                    run.end();
                continue;
            }
        }
        if (!more)
            run.end();
        if (!msg && !(msg = Message::copyOf(frame.data(), frame.size()))) {
            wxLogError("Connection %u: out of memory for a message of %u bytes, closing the connection",
                       unsigned(connectionId), frame.size());
            break;
        }
        bool wake = false, overflow = false;
        {
            std::lock_guard<std::mutex> lock(rxLock);
            if (rxQueue.size() >= ProtocolHandler::kMaxQueuedMessages
                || rxQueuedBytes + msg.size() > ProtocolHandler::kMaxQueuedBytes) {
                overflow = !rxOverflowed;
                rxOverflowed = true;
            } else {
                rxQueuedBytes += msg.size();
                rxQueue.push_back(std::move(msg));
                wake = rxWaiting;
            }
        }
        if (wake)
            rxNotEmpty.notify_one();
        if (overflow) {
            // Dropped from here on until the close ends this thread.
            wxLogError("Connection %u sends faster than its messages can be processed, closing the connection",
                       unsigned(connectionId));
            postIntEvent(EVT_CLOSE_CONNECTION, connectionId);
        }
    }
    run.end();
    link.rxEnded = true;
    // The server closed its stream (or sent what cannot be read): close now, so its
    // devices detach at once instead of after the ping time-out. A close of our own is
    // already under way when rxStop or disconnecting is set.
    if (!link.rxStop && !disconnecting)
        postIntEvent(EVT_CLOSE_CONNECTION, connectionId);
}

void Connection::touchLastReceived()
{
    lastReceivedSeconds.store(coarseMonotonicSeconds(), std::memory_order_relaxed);
}

void Connection::processThreadRoutine()
{
    nameThisThread("qx-conn-proc");
    std::deque<Message> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(rxLock);
            rxWaiting = true;
            rxNotEmpty.wait(lock, [this] { return !rxQueue.empty(); });
            rxWaiting = false;
            batch.swap(rxQueue);
            rxQueuedBytes = 0;
        }
        touchLastReceived();
        while (!batch.empty()) {
            Message msg = std::move(batch.front());
            batch.pop_front();
            if (!msg) {
                processEnded = true;
                return;
            }
            switch (msg.type()) {
            case MSG_TIME_REQUEST:
                queueMsg(buildTimeReply(static_cast<uint32_t>(std::time(nullptr))));
                continue;
            case MSG_PING_ACK:
                handlePingAck();
                continue;
            default:
                break;
            }
            if (ProtocolHandler* handler = protocolHandler.load()) {
                handler->queueMessage(std::move(msg));
            } else if (msg.type() == MSG_LOGIN_ACK && (state.load() & kConnectionLoggedInBit) == 0) {
                handleLoginAck(std::move(msg));
            }
            // Anything else before the login was accepted is dropped here.
        }
    }
}

void Connection::handlePingAck()
{
    touchLastReceived();
    const timespec now = monotonicNow();
    float latency;
    {
        std::lock_guard<std::mutex> lock(pingTimeLock);
        if (!pingOutstanding)
            return;
        pingOutstanding = false;
        latency = pingLatencyMs(pingSent, now);
    }
    ConnectionLatencyStatisticPayload payload;
    payload.connectionId = connectionId;
    payload.latency = latency;
    payload.connectionName = getServerName();
    postEvent(EVT_CONNECTION_LATENCY, payload);
}

void Connection::handleLoginAck(Message msg)
{
    // A disconnect holds connectionLock while it joins this thread: never block on the
    // lock once a close has begun, or both would wait for ever.
    while (!connectionLock.try_lock()) {
        if (disconnecting)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::mutex> lock(connectionLock, std::adopt_lock);
    if (disconnecting)
        return;
    bindToProtocolHandler(msg);
    state |= kConnectionLoggedInBit;
    postConnectionEvent();
}

void Connection::bindToProtocolHandler(const Message& msg)
{
    LoginAckRecord ack;
    if (!readLoginAck(msg, ack))
        return;
    if (ack.protocolVersion != kProtocolVersion) {
        const wxString site =
            application ? application->configReadString("/General/DownloadAddress", "https://www.quorvex.net/downloads")
                        : wxString("https://www.quorvex.net/downloads");
        wxLogError("Protocol version %d is not handled. You need to upgrade your client AND server. Please visit %s to download",
                   int(ack.protocolVersion), site);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(infoMutex);
        protocolVersion = ack.protocolVersion;
        serverSerial = ack.serverSerial;
        uuid = ack.uuid;
        serverMajor = ack.serverMajor;
        serverMinor = ack.serverMinor;
        serverRevision = ack.serverRevision;
        if (ack.hasServerName)
            serverName = ack.serverName;
        if (ack.hasRemoteAdmin)
            remoteAdmin = ack.remoteAdmin;
        if (ack.hasHostname)
            hostname = ack.hostname;
        if (ack.hasInterfaceName)
            interfaceName = ack.interfaceName;
        if (ack.hasSkyloom) {
            skyloomAvailable = ack.skyloomAvailable;
            skyloomEnabled = ack.skyloomEnabled;
            skyloomId = ack.skyloomId;
        }
        if (ack.hasSkyloomPin) {
            skyloomPin = ack.skyloomPin;
            skyloomAuthorized = ack.skyloomAuthorized;
        }
        if (ack.hasUasp)
            uaspSupported = ack.uaspSupported;
    }
    std::unique_lock<std::mutex> lock(handlerLock);
    handlerDecided = false;
    postIntEvent(EVT_CREATE_PROTOCOL_HANDLER, connectionId);
    // The main thread answers; a close that begins meanwhile ends the wait as well.
    while (!handlerDecided && !disconnecting)
        handlerCreated.wait_for(lock, std::chrono::milliseconds(100));
}

void Connection::handleCreateProtocolHandler(wxThreadEvent& event)
{
    if (event.GetInt() != connectionId) {
        event.Skip();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(handlerLock);
        if (!closing && !protocolHandler.load()) {
            auto* handler = new ProtocolHandler(this, driverHolder);
            queueMsg(buildHeaderOnly(MSG_READY));
            handler->start();
            protocolHandler = handler;
        }
        handlerDecided = true;
    }
    handlerCreated.notify_all();
}

void Connection::serverPingThreadRoutine()
{
    nameThisThread("qx-conn-ping");
    for (;;) {
        if (pingStop)
            return;
        {
            std::lock_guard<std::mutex> lock(pingTimeLock);
            pingSent = monotonicNow();
            pingOutstanding = true;
        }
        queueMsg(buildHeaderOnly(MSG_PING));
        {
            std::unique_lock<std::mutex> lock(pingWaitLock);
            if (pingWake.wait_for(lock, std::chrono::seconds(pingInterval), [this] { return pingStop.load(); }))
                return;
        }
        const long silent = long(coarseMonotonicSeconds() - lastReceivedSeconds.load(std::memory_order_relaxed));
        if (silent >= pingTimeout) {
            wxLogMessage("Server ping timeout, shutting down connection %u...", unsigned(connectionId));
            postIntEvent(EVT_CLOSE_CONNECTION, connectionId);
            return;
        }
    }
}

void Connection::handleCloseConnection(wxThreadEvent& event)
{
    event.Skip();  // one request for all (-1) must reach every connection
    const int target = event.GetInt();
    if ((target != -1 && target != connectionId) || closing)
        return;
    closing = true;
    if (ProtocolHandler* handler = protocolHandler.load())
        handler->unbindRequestHandlers();
    std::thread([this] { disconnect(); }).detach();
}

void Connection::closeAndWait()
{
    if (!closing) {
        closing = true;
        if (ProtocolHandler* handler = protocolHandler.load())
            handler->unbindRequestHandlers();
        disconnect();
        return;
    }
    // A close already runs on its own thread; it touches nothing of ours once done.
    while (!disconnectDone)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void Connection::disconnect()
{
    disconnecting = true;
    // What is already queued (a port switched back on at exit, a device handed back) goes
    // out before the socket is shut, for a second at most: a peer that does not read
    // cannot hold the close up.
    if (txThread.joinable() && !link.txEnded) {
        queueEnd();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!link.txEnded && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Ends a connect in progress early; the transport takes no more transfers.
    transport->close();
    {
        // A send parked with a driver thread's wait holds the transport's frames: it ends
        // now that the stream is shut (its thread was kicked by the end entry).
        std::unique_lock<std::mutex> tx(txLock);
        kickParked(nullptr);
        txParkEnded.wait(tx, [this] { return txParker == nullptr; });
    }
    std::unique_lock<std::mutex> lock(connectionLock);
    if (state.load() == kConnectionClosed) {
        lock.unlock();
        disconnectDone = true;  // nothing of this object is touched after this
        return;
    }
    transport->close();
    if (connectThread.joinable())
        connectThread.join();
    link.rxStop = true;
    if (rxThread.joinable())
        rxThread.join();
    processStop = true;
    {
        std::lock_guard<std::mutex> rx(rxLock);
        rxQueue.emplace_back();
    }
    rxNotEmpty.notify_one();
    if (processThread.joinable())
        processThread.join();
    {
        std::lock_guard<std::mutex> wait(pingWaitLock);
        pingStop = true;
    }
    pingWake.notify_all();
    if (pingThread.joinable())
        pingThread.join();
    if (txThread.joinable()) {
        queueEnd();
        txThread.join();
    }
    if (ProtocolHandler* handler = protocolHandler.load())
        handler->stopAndJoin();
    transport->freeSSL();
    transport->releaseBuffers();
    state = kConnectionClosed;
    ConnectionEvent closed = makeConnectionEvent();
    lock.unlock();
    // From here the owner may free this object (closeAndWait, or the manager once it sees
    // the closed state): only locals are used.
    disconnectDone = true;
    postEvent(EVT_CONNECTION_CHANGED, closed);
}

void Connection::handleServerConfigChanged(wxThreadEvent& event)
{
    event.Skip();
    auto config = payloadOf<ServerConfigChangedEvent>(event);
    if (!config || config->connectionId != connectionId)
        return;
    {
        std::lock_guard<std::mutex> lock(infoMutex);
        serverName = config->serverName;
        skyloomAuthorized = config->skyloomAuthorized;
        skyloomAvailable = config->skyloomAvailable != 0;
        skyloomEnabled = config->skyloomEnabled != 0;
        skyloomId = config->skyloomId;
    }
    postConnectionEvent();
}

void Connection::handleSetDebugLevel(wxThreadEvent& event)
{
    // Every connection sends it: the payload names no server.
    event.Skip();
    auto payload = payloadOf<SetDebugLevelPayload>(event);
    if (!payload)
        return;
    queueMsg(buildSetDebugLevel(payload->on != 0, payload->marker));
}
