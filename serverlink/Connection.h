#pragma once
// The link to one USB server: connects its transport, logs in, pings, answers time
// requests, has the main thread build its protocol handler after the login and passes it
// every further server message. Reports each change as a ConnectionEvent; closes on
// request, after a failed connect and on ping time-out. The connection manager deletes it
// once it has reported itself closed.
//
// Threads: connect (outbound only), transmit, receive, processing, ping, the protocol
// handler's, and two short detached ones (delayed close, disconnect). Lock order:
// connectionLock, then txLock; infoMutex is a leaf and never held while waiting.

#include <array>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <wx/event.h>

#include "core/ConnectionEvent.h"
#include "core/TxParker.h"
#include "serverlink/Message.h"
#include "serverlink/ProtocolHandler.h"
#include "serverlink/ProtocolLink.h"
#include "serverlink/Transport.h"

class Application;

class Connection : public wxEvtHandler, public ProtocolLink, private ParkedSendOwner {
public:
    // Most bytes the transmit queue holds for a server that does not read (one message is
    // always taken, whatever its size).
    static constexpr size_t kMaxQueuedTxBytes = size_t(96) << 20;

    Connection(uint16_t connectionId, const wxString& foundName, std::shared_ptr<Transport> transport,
               Application* application, DriverAccessor driverHolder);
    // Main thread, after the closed state was posted.
    ~Connection() override;

    // Any thread: sends the message (ownership passes). When the queue is empty and nobody
    // is writing, the caller writes it itself, without waiting: what the socket does not
    // take at once is left to the transmit thread, which finishes it first. Otherwise it
    // is appended to the transmit queue. A null message is ignored: only the connection's
    // own close queues the end entry.
    void queueMsg(Message msg) override;
    // The same for several messages in order, written together where they go at once.
    // With a parker, the frames that would be written at once are handed to it instead,
    // to go out with its next wait; the transmit side stays the parker's until that send
    // has ended. Returns how many messages were taken (all of them).
    size_t queueMsgs(Message* msgs, size_t count, TxParker* parker = nullptr);

    // Outbound transports: connects on a thread of its own, then starts.
    void startConnectThread();
    // Already connected transports: starts at once (takes connectionLock itself).
    void startConnected();

    void postConnectionEvent();
    ConnectionEvent makeConnectionEvent() override;

    uint16_t getConnectionId() const override { return connectionId; }
    int32_t getState() const { return state.load(); }
    Transport* getTransport() const override { return transport.get(); }
    wxString getServerSerial();
    wxString getServerName();
    // Server version as major, minor, revision.
    std::array<uint8_t, 3> getServerVersion();
    // True when this server is the one behind that relay id (its login said so, or the
    // connection runs over a relay path to it).
    bool servesRelayId(const std::array<uint8_t, 16>& id);
    bool isUaspSupported() override;
    ProtocolHandler* getProtocolHandler() const { return protocolHandler.load(); }

    // Event handlers (main thread).
    void handleCloseConnection(wxThreadEvent& event);
    void handleServerConfigChanged(wxThreadEvent& event);
    void handleSetDebugLevel(wxThreadEvent& event);
    void handleCreateProtocolHandler(wxThreadEvent& event);

    // Main thread, for an owner that is going away with the connection still open: closes
    // it on this thread (or waits for the close already running) and returns when no
    // thread of the connection is left.
    void closeAndWait();

private:
    void start();  // connectionLock held
    void connectThreadRoutine();
    void txThreadRoutine();
    void rxThreadRoutine();
    void processThreadRoutine();
    void serverPingThreadRoutine();
    static void closeLaterThreadRoutine(uint16_t connectionId);
    void disconnect();
    void bindToProtocolHandler(const Message& loginAck);
    void handleLoginAck(Message msg);
    void handlePingAck();
    void touchLastReceived();
    void queueEnd();
    // txLock held: somebody else wants the transmit side while a parked send holds it.
    void kickParked(TxParker* from);
    void endParkedSend(long result) override;
    void failParkedSend() override;

    const uint16_t connectionId;
    Application* application;
    DriverAccessor driverHolder;
    std::shared_ptr<Transport> transport;
    TransportLink link;

    // Server facts, guarded by infoMutex (read by the manager and the event builders).
    std::mutex infoMutex;
    wxString serverName;
    wxString serverSerial;
    wxString hostname;
    wxString interfaceName;
    uint8_t serverMajor = 0, serverMinor = 0, serverRevision = 0;
    bool skyloomAvailable = false, skyloomEnabled = false;
    std::array<uint8_t, 16> skyloomId {};
    uint32_t skyloomPin = 0;
    uint8_t skyloomAuthorized = 0;
    bool uaspSupported = false;
    bool remoteAdmin = false;
    std::array<uint8_t, 16> uuid {};
    int64_t connectedTime = 0;
    uint8_t protocolVersion = 0;

    int pingInterval = 3;
    int pingTimeout = 10;

    std::atomic<int32_t> state {kConnectionNew};
    std::atomic<bool> pingStop {false};
    std::atomic<bool> processStop {false};
    std::atomic<bool> processEnded {false};
    // Set before a disconnect waits for connectionLock, so nothing that holds the lock
    // waits for a thread the disconnect is about to join.
    std::atomic<bool> disconnecting {false};
    std::atomic<bool> disconnectDone {false};

    std::mutex connectionLock;

    // Whole seconds of the coarse monotonic clock: the ping time-out only compares seconds,
    // and the USB path touches it for every run of replies.
    std::atomic<int64_t> lastReceivedSeconds {0};
    std::mutex pingTimeLock;
    timespec pingSent {};
    bool pingOutstanding = false;  // an acknowledgement we did not ask for is ignored
    std::mutex pingWaitLock;
    std::condition_variable pingWake;

    std::mutex txLock;
    std::condition_variable txNotEmpty;
    std::vector<Message> txQueue;
    bool txWaiting = false;
    bool txEndQueued = false;
    // Someone writes to the transport (kTxBusy): the transmit thread with its batch, or a
    // caller of queueMsg that found the queue empty. Whoever clears it hands on what is
    // queued. Set and read under txLock; kTxWanted is added (under txLock) by whoever queues
    // while the side is busy, so that a caller that sent all it had and saw nobody queue
    // meanwhile may give the side back with one exchange instead of taking the lock again.
    //
    // kTxNotFree marks a side nobody holds that a caller may still not take without the
    // lock (something queued or unfinished, the stream not started or ended, a secure
    // stream): a side found exactly 0 is taken with one exchange, without the lock. It is
    // set under txLock wherever one of those begins and recomputed (freeState()) wherever
    // the side is given back under the lock.
    static constexpr uint8_t kTxBusy = 1;
    static constexpr uint8_t kTxWanted = 2;
    static constexpr uint8_t kTxNotFree = 4;
    std::atomic<uint8_t> txSide {kTxNotFree};
    bool txBusy() const { return txSide.load(std::memory_order_acquire) & kTxBusy; }
    // txLock held: what the side is once nobody holds it.
    uint8_t freeState() const;
    // The frames leave on the calling thread while it holds the transmit side (taken
    // either way); what they leave behind is queued. True when the side went back without
    // the lock (all sent, nobody waiting); otherwise returns with lock held.
    bool sendHeld(Message* msgs, size_t count, TxParker* parker, std::unique_lock<std::mutex>& lock,
                    size_t& overflowAt);
    // The transport holds the rest of a frame a caller could not write at once.
    bool txUnfinished = false;
    // The thread whose next wait sends frames of ours (txBusy is then set for it), and
    // whether it was kicked already during this park; txParkEnded is signalled when the
    // park ends.
    TxParker* txParker = nullptr;
    bool txKicked = false;
    std::condition_variable txParkEnded;
    bool txStarted = false;
    // Bytes queued and not yet sent (txLock): the transmit thread subtracts what it sent
    // when it next takes the lock anyway. Past the bound the connection is closed.
    size_t txQueuedBytes = 0;
    bool txOverflowed = false;
    // txLock held: counts one more queued message; false (noting the first overflow in
    // overflowAt) when it would pass the bound.
    bool countQueued(const Message& msg, size_t& overflowAt);

    std::mutex rxLock;
    std::condition_variable rxNotEmpty;
    std::deque<Message> rxQueue;
    size_t rxQueuedBytes = 0;  // bounded like the protocol handler's queue
    bool rxOverflowed = false;
    bool rxWaiting = false;

    std::mutex handlerLock;
    std::condition_variable handlerCreated;
    bool handlerDecided = false;
    std::atomic<ProtocolHandler*> protocolHandler {nullptr};

    std::thread connectThread, txThread, rxThread, processThread, pingThread;

    bool closing = false;  // main thread only
    bool bound = false;
};
