// The driver object as a whole: creation, start and stop, event handlers, device ids and
// the table that passes messages made by the driver side on to the servers.
#include "usbdevice/LinuxClientDriver.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <wx/app.h>
#include <wx/log.h>

#include "core/ConnectionEvent.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Globals.h"
#include "core/KernelPaths.h"
#include "core/LocalApplication.h"
#include "core/RequestPayloads.h"
#include "usbdevice/ConnectionManagerSink.h"
#include "usbdevice/LinuxClientDriverTxBuffers.h"

LinuxClientDriver::LinuxClientDriver(LocalApplication* app, ClientDriverSeams s)
    : application(app), seams(std::move(s)), txBuffers(std::make_unique<TxBuffers>())
{
    server = seams.server ? seams.server : makeConnectionManagerSink(app);
    nodeSources = seams.nodeSources ? seams.nodeSources : defaultNodeSources();
    fillHandlers();
    bindEvents();
}

LinuxClientDriver::~LinuxClientDriver()
{
    unbindEvents();
    // stop() normally ran in the shutdown chain; make sure no thread outlives the object.
    stop();
    std::lock_guard<std::mutex> lock(txQueueLock);
    for (auto& e : txQueue)
        std::free(e.message);
    txQueue.clear();
}

void LinuxClientDriver::bindEvents()
{
    if (eventsBound || !wxTheApp)
        return;
    wxTheApp->Bind(wxEVT_THREAD, &LinuxClientDriver::handleStopClientDriver, this, EVT_STOP_CLIENT_DRIVER);
    wxTheApp->Bind(wxEVT_THREAD, &LinuxClientDriver::handleConnectionChanged, this, EVT_CONNECTION_CHANGED);
    wxTheApp->Bind(wxEVT_THREAD, &LinuxClientDriver::handleDriverCustomCommand, this, EVT_DRIVER_CUSTOM_COMMAND);
    wxTheApp->Bind(wxEVT_THREAD, &LinuxClientDriver::setDebugLevel, this, EVT_SET_DRIVER_DEBUG_LEVEL);
    bindNodeEvents(true);
    eventsBound = true;
}

void LinuxClientDriver::unbindEvents()
{
    if (!eventsBound || !wxTheApp)
        return;
    wxTheApp->Unbind(wxEVT_THREAD, &LinuxClientDriver::handleStopClientDriver, this, EVT_STOP_CLIENT_DRIVER);
    wxTheApp->Unbind(wxEVT_THREAD, &LinuxClientDriver::handleConnectionChanged, this, EVT_CONNECTION_CHANGED);
    wxTheApp->Unbind(wxEVT_THREAD, &LinuxClientDriver::handleDriverCustomCommand, this, EVT_DRIVER_CUSTOM_COMMAND);
    wxTheApp->Unbind(wxEVT_THREAD, &LinuxClientDriver::setDebugLevel, this, EVT_SET_DRIVER_DEBUG_LEVEL);
    bindNodeEvents(false);
    eventsBound = false;
}

bool LinuxClientDriver::start()
{
    if (seams.kernel) {
        kernel = *seams.kernel;
    } else if (!readKernelVersion(kernel)) {
        return false;
    }
    vhci = seams.vhci ? seams.vhci : std::make_shared<SysfsVhciControl>(kernel.usesNewVhciLayout());
    if (!startUSBIPServer())
        return false;
    txEnded = false;
    txThread = std::thread([this] {
        driverTxThreadRoutine();
        txEnded = true;
    });
    return true;
}

void LinuxClientDriver::stop()
{
    {
        std::lock_guard<std::mutex> ports(attachedPortsLock);
        for (const auto& [key, port] : attachedPorts) {
            (void)port;
            Message detach = makeDetachRequest(uint32_t(key));
            if (detach)
                driverTxPut(detach.release(), uint16_t(key >> 32));
        }
        attachedPorts.clear();
    }
    if (txThread.joinable()) {
        driverTxPut(nullptr, 0);
        // A kernel end that stopped reading would keep the transmit thread in a write for
        // ever: after a grace period every device socket is shut down, which ends the write.
        for (int i = 0; i < 50 && !txEnded; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!txEnded) {
            wxLogError("The client driver's transmit thread is stuck writing to a device; closing every device");
            for (auto& device : attachedDeviceList())
                device->socket->shutdown();
        }
        txThread.join();
    }
    if (acceptThread.joinable()) {
        stopping = true;
        // Ends the accept thread's wait; the descriptor is closed once the thread is gone.
        ::shutdown(listenSocket, SHUT_RDWR);
        acceptThread.join();
        ::close(listenSocket);
        listenSocket = -1;
        std::vector<RxThread> threads;
        {
            std::lock_guard<std::mutex> lock(rxThreadsLock);
            threads.swap(rxThreads);
        }
        // The detach writes make the kernel close its ends; a device whose detach failed
        // would keep its receive thread waiting, so every socket is shut down as well.
        for (auto& t : threads)
            if (auto socket = t.socket.lock())
                socket->shutdown();
        for (auto& t : threads)
            if (t.thread.joinable())
                t.thread.join();
        {
            std::lock_guard<std::mutex> lock(rxThreadsLock);
            for (auto& t : threads)
                foldForwarded(t.forwarded.get());
        }
        std::lock_guard<std::mutex> lock(acceptedLock);
        acceptedSockets.clear();
    }
    // Whatever is still attached (a failed detach) keeps no socket open.
    for (auto& device : attachedDeviceList())
        device->socket->close();
}

std::vector<std::shared_ptr<AttachedDevice>> LinuxClientDriver::attachedDeviceList()
{
    std::vector<std::shared_ptr<AttachedDevice>> list;
    std::lock_guard<std::mutex> lock(attachedDevicesLock);
    for (auto& [key, device] : attachedDevices) {
        (void)key;
        list.push_back(device);
    }
    return list;
}

size_t LinuxClientDriver::attachedDeviceCount()
{
    std::lock_guard<std::mutex> lock(attachedPortsLock);
    return attachedPorts.size();
}

uint16_t LinuxClientDriver::attachedPort(uint16_t connectionId, uint32_t address)
{
    std::lock_guard<std::mutex> lock(attachedPortsLock);
    auto it = attachedPorts.find(deviceKey(connectionId, address));
    return it == attachedPorts.end() ? 0 : it->second;
}

void LinuxClientDriver::driverTxPut(uint8_t* message, uint16_t connectionId)
{
    driverTxPutBatch(message, connectionId, false);
}

void LinuxClientDriver::driverTxPutBatch(uint8_t* message, uint16_t connectionId, bool more)
{
    Message msg = Message::adopt(message);
    const MessageView reply(msg);
    handOverReply(reply, msg, connectionId, more);
}

void LinuxClientDriver::driverTxPutLent(const uint8_t* message, uint32_t size, uint16_t connectionId, bool more)
{
    Message none;
    handOverReply(MessageView(message, size), none, connectionId, more);
}

void LinuxClientDriver::handOverReply(MessageView reply, Message& owned, uint16_t connectionId, bool more)
{
    // The type is a message's first byte.
    const bool mayWrite = reply && writesItself(reply.type());
    // Counted by the inline writer once per run (with the run's end, which a reply it
    // cannot take also goes through), else here as it is queued.
    bool counted = false;
    if (txInlineOwner.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        // This thread holds the transmit side from its earlier replies of the run.
        if (mayWrite) {
            ++txBuffers->inlineQueued;
            counted = true;
            if (writeReplyInline(reply, owned, connectionId, more))
                return;
            // The side went back; queued below, behind the rest.
        } else {
            endInlineWrite();
        }
    }
    // The transmit thread sleeps with nothing to do: the side is taken without the lock.
    uint8_t idle = kTxIdle;
    if (mayWrite && !counted
        && txInlineState.compare_exchange_strong(idle, kTxInline, std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
        txInlineOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        // Only the side's holder writes this counter: no locked instruction.
        addHeld(stats_.repliesTakenInline, 1);
        if (writeReplyInline(reply, owned, connectionId, more))
            return;
        // Nothing gathered before it, so this cannot happen; queued all the same (counted
        // already).
        if (!owned && !(owned = Message::copyOf(reply.data(), reply.size())))
            return;
        {
            std::lock_guard<std::mutex> lock(txQueueLock);
            txQueue.push_back({owned.release(), connectionId});
            markQueued();
        }
        if (txSleeping.load())
            txQueueNotEmpty.notify_one();
        return;
    }
    // With the transmit thread at work the reply will be queued: lent bytes are copied
    // before the lock is taken, not under it.
    if (reply && !owned && !txSleeping.load(std::memory_order_relaxed)
        && !(owned = Message::copyOf(reply.data(), reply.size())))
        return;
    bool writeNow = false;
    {
        std::lock_guard<std::mutex> lock(txQueueLock);
        // Taken by exchange: a caller without the lock may take an idle side meanwhile.
        uint8_t free = txInlineState.load(std::memory_order_relaxed);
        if (mayWrite && txSleeping.load(std::memory_order_relaxed) && !(free & kTxInline) && !txLeftover
            && txQueue.empty()
            && txInlineState.compare_exchange_strong(free, kTxInline, std::memory_order_acquire,
                                                     std::memory_order_relaxed)) {
            txInlineOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
            writeNow = true;
            // Counted here, without a locked instruction: every writer of the counter holds
            // this lock.
            addHeld(stats_.repliesQueued, 1);
        } else {
            // Lent bytes are only good until the caller's run ends: the queue keeps a copy.
            if (reply && !owned && !(owned = Message::copyOf(reply.data(), reply.size())))
                return;
            if (reply && !counted)
                addHeld(stats_.repliesQueued, 1);
            txQueue.push_back({owned.release(), connectionId});
            // The inline writer must hand the side to the transmit thread for this one.
            markQueued();
        }
    }
    if (writeNow) {
        if (writeReplyInline(reply, owned, connectionId, more))
            return;
        // Nothing gathered before it, so this cannot happen; queued all the same (counted
        // already).
        std::lock_guard<std::mutex> lock(txQueueLock);
        if (!owned && !(owned = Message::copyOf(reply.data(), reply.size())))
            return;
        txQueue.push_back({owned.release(), connectionId});
        markQueued();
    }
    // The transmit thread only sleeps after it found the queue empty under the lock; a
    // futex wake is needed only then.
    if (txSleeping.load())
        txQueueNotEmpty.notify_one();
}

void LinuxClientDriver::markQueued()
{
    uint8_t state = txInlineState.load(std::memory_order_relaxed);
    for (;;) {
        const uint8_t next = (state & kTxInline) ? uint8_t(state | kTxInlineWanted) : uint8_t(state & ~kTxIdle);
        if (next == state
            || txInlineState.compare_exchange_weak(state, next, std::memory_order_relaxed, std::memory_order_relaxed))
            return;
    }
}

void LinuxClientDriver::driverTxFlush()
{
    if (txInlineOwner.load(std::memory_order_relaxed) == std::this_thread::get_id())
        endInlineWrite();
}

Message LinuxClientDriver::makeDetachRequest(uint32_t address)
{
    Message msg = Message::create(MSG_UNBIND_ACK, 0);
    if (msg)
        msg.header().address = address;
    return msg;
}

uint8_t LinuxClientDriver::compressAddress(uint32_t address, uint16_t connectionId)
{
    uint64_t key = deviceKey(connectionId, address);
    std::lock_guard<std::mutex> lock(addressTableLock);
    int freeId = 0;
    for (int id = 4; id <= 254; ++id) {
        if (addressTable[id] == key)
            return uint8_t(id);
        if (!freeId && addressTable[id] == 0)
            freeId = id;
    }
    if (!freeId) {
        wxLogError("Internal error, out of addresses!");
        return 0;
    }
    addressTable[freeId] = key;
    return uint8_t(freeId);
}

void LinuxClientDriver::freeConnectionIds(uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(addressTableLock);
    for (int id = 4; id <= 254; ++id)
        if (addressTable[id] && uint16_t(addressTable[id] >> 32) == connectionId)
            addressTable[id] = 0;
}

std::shared_ptr<AttachedDevice> LinuxClientDriver::deviceByKey(uint64_t key)
{
    std::lock_guard<std::mutex> lock(attachedDevicesLock);
    auto it = attachedDevices.find(key);
    return it == attachedDevices.end() ? nullptr : it->second;
}

std::shared_ptr<AttachedDevice> LinuxClientDriver::deviceById(uint32_t deviceId)
{
    std::lock_guard<std::mutex> lock(attachedDevicesLock);
    return deviceId < 255 ? devicesById[deviceId] : nullptr;
}

// --- event handlers (main thread) ---

void LinuxClientDriver::handleStopClientDriver(wxThreadEvent&)
{
    unbindEvents();
    stop();
    postEvent(EVT_STOP_CONNECTIONS);
}

void LinuxClientDriver::handleConnectionChanged(wxThreadEvent& event)
{
    event.Skip();
    if (!hasPayload<ConnectionEvent>(event))
        return;
    auto conn = payloadOf<ConnectionEvent>(event);
    if (!conn || conn->state != kConnectionClosed)
        return;
    uint16_t connectionId = conn->connectionId;
    {
        std::lock_guard<std::mutex> ports(attachedPortsLock);
        for (auto it = attachedPorts.begin(); it != attachedPorts.end();) {
            if (uint16_t(it->first >> 32) == connectionId) {
                Message detach = makeDetachRequest(uint32_t(it->first));
                if (detach)
                    driverTxPut(detach.release(), connectionId);
                it = attachedPorts.erase(it);
            } else {
                ++it;
            }
        }
    }
    Message closed = Message::create(MSG_DRIVER_CONNECTION_CLOSED, 0);
    if (closed) {
        closed.header().address = connectionId;
        driverTxPut(closed.release(), connectionId);
    }
}

void LinuxClientDriver::handleDriverCustomCommand(wxThreadEvent&)
{
    // Driver custom commands are accepted and have no effect on Linux.
}

void LinuxClientDriver::setDebugLevel(wxThreadEvent& event)
{
    auto level = payloadOf<SetDebugLevelPayload>(event);
    if (!level)
        return;
    // The marker goes into a shell command line: only the plain forms the debug switch
    // makes (digits) and similar tokens are accepted.
    std::string marker = level->marker.utf8_string();
    for (char c : marker) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') {
            wxLogError("Refusing debug marker \"%s\"", level->marker);
            return;
        }
    }
    std::string snoop = kernelPath("/sys/module/usbcore/parameters/usbfs_snoop");
    char command[512];
    if (level->on)
        std::snprintf(command, sizeof(command), "logger \"qxui debug on %s, %d\";echo \"Y\" > %s", marker.c_str(), 1,
                      snoop.c_str());
    else
        std::snprintf(command, sizeof(command), "logger \"qxui debug off %s, %d\";echo \"N\" > %s", marker.c_str(),
                      0, snoop.c_str());
    int result = seams.runShell ? seams.runShell(command) : std::system(command);
    if (result == -1) {
        int err = errno;
        std::fprintf(stderr, "Error %d setting driver debug level, %s", err, std::strerror(err));
    }
}

// --- messages made by the driver side ---

void LinuxClientDriver::fillHandlers()
{
    msgHandlers[MSG_CTRL_TRANSFER] = &LinuxClientDriver::handleCtrlTransferMsg;
    for (uint8_t t : {uint8_t(MSG_BULK_TRANSFER), uint8_t(MSG_CLEAR_HALT), uint8_t(MSG_UNLINK), uint8_t(20),
                      uint8_t(22), uint8_t(28), uint8_t(33), uint8_t(MSG_UNBIND), uint8_t(MSG_HUB_REQUEST),
                      uint8_t(70), uint8_t(72), uint8_t(74)})
        msgHandlers[t] = &LinuxClientDriver::forwardToServer;
    msgHandlers[MSG_ISO_TRANSFER] = &LinuxClientDriver::handleIsoTransferMsg;
    msgHandlers[50] = &LinuxClientDriver::forwardWithLegacyType;
    msgHandlers[51] = &LinuxClientDriver::forwardWithLegacyType;
    msgHandlers[4] = &LinuxClientDriver::handleHubLoginAck;
    msgHandlers[6] = &LinuxClientDriver::dropPlatformMsg;
    msgHandlers[53] = &LinuxClientDriver::dropPlatformMsg;
}

bool LinuxClientDriver::handleDriverRxMsg(Message msg, uint16_t connectionId)
{
    uint8_t type = msg.type();
    Handler handler = type < 255 ? msgHandlers[type] : nullptr;
    if (!handler) {
        wxLogWarning("ClientDriver no handler function for msg %d", int(type));
        return false;
    }
    if (traceMessages.load(std::memory_order_relaxed))
        wxLogMessage("d->u:%02d %02d", int(type), int(msg.header().address));
    return (this->*handler)(msg, connectionId);
}

uint64_t LinuxClientDriver::requestsForwarded()
{
    std::lock_guard<std::mutex> lock(rxThreadsLock);
    uint64_t total = stats_.requestsForwarded.load(std::memory_order_relaxed);
    for (const auto& counter : rxForwarded)
        total += counter->load(std::memory_order_relaxed);
    return total;
}

void LinuxClientDriver::foldForwarded(const std::atomic<uint64_t>* counter)
{
    for (auto it = rxForwarded.begin(); it != rxForwarded.end(); ++it) {
        if (it->get() == counter) {
            stats_.requestsForwarded.fetch_add((*it)->load(std::memory_order_relaxed), std::memory_order_relaxed);
            rxForwarded.erase(it);
            return;
        }
    }
}

bool LinuxClientDriver::forwardToServer(Message& msg, uint16_t connectionId)
{
    if (batchForServer(msg, connectionId))
        return true;
    if (!server->queueMsg(connectionId, std::move(msg)))
        return false;
    stats_.requestsForwarded.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool LinuxClientDriver::handleCtrlTransferMsg(Message& msg, uint16_t connectionId)
{
    static const uint8_t kFunctionSuspend[8] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
    if (msg.payloadLength() >= 16 && std::memcmp(msg.payload() + 8, kFunctionSuspend, 8) == 0) {
        // Suspending a function of a remote device means nothing to the server: answer here.
        Message ack = Message::create(MSG_CTRL_TRANSFER_ACK, 16);
        if (!ack)
            return false;
        std::memcpy(ack.data() + 5, msg.data() + 5, 24);
        ack.header().payloadLength = 16;
        std::memcpy(ack.payload(), kFunctionSuspend, 8);
        stats_.localAnswers.fetch_add(1, std::memory_order_relaxed);
        driverTxPut(ack.release(), connectionId);
        return true;
    }
    return forwardToServer(msg, connectionId);
}

bool LinuxClientDriver::handleIsoTransferMsg(Message& msg, uint16_t connectionId)
{
    ServerVersion v;
    if (!server->serverVersion(connectionId, v))
        return false;
    if (v.major > 3 || (v.major == 3 && v.minor > 7))
        msg.header().type = MSG_ISO_TRANSFER_PACKED;
    return forwardToServer(msg, connectionId);
}

bool LinuxClientDriver::forwardWithLegacyType(Message& msg, uint16_t connectionId)
{
    ServerVersion v;
    if (!server->serverVersion(connectionId, v))
        return false;
    if (msg.type() == 50 && v.major < 2 && v.minor < 9 && v.revision < 2)
        msg.header().type = MSG_CLEAR_HALT;
    else if (msg.type() == 51 && v.major < 2 && v.minor < 9 && v.revision < 8)
        msg.header().type = 22;
    return forwardToServer(msg, connectionId);
}

bool LinuxClientDriver::handleHubLoginAck(Message& msg, uint16_t)
{
    if (msg.payloadLength() >= 2) {
        driverVersion = msg.payload()[1];
        wxLogInfo("Connected to the %s Driver (Version %d)", kDisplayName, driverVersion.load());
    }
    msg.reset();
    return true;
}

bool LinuxClientDriver::dropPlatformMsg(Message& msg, uint16_t)
{
    msg.reset();
    return true;
}
