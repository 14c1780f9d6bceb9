#pragma once
// The client driver: attaches remote devices to the kernel's vhci_hcd and carries their USB
// requests between the kernel's USB/IP sockets and the servers.
//
// Threads: an accept thread for the local USB/IP listener; one receive thread per device
// socket (kernel requests to server messages); one transmit thread (server replies to the
// kernel, attach and detach, in queue order). A bulk or control reply handed over while
// that thread is idle and nothing is queued is written by the handing-over thread itself,
// without waiting; what the socket cannot take at once is finished by the transmit thread. Locks: attachedPortsLock before txQueueLock;
// addressTableLock, attachedDevicesLock and each device's own lock are held only briefly
// and never across a system call; each device socket has its own write lock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/Subsystems.h"
#include "serverlink/Message.h"
#include "usbdevice/AttachedDevice.h"
#include "usbdevice/DeviceNodeMatching.h"
#include "usbdevice/ServerSink.h"
#include "usbdevice/UsbipProtocol.h"
#include "usbdevice/VhciHcd.h"

class LocalApplication;

// What the driver reaches outside itself; empty members take the real system.
struct ClientDriverSeams {
    std::shared_ptr<ServerSink> server;
    std::shared_ptr<VhciControl> vhci;
    std::optional<KernelVersion> kernel;
    // The listener's abstract name (its first byte is replaced by a zero byte).
    std::string listenerName = "usbip_local";
    // How long an attach waits for its own connection to be accepted.
    int acceptWaitMs = 2000;
    // Runs a shell command (system()); -1 when no shell could be run.
    std::function<int(const std::string&)> runShell;
    // Connection names and connection-table finders for device-node matching.
    std::shared_ptr<DeviceNodeSources> nodeSources;
};

// Counters for tests and the benchmark. repliesWritten and repliesDropped have one writer at
// a time (the holder of the transmit side); a reply is counted as queued before the kernel
// can see it answered: repliesQueued by those who queue it (under the queue's lock) or take
// the transmit side for it under that lock, repliesTakenInline by the holder of the side
// for those it took without the lock; LinuxClientDriver::repliesQueued() adds both.
// requestsForwarded holds the requests of threads other than the
// receive threads and those of receive threads that ended; LinuxClientDriver::
// requestsForwarded() adds those of the running ones.
struct ClientDriverStats {
    std::atomic<uint64_t> requestsForwarded {0};
    std::atomic<uint64_t> repliesQueued {0};
    std::atomic<uint64_t> repliesTakenInline {0};
    std::atomic<uint64_t> repliesWritten {0};
    std::atomic<uint64_t> repliesDropped {0};
    std::atomic<uint64_t> localAnswers {0};
    // Device receive threads whose ring is used only while requests come in runs: how
    // often a read went through the ring after plain ones, and the other way round.
    std::atomic<uint64_t> ringReadSwitches {0};
    std::atomic<uint64_t> plainReadSwitches {0};
};

// Adds n to a counter that has one writer at a time (the holder of a transmit side, the
// holder of the lock every writer takes, or the counter's own thread): a plain load and
// store, no locked instruction.
inline void addHeld(std::atomic<uint64_t>& counter, uint64_t n)
{
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

class LinuxClientDriver : public ClientDriver {
public:
    explicit LinuxClientDriver(LocalApplication* application, ClientDriverSeams seams = {});
    ~LinuxClientDriver() override;

    bool start() override;
    void stop() override;
    size_t attachedDeviceCount() override;
    uint16_t attachedPort(uint16_t connectionId, uint32_t address) override;
    void driverTxPut(uint8_t* message, uint16_t connectionId) override;
    void driverTxPutBatch(uint8_t* message, uint16_t connectionId, bool more) override;
    void driverTxPutLent(const uint8_t* message, uint32_t size, uint16_t connectionId, bool more) override;
    void driverTxFlush() override;
    void setTraceMessages(bool on) override { traceMessages = on; }

    // The same entry for callers holding a Message.
    void queueServerReply(Message msg, uint16_t connectionId) { driverTxPut(msg.release(), connectionId); }
    // The one-byte USB/IP id of a device, given out on first use; 0 when all are taken.
    uint8_t compressAddress(uint32_t address, uint16_t connectionId);
    const ClientDriverStats& stats() const { return stats_; }
    // Every request handed to a server so far, the running receive threads' included.
    uint64_t requestsForwarded();
    // Every reply handed over so far (queued or taken by the handing-over thread).
    uint64_t repliesQueued() const
    {
        return stats_.repliesQueued.load(std::memory_order_relaxed)
               + stats_.repliesTakenInline.load(std::memory_order_relaxed);
    }
    const KernelVersion& kernelVersion() const { return kernel; }

    // Event handlers (main thread).
    void handleStopClientDriver(wxThreadEvent& event);
    void handleConnectionChanged(wxThreadEvent& event);
    void handleDriverCustomCommand(wxThreadEvent& event);
    // EVT_SET_DRIVER_DEBUG_LEVEL: brackets the kernel's usbfs snoop output in the system log.
    void setDebugLevel(wxThreadEvent& event);
    // A kernel device node below vhci_hcd: re-posted as the bound event of its pair when a
    // device of ours sits on its port.
    void handleOSDeviceAdded(wxThreadEvent& event);

    static constexpr uint32_t kRequestTimeoutMs = 3000;

private:
    using Handler = bool (LinuxClientDriver::*)(Message&, uint16_t);

    // --- core ---
    void bindEvents();
    void unbindEvents();
    void bindNodeEvents(bool bind);
    std::shared_ptr<DeviceNodeSources> defaultNodeSources();
    void fillHandlers();
    // Hands a message made by the driver side to its handler; false when it could not be
    // passed on (no handler, no such connection), the message then being freed.
    bool handleDriverRxMsg(Message msg, uint16_t connectionId);
    bool forwardToServer(Message& msg, uint16_t connectionId);
    bool handleCtrlTransferMsg(Message& msg, uint16_t connectionId);
    bool handleIsoTransferMsg(Message& msg, uint16_t connectionId);
    bool forwardWithLegacyType(Message& msg, uint16_t connectionId);
    bool handleHubLoginAck(Message& msg, uint16_t connectionId);
    bool dropPlatformMsg(Message& msg, uint16_t connectionId);
    void freeConnectionIds(uint16_t connectionId);
    std::shared_ptr<AttachedDevice> deviceByKey(uint64_t key);
    std::shared_ptr<AttachedDevice> deviceById(uint32_t deviceId);
    // A copy, for work that must not hold attachedDevicesLock (system calls).
    std::vector<std::shared_ptr<AttachedDevice>> attachedDeviceList();
    Message makeDetachRequest(uint32_t address);

    // --- attachment ---
    bool startUSBIPServer();
    void usbipServerThreadRoutine();
    void reapFinishedRxThreads();
    void handleDeviceBindAckMsg(Message& msg, uint16_t connectionId);
    int bindDevice(const Message& msg, uint16_t connectionId, int kernelSpeed);
    void handleDeviceUnbindAckMsg(Message& msg, uint16_t connectionId);
    void detachDevice(const std::shared_ptr<AttachedDevice>& device);
    std::shared_ptr<DeviceSocket> connectToListener(int& clientFd);
    void requestStopUsing(uint32_t address, uint16_t connectionId);

    // --- request path (receive threads) ---
    struct RxBuffers;
    // Requests translated from one read of a device socket, sent to the server together
    // before the receive thread waits for the kernel again.
    struct RxBatch;
    static thread_local RxBatch* tRxBatch;  // the batch of the receive thread running here
    // The requests a receive thread forwarded: written by that thread alone (no locked
    // instruction per run), read under rxThreadsLock, folded into stats_ once it is joined.
    static thread_local std::atomic<uint64_t>* tRxForwarded;
    // On a receive thread: takes msg into the thread's batch; false when the thread has none.
    bool batchForServer(Message& msg, uint16_t connectionId);
    void flushRxBatch(RxBatch& batch, TxParker* parker = nullptr);
    void usbipRxThreadRoutine(std::shared_ptr<DeviceSocket> socket, std::shared_ptr<std::atomic<bool>> done);
    bool translateCmdSubmitToQuorvex(const usbip::Request& req, DeviceSocket& socket,
                                     std::shared_ptr<AttachedDevice>& cached, RxBuffers& buf);
    void translateUnlinkSubmitToQuorvex(const usbip::Request& req, DeviceSocket& socket,
                                        std::shared_ptr<AttachedDevice>& cached);
    uint8_t endpointType(AttachedDevice& device, uint8_t endpointAddress);
    // Answers a request with a RET_SUBMIT of that status and no data; 0 or the error number.
    int answerLocally(DeviceSocket& socket, const usbip::Request& req, int32_t status);

    // --- reply path (transmit thread) ---
    struct TxBuffers;
    void driverTxThreadRoutine();
    // msg is owned's bytes, or bytes lent for the caller's run (owned empty).
    void translateToUSBIP(MessageView msg, Message& owned, uint16_t connectionId, TxBuffers& buf);
    bool translateBulkIntCtlAckToUSBIP(MessageView msg, AttachedDevice& device, const PendingUrb& urb, TxBuffers& buf);
    bool translateClearHaltAckToUSBIP(MessageView msg, AttachedDevice& device, const PendingUrb& urb);
    bool translateIsoAckToUSBIP(MessageView msg, AttachedDevice& device, const PendingUrb& urb, TxBuffers& buf,
                                bool failed = false);
    // Copies the gathered replies still lent by the caller into blocks of their own, their
    // unwritten parts following; false when memory is short.
    bool keepLentReplies(TxBuffers& buf);
    // Adds the replies the inline writer took so far to repliesTakenInline (once per write).
    void countInlineQueued(TxBuffers& buf);
    // Takes a reply handed over (owned's bytes, or lent: owned empty) onto the transmit
    // side: written by the calling thread when the side is free, else queued.
    void handOverReply(MessageView reply, Message& owned, uint16_t connectionId, bool more);
    void writeReply(AttachedDevice& device, iovec* parts, int count, const char* what);
    // Writes the replies gathered for one device. Without mayBlock, false when the socket
    // could not take them at once; they then stay gathered.
    bool flushReplies(TxBuffers& buf, bool mayBlock = true);
    // Whether a caller of driverTxPut may write a message of that type itself.
    static bool writesItself(uint8_t type);
    // Translates one reply on the calling thread, which holds the transmit side (txInline());
    // without `more` writes what is gathered and gives the side back. False when the reply could
    // not be taken (the gathered ones could not be written at once): the side was given
    // back and msg is still the caller's.
    bool writeReplyInline(MessageView msg, Message& owned, uint16_t connectionId, bool more);
    // Writes what the inline writer gathered, never waiting, and gives the transmit side
    // back to the transmit thread.
    void endInlineWrite();

    LocalApplication* application;
    ClientDriverSeams seams;
    std::shared_ptr<ServerSink> server;
    std::shared_ptr<VhciControl> vhci;
    KernelVersion kernel;
    std::atomic<bool> traceMessages {false};
    ClientDriverStats stats_;
    Handler msgHandlers[255] = {};
    std::atomic<int> driverVersion {255};
    bool eventsBound = false;

    std::shared_ptr<DeviceNodeSources> nodeSources;

    std::mutex attachedPortsLock;
    std::unordered_map<uint64_t, uint16_t> attachedPorts;  // device key -> port + 1

    std::mutex addressTableLock;
    uint64_t addressTable[255] = {};

    std::mutex attachedDevicesLock;
    std::unordered_map<uint64_t, std::shared_ptr<AttachedDevice>> attachedDevices;
    std::shared_ptr<AttachedDevice> devicesById[255];  // same guard

    struct TxEntry {
        uint8_t* message;
        uint16_t connectionId;
    };
    std::mutex txQueueLock;
    std::condition_variable txQueueNotEmpty;
    // Swapped whole with the transmit thread's batch: both keep their capacity, so queueing
    // allocates nothing once the queue has reached its working size.
    std::vector<TxEntry> txQueue;
    std::atomic<bool> txSleeping {false};  // set under txQueueLock while it waits
    // kTxInline: set under txQueueLock by a caller that found the queue empty and the
    // transmit thread waiting, and writes its reply itself instead of waking the thread:
    // one thread switch less per reply. The transmit thread takes nothing while it is set.
    // Whoever queues while it is set adds kTxInlineWanted (under the lock): a holder that
    // wrote all it had and finds nothing wanted gives the side back with one exchange,
    // without the lock; otherwise it clears both under the lock and wakes the thread.
    // kTxIdle (alone): the transmit thread sleeps with nothing queued or left over and
    // nobody holds the side; a caller takes it with one exchange (kTxIdle -> kTxInline),
    // without the lock. Set under the lock as the thread goes to sleep or a holder gives
    // the side back to the sleeping thread; cleared (markQueued) by whoever queues.
    static constexpr uint8_t kTxInline = 1;
    static constexpr uint8_t kTxInlineWanted = 2;
    static constexpr uint8_t kTxIdle = 4;
    std::atomic<uint8_t> txInlineState {0};
    bool txInline() const { return txInlineState.load(std::memory_order_acquire) & kTxInline; }
    // txQueueLock held, an entry just queued: an inline holder must hand the side on for
    // it, and the sleeping thread is idle no more.
    void markQueued();
    // Set under txQueueLock when such a caller left its reply gathered in txBuffers (the
    // device socket was full): the transmit thread writes it before anything queued.
    bool txLeftover = false;
    // The thread that holds the inline side across a run of driverTxPutBatch calls (only
    // that thread reads or changes it while the side is held).
    std::atomic<std::thread::id> txInlineOwner {};
    std::unique_ptr<TxBuffers> txBuffers;  // owned by the transmit side (see txInlineState)
    std::thread txThread;
    std::atomic<bool> txEnded {false};

    // Listener and receive threads.
    int listenSocket = -1;
    std::atomic<bool> stopping {false};
    std::thread acceptThread;
    struct RxThread {
        std::thread thread;
        // Not an owner: a socket's descriptor is released as soon as its device and its
        // thread are done with it.
        std::weak_ptr<DeviceSocket> socket;
        std::shared_ptr<std::atomic<bool>> done;
        std::shared_ptr<std::atomic<uint64_t>> forwarded;
    };
    std::mutex rxThreadsLock;
    std::vector<RxThread> rxThreads;
    // The forwarded counts of receive threads not yet joined (same guard): kept apart from
    // rxThreads, which stop() takes away before it joins them.
    std::vector<std::shared_ptr<std::atomic<uint64_t>>> rxForwarded;
    // rxThreadsLock held: the count of a joined thread goes into stats_.
    void foldForwarded(const std::atomic<uint64_t>* counter);
    // Sockets accepted from our own connects, waiting for the attach that made them.
    std::mutex acceptedLock;
    std::condition_variable acceptedChanged;
    std::deque<std::shared_ptr<DeviceSocket>> acceptedSockets;
};
