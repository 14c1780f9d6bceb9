#pragma once
// A dongle's firmware stand-in on the master side of a raw pty: the client opens the slave
// path as its serial port. It speaks the framing through its own codec (MinWire), numbers
// and acknowledges transport frames, resets its transport whenever the port is (re)opened
// (as the firmware does), and can be scripted to answer frames, fall silent or vanish.
// Optionally a lossy link sits between the port and the dongle: bytes in both directions
// are dropped, duplicated, corrupted or delayed at chosen rates (seeded).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/kvm/MinWire.h"

struct LinkFaults {
    double drop = 0;       // per byte
    double duplicate = 0;  // per byte
    double corrupt = 0;    // per byte
    double delay = 0;      // per chunk: held back 1-5 ms
    unsigned seed = 1;
};

// Bytes written as hex pairs ("01 FF a0"); anything else between them is ignored.
std::vector<uint8_t> hexBytes(const char* text);

class FakeDongle {
public:
    struct Received {
        uint8_t id;
        std::vector<uint8_t> payload;
        std::chrono::steady_clock::time_point at;
    };
    using Handler = std::function<void(FakeDongle&, const Received&)>;

    explicit FakeDongle(LinkFaults faults = {});
    ~FakeDongle();

    // The port's path: a link to the pty's slave in a directory of its own. A vanished
    // dongle's link is removed, so a reopen fails even when the kernel hands the pty's
    // number to another program meanwhile.
    const std::string& path() const { return linkPath; }
    // Application frames the client delivered (transport frames once each, in order).
    std::vector<Received> received();
    size_t count(uint8_t id);
    // The payloads of the delivered frames with this id, in order.
    std::vector<std::vector<uint8_t>> payloadsOf(uint8_t id);
    // Waits until pred holds over the received frames.
    bool waitFor(const std::function<bool(const std::vector<Received>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool waitForCount(uint8_t id, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void clear();

    // Called on the dongle's thread for every delivered application frame.
    void setHandler(Handler handler);
    // Sends an application frame (numbered transport frame unless bare).
    void send(uint8_t id, const std::vector<uint8_t>& payload, bool bare = false);
    void sendRaw(const std::vector<uint8_t>& bytes);
    // Sends a state report every period while the port is open (0 = off); bare frames
    // need no acknowledgement, for links that lose bytes (this fake never resends).
    void setHeartbeat(std::chrono::milliseconds period, uint8_t state, bool bare = false);
    // Silent: answers nothing and sends nothing, acknowledgements included.
    void setSilent(bool silent);
    // Closes the master: the client's port ends; the path disappears.
    void vanish();
    // Times the client (re)opened the port.
    int opens() const { return openCount.load(); }
    bool isOpen() const { return slaveOpen.load(); }
    bool waitOpens(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // All bytes the client wrote, as they arrived (after the lossy link).
    std::vector<uint8_t> wireFromClient();
    size_t acksSent() const { return acks.load(); }

private:
    void threadRoutine();
    void onFrame(const minwire::Frame& frame);
    void writeBytes(std::vector<uint8_t> bytes);
    std::vector<uint8_t> damage(const uint8_t* data, size_t length);
    void resetTransport();

    int master = -1;
    int opensWatch = -1;  // inotify: every open of the slave, however quickly it follows a close
    std::string slavePath;
    std::string linkDir;
    std::string linkPath;
    std::thread thread;
    std::atomic<bool> stopFlag {false};
    std::atomic<bool> silent {false};
    std::atomic<bool> slaveOpen {false};
    std::atomic<int> openCount {0};
    std::atomic<size_t> acks {0};

    LinkFaults faults;
    std::mt19937 rng;
    std::mutex rngLock;

    std::mutex writeLock;
    // Held while one frame goes onto the wire, so frames of the test's thread and of the
    // dongle's own thread (acknowledgements, state reports) never interleave.
    std::recursive_mutex frameLock;
    uint8_t rn = 0;
    uint8_t txSeq = 0;

    std::mutex lock;
    std::condition_variable changed;
    std::vector<Received> frames;
    std::vector<uint8_t> wire;
    Handler handler;
    std::chrono::milliseconds heartbeat {0};
    uint8_t heartbeatState = 0;
    bool heartbeatBare = false;

    minwire::Decoder decoder;
};
