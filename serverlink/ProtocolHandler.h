#pragma once
// Per-connection consumer of the server's messages once the login is accepted, and the
// producer of the requests the rest of the program posts for that server.
//
// Server messages: the connection's processing thread hands over every message it does
// not answer itself; the handler's own thread dispatches them by type through a table of
// 256 entries. Most become thread events for the main thread; USB replies and bind/unbind
// acknowledgements go straight to the client driver; hub-request answers run the
// completion their sender registered. A message too short for what its handler reads is
// logged and dropped.
//
// Requests: the constructor binds one handler per request event on the application
// object. Every connection's handler sees every request; the one whose connection id (or
// server serial, or host and port) matches builds the server message and queues it on its
// connection, the others pass the event on.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <wx/event.h>

#include "core/EventBus.h"
#include "core/ConnectionEvent.h"
#include "serverlink/Message.h"
#include "serverlink/ProtocolLink.h"

class ClientDriver;

// Reads the application's client-driver pointer, which may not exist yet.
using DriverAccessor = std::function<ClientDriver*()>;

class ProtocolHandler : public wxEvtHandler {
public:
    // Events this connection's handler may have queued on the main thread and not yet
    // seen handled before the connection is closed as flooding.
    static constexpr int kMaxEventBacklog = 10000;
    // Server messages and notices (and the log lines a server's faults cause) passed on
    // per second; identical ones within a second count once.
    static constexpr unsigned kMaxTextsPerSecond = 20;
    // Messages (and their bytes) waiting for the handler's thread at most: a server that
    // sends faster than they are handled is closed, not buffered without end.
    static constexpr size_t kMaxQueuedMessages = 65536;
    static constexpr size_t kMaxQueuedBytes = size_t(64) << 20;

    // Main thread: fills the message table and binds the request handlers.
    ProtocolHandler(ProtocolLink* link, DriverAccessor driver);
    ~ProtocolHandler() override;

    void start();
    // Processing thread: hands a message over (ownership passes).
    void queueMessage(Message msg);
    // Ends the thread after the messages already queued; joins it.
    void stopAndJoin();
    // Main thread, when the connection is asked to close (the destructor does it too).
    void unbindRequestHandlers();

    // Handler thread (tests call it directly): one server message. The connection's
    // receiving thread dispatches transfer replies itself.
    void dispatch(Message msg);
    // Receiving thread: a transfer reply; `more` when further ones are already at hand,
    // so the driver may write them to the kernel together (its driverTxFlush ends a run).
    void dispatchTransferReply(Message msg, bool more);
    // The same for a reply lent from the receive buffer, valid until the end of the run
    // (the driver's driverTxFlush): passed on in place where nothing changes it on its way,
    // copied into a block of its own otherwise.
    void dispatchLentTransferReply(MessageView reply, bool more);
    // USB transfer replies: they only pass on to the client driver, which needs them in
    // the order they arrived, and nothing else that the handler does waits on them.
    static bool isTransferReply(uint8_t type);
    size_t handledCount() const
    {
        return handled.load(std::memory_order_relaxed) + repliesDispatched.load(std::memory_order_relaxed);
    }
    bool isMassStorageDevice(uint32_t address);

    // Server messages, each taking ownership.
    void forwardToDriver(Message msg);
    void handleUnbindResult(Message msg);
    void handleCtrlTransferAck(Message msg);
    void handleDeviceInfo(Message msg);
    void handleForwardedReply(Message msg);
    void handleServerMessage(Message msg);
    void handleBindResult(Message msg);
    void handleServerConfigChanged(Message msg);
    void handleServerNotice(Message msg);
    void handlePortPowerAck(Message msg);
    void handleAdminGui(Message msg);
    void handleRemoteExecAck(Message msg);
    void handleHubRequestAck(Message msg);
    void handleListReverseClientsAck(Message msg);
    void handleRequestUse(Message msg);
    void handleIsoTransferAckPacked(Message msg);
    void handleListIgnoredAck(Message msg);
    void handleBoundTimeAck(Message msg);
    void handleLastAccessAck(Message msg);
    void handleGadgetsAck(Message msg);

    // Request events (main thread).
    void handlePerformUseDevice(wxThreadEvent& event);
    void handlePerformStopUsingDevice(wxThreadEvent& event);
    void handleRenameServer(wxThreadEvent& event);
    void handleRenameServerByHostnamePort(wxThreadEvent& event);
    void handleSetDeviceNickname(wxThreadEvent& event);
    void handleCustomEvent(wxThreadEvent& event);
    void handlePortPowerControl(wxThreadEvent& event);
    void handleStartServerAdmin(wxThreadEvent& event);
    void handleRemoteExec(wxThreadEvent& event);
    void handleSetAdminPassword(wxThreadEvent& event);
    void handleIgnoreDevice(wxThreadEvent& event);
    void handleAddReverseClient(wxThreadEvent& event);
    void handleRemoveReverseClient(wxThreadEvent& event);
    void handleUnignoreDevice(wxThreadEvent& event);
    void handleListReverseClients(wxThreadEvent& event);
    void handleListIgnored(wxThreadEvent& event);
    void handleGetBoundTime(wxThreadEvent& event);
    void handleDevicePassword(wxThreadEvent& event);
    void handleToggleSkyloom(wxThreadEvent& event);
    void handleDeviceEvent(wxThreadEvent& event);
    void handleClaimPort(wxThreadEvent& event);
    void handleReleasePort(wxThreadEvent& event);
    void handleGetLastAccess(wxThreadEvent& event);
    void handleAutoprobeOff(wxThreadEvent& event);
    void handleAutoprobeOn(wxThreadEvent& event);
    void handleGetGadgets(wxThreadEvent& event);
    void handleSendToGadget(wxThreadEvent& event);

    // Unpacks a packed isochronous reply in place into the unpacked layout; false (and a
    // log line) when its numbers do not fit together.
    static bool unpackIsoTransfer(Message& msg);
    // Hides a UAS interface of a configuration descriptor answer (protocol 0x62 becomes
    // Bulk-Only 0x50); true when something changed.
    static bool rewriteUaspInterface(Message& msg);

private:
    using MessageHandler = void (ProtocolHandler::*)(Message);

    void handlerThreadRoutine();
    void bindRequestHandlers();
    // True when the message carries the n payload bytes its handler reads; logs otherwise.
    bool hasFixedPart(MessageView msg, uint32_t n);
    uint16_t connectionId() const;
    bool isOwn(uint16_t connectionId) const { return connectionId == this->connectionId(); }
    bool isOwnSerial(const wxString& serial);
    void send(Message msg);
    void sendReverseClient(wxThreadEvent& event, uint8_t type);
    // Sends a header-only request for the device when the payload names this connection;
    // consumes the event when consume is set and it acted.
    void sendAddressRequest(wxThreadEvent& event, uint8_t type, bool withAddress, bool consume);

    // Keeps a server's flood from reaching the main thread: repeated identical device
    // records and messages are dropped, texts and log lines are rate-limited, and a
    // connection whose events pile up unhandled is closed.
    bool admitDeviceRecord(const Message& msg);
    bool admitServerText(const Message& msg);
    bool floodedBacklog();

    ProtocolLink* link;
    DriverAccessor driver;
    MessageHandler messageHandlers[256] = {};

    // Handler thread only (the backlog counts what this thread posts).
    EventBacklog backlog;
    bool flooded = false;
    struct RecentRecord {
        size_t hash = 0;
        std::chrono::steady_clock::time_point at;
    };
    std::unordered_map<uint32_t, RecentRecord> recentRecords;
    std::unordered_map<uint32_t, std::chrono::steady_clock::time_point> recentUseRequests;
    size_t lastTextHash = 0;
    std::chrono::steady_clock::time_point lastTextAt;
    std::chrono::steady_clock::time_point textWindowStart;
    unsigned textsInWindow = 0, textsDropped = 0;
    std::mutex logLimitLock;
    std::chrono::steady_clock::time_point logWindowStart;
    unsigned logsInWindow = 0;

    std::mutex queueLock;
    std::condition_variable queueNotEmpty;
    std::deque<Message> queue;
    size_t queuedBytes = 0;
    bool overflowed = false;
    bool ended = false;    // the end entry is queued
    bool waiting = false;  // the thread waits for work
    std::thread thread;
    std::atomic<size_t> handled {0};
    // Transfer replies dispatched by the connection's receiving thread, its only writer.
    std::atomic<size_t> repliesDispatched {0};
    // Set when the administration dialog was asked for; its answer is taken once.
    std::atomic<bool> adminRequested {false};

    std::mutex massStorageLock;
    std::set<uint32_t> massStorageDevices;

    // Devices this client asked the server to bind (a use, a device password), until the
    // answer; a bind acknowledgement for any other device is refused.
    std::mutex bindLock;
    std::set<uint32_t> requestedBinds;
    void noteBindRequested(uint32_t address);
    bool takeBindRequest(uint32_t address, bool keep);

    bool bound = false;
};
