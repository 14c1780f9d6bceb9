#pragma once
// An in-process USB server for the client driver: it takes the driver's messages the way a
// connection would, reads them by byte offset on its own (no client codec), and answers
// from an emulated device on a thread of its own, like a server across the network.
//
// The emulated device ("bulk loop"): configuration 1 with bulk in 0x81, bulk out 0x02,
// interrupt in 0x83 and, on alternate setting 1, isochronous in 0x84 and out 0x05; configuration 2
// where 0x81 is an interrupt endpoint. Bulk out data is looped back on bulk in.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "usbdevice/ServerSink.h"

class ClientDriver;

using Bytes = std::vector<uint8_t>;

class FakeUsbServer : public ServerSink, private ParkedSendOwner {
public:
    FakeUsbServer();
    ~FakeUsbServer() override;

    void setDriver(ClientDriver* driver);
    void addConnection(uint16_t connectionId, ServerVersion version = {4, 9, 0});
    void removeConnection(uint16_t connectionId);

    bool queueMsg(uint16_t connectionId, Message msg) override;
    // Records each run's length; takes at most takeOfRun messages of a run (a connection
    // that went away in the middle of one), the rest are refused.
    size_t queueMsgs(uint16_t connectionId, Message* msgs, size_t count) override;
    std::vector<size_t> runs();
    std::atomic<size_t> takeOfRun {SIZE_MAX};
    bool serverVersion(uint16_t connectionId, ServerVersion& out) override;

    // Off by default. On: every message goes over a socket stream, as to a connection,
    // and runs handed with a parker go out with the parker's next wait; a reader thread
    // takes them off the stream in order. Until the parked send is reported ended the
    // stream is the parker's: its own later sends queue behind it, and another thread's
    // kick the parker and wait.
    void parkRuns(bool on);
    size_t queueMsgsParked(uint16_t connectionId, Message* msgs, size_t count, TxParker& parker) override;
    size_t parkedRuns();
    // While held the stream is not read: a parked send larger than its small buffers
    // stays running.
    void holdStream(bool on);

    // Every message received, as bytes, in order.
    std::vector<Bytes> received();
    size_t receivedCount();
    bool waitReceived(size_t count, int timeoutMs = 5000);
    void clearReceived();  // and the recorded runs

    // While holding, answers wait until release().
    void hold(bool on);
    void release();
    // Replaces the device's answer: given the request, returns the reply bytes (empty: no
    // answer at all).
    std::function<Bytes(const Bytes& request)> answer;
    // The emulated device's answer to a request.
    Bytes deviceAnswer(const Bytes& request);
    // Per-packet actual lengths of isochronous in answers (default: each packet full).
    std::vector<uint32_t> isoActuals;
    // Answers isochronous requests of new servers packed (type 76) instead of type 37.
    bool packedIso = false;

    // Hands a raw message to the driver's transmit queue, as the protocol handler does.
    void deliver(uint16_t connectionId, const Bytes& message);

    // Descriptor block of the emulated device (device descriptor and both configurations).
    static Bytes descriptors();
    // A bind acknowledgement for the device at address with the speed code.
    static Bytes bindAck(uint32_t address, uint8_t speedCode, const std::string& name = "Loop device");
    static Bytes unbindAck(uint32_t address);
    static Bytes connectionClosed(uint16_t connectionId);

    // Little-endian field access for tests.
    static uint32_t u32(const Bytes& b, size_t off);
    static void put32(Bytes& b, size_t off, uint32_t v);
    static Bytes header(uint8_t type, uint32_t seq, uint32_t address, uint32_t payloadLength);

private:
    void workerThreadRoutine();
    void streamThreadRoutine();
    void endParkedSend(long result) override;
    void failParkedSend() override;
    static void appendFrames(Bytes& out, uint16_t connectionId, Message* msgs, size_t count);
    // Writes to the stream whole; streamMutex_ held.
    void writeStream(const Bytes& bytes);
    // Sends on the stream as a connection's other senders do: a park of another thread
    // is waited for (false when it does not end in time); the parking thread's own sends
    // queue behind its park.
    bool sendOnStream(Bytes bytes);

    ClientDriver* driver_ = nullptr;
    std::mutex deliverMutex_;  // held across a delivery, taken before mutex_
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uint16_t, ServerVersion> connections_;
    std::vector<Bytes> received_;
    std::vector<size_t> runs_;
    std::deque<std::pair<uint16_t, Bytes>> work_;
    std::deque<std::pair<uint16_t, Bytes>> held_;
    bool holding_ = false;
    bool stopping_ = false;
    Bytes loop_;
    std::thread worker_;

    // The stream (parkRuns): [0] written by the senders, [1] read by streamReader_. Each
    // frame goes with its connection id in front.
    int stream_[2] = {-1, -1};
    std::thread streamReader_;
    std::mutex streamMutex_;  // held across a write to the stream, taken before mutex_
    bool parked_ = false;     // a parked send not reported ended yet
    std::thread::id parkerThread_;
    TxParker* parker_ = nullptr;
    bool kicked_ = false;
    Bytes parkedBytes_;  // the parker's until the send is reported ended
    iovec parkedPart_ {};
    msghdr parkedHeader_ {};
    Bytes queuedBehindPark_;
    size_t parkedRuns_ = 0;
    bool streamHeld_ = false;
};
