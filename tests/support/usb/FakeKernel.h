#pragma once
// The kernel's end of a USB/IP device socket, as vhci_hcd behaves: it submits and unlinks
// requests with sequence numbers from one counter per host-controller half, reads the
// replies whole, and records every reply that the real kernel would refuse (an unknown
// sequence number, more data than asked for, an isochronous reply whose packets do not
// add up, a record cut short) as a violation.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/usb/KernelWire.h"
#include "usbdevice/UsbipProtocol.h"  // the record types the tests read; not its codec

// One counter per host-controller half (high speed, super speed) of one controller.
struct SeqnumCounter {
    std::atomic<uint32_t> value {0};
    uint32_t next() { return ++value; }
};

struct SubmitSpec {
    uint32_t direction = kwire::kDirIn;
    uint32_t ep = 0;
    uint32_t transferFlags = 0;
    int32_t length = 0;  // transfer_buffer_length
    int32_t startFrame = 0;
    int32_t interval = 0;
    uint8_t setup[8] = {};
    std::vector<uint8_t> outData;  // direction out
    // Isochronous: one entry per packet (offset and length), empty otherwise.
    std::vector<usbip::IsoDescriptor> iso;
};

struct Completion {
    uint32_t command = 0;  // RET_SUBMIT or RET_UNLINK
    usbip::Reply header;
    std::vector<uint8_t> data;
    std::vector<usbip::IsoDescriptor> iso;
};

class FakeKernelDevice {
public:
    // Takes over the socket (the kernel's reference to the client's socket).
    FakeKernelDevice(int fd, uint32_t devid, SeqnumCounter* counter);
    ~FakeKernelDevice();

    uint32_t devid() const { return devid_; }
    // Sends a CMD_SUBMIT; returns its sequence number.
    uint32_t submit(const SubmitSpec& spec);
    // Writes the given raw bytes as they are (short-read tests); the caller must have
    // registered the request with expect().
    bool writeRaw(const void* data, size_t len);
    void expect(uint32_t seqnum, const SubmitSpec& spec);
    uint32_t nextSeqnum() { return counter_->next(); }
    // Sends a CMD_UNLINK of the request; returns the unlink's own sequence number.
    uint32_t unlink(uint32_t seqnum);
    // Registers an unlink the caller writes itself (with writeRaw).
    void expectUnlink(uint32_t unlinkSeqnum, uint32_t target, kwire::Basic* basic = nullptr);

    // Waits for the answer to a submit or an unlink (by its own sequence number).
    std::optional<Completion> waitFor(uint32_t seqnum, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Waits until no request is waiting for an answer; false on time-out.
    bool waitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Everything answered so far, in arrival order.
    std::vector<Completion> completions();
    size_t completionCount();
    // Requests not yet given back (submitted, not answered by RET_SUBMIT or RET_UNLINK).
    size_t outstanding();
    std::vector<std::string> violations();
    bool closedByPeer() const { return eof_; }
    // What the kernel does at detach: shut the socket down and stop reading.
    void shutdown();
    // A detach while replies wait unread (reading paused): the socket is closed with data
    // in its queue, which the client's end reads as a reset rather than an end of stream.
    void closeUnread();
    // A kernel end that hangs: stops reading replies until resumed.
    void pauseReading(bool paused);
    int fd() const { return fd_; }

private:
    struct Urb {
        SubmitSpec spec;
        bool unlinkSent = false;
    };
    void readerThreadRoutine();
    bool readExact(uint8_t* p, size_t n);
    void violation(std::string text);
    bool sendAll(const uint8_t* p, size_t n);

    int fd_;
    uint32_t devid_;
    SeqnumCounter* counter_;
    std::mutex writeMutex_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uint32_t, Urb> urbs_;             // given to the client, not given back
    std::map<uint32_t, uint32_t> unlinks_;     // unlink seqnum -> target seqnum
    std::map<uint32_t, Completion> answered_;  // by the seqnum it answers
    std::vector<Completion> order_;
    std::vector<std::string> violations_;
    std::atomic<bool> eof_ {false};
    std::atomic<bool> stopping_ {false};
    bool paused_ = false;
    bool abandoned_ = false;  // closed by closeUnread: the reader stops without reading
    std::thread reader_;
};

// Builders for the common requests.
SubmitSpec controlIn(const uint8_t setup[8], int32_t length);
SubmitSpec controlOut(const uint8_t setup[8], std::vector<uint8_t> data);
SubmitSpec bulkIn(uint32_t ep, int32_t length);
SubmitSpec bulkOut(uint32_t ep, std::vector<uint8_t> data);
SubmitSpec isoIn(uint32_t ep, const std::vector<uint32_t>& packetLengths);
