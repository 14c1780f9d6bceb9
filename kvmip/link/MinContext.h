#pragma once
// The serial framing and transport engine of the KVM dongles: byte-stuffed frames with a
// CRC-32, numbered application frames acknowledged within a window of 16 and resent when
// lost. Pure: no I/O, no threads, no allocation; the owner serialises every call.

#include <array>
#include <cstddef>
#include <cstdint>

#include "kvmip/link/MinShim.h"

// One slot of the transmit FIFO.
struct MinTransportFrame {
    uint32_t lastSentTimeMs = 0;
    uint16_t payloadOffset = 0;  // start in the ring buffer
    uint8_t payloadLength = 0;
    uint8_t minId = 0;
    uint8_t seq = 0;
};

class MinContext {
public:
    static constexpr uint8_t kHeaderByte = 0xAA;
    static constexpr uint8_t kStuffByte = 0x55;
    static constexpr uint8_t kEofByte = 0x55;
    static constexpr uint8_t kTransportBit = 0x80;
    static constexpr uint8_t kIdMask = 0x3F;
    static constexpr uint8_t kAck = 0xFF;
    static constexpr uint8_t kReset = 0xFE;
    static constexpr uint8_t kWindow = 16;
    static constexpr unsigned kFifoFrames = 128;
    static constexpr unsigned kRingBytes = 1024;
    static constexpr unsigned kMaxPayload = 255;
    static constexpr uint32_t kResendMs = 50;
    static constexpr uint32_t kAckRepeatMs = 25;
    static constexpr uint32_t kIdleMs = 1000;
    static constexpr unsigned kOverhead = 11;

    // Binds the callbacks and resets the receiver and the transport.
    void init(MinShim* shim);
    // Queues an application frame for the transport; false when the FIFO or the ring is full.
    bool queueFrame(uint8_t id, const uint8_t* payload, uint8_t length);
    // Feeds received bytes, then runs the transport timers once.
    void poll(const uint8_t* bytes, size_t count);

    uint8_t queuedFrames() const { return nFrames; }
    uint16_t queuedBytes() const { return nRingBufferBytes; }
    uint8_t window() const { return static_cast<uint8_t>(snMax - snMin); }
    uint8_t nextExpected() const { return rn; }

private:
    enum class RxState : uint8_t { Searching, IdControl, Seq, Length, Payload, Crc3, Crc2, Crc1, Crc0, Eof };

    void rxByte(uint8_t byte);
    void validFrame();
    void handleAck();
    void transportReset();
    MinTransportFrame& frameAt(unsigned position);
    void popFrame();
    void sendFrame(MinTransportFrame& frame);
    void sendAck();
    void txBegin();
    void txStuffed(uint8_t byte, bool inCrc = true);
    void txEnd();

    MinShim* shim = nullptr;
    uint8_t port = 0;

    std::array<MinTransportFrame, kFifoFrames> fifo {};
    uint8_t headIdx = 0;
    uint8_t tailIdx = 0;
    uint8_t nFrames = 0;
    std::array<uint8_t, kRingBytes> ring {};
    uint16_t ringBufferTail = 0;
    uint16_t nRingBufferBytes = 0;
    uint8_t snMin = 0;
    uint8_t snMax = 0;
    uint8_t rn = 0;

    uint32_t now = 0;
    uint32_t lastSentAckTimeMs = 0;
    uint32_t lastReceivedAnythingMs = 0;
    uint32_t lastReceivedFrameMs = 0;

    RxState rxState = RxState::Searching;
    uint8_t headerBytesSeen = 0;
    uint8_t rxIdControl = 0;
    uint8_t rxSeq = 0;
    uint8_t rxRemaining = 0;
    uint8_t rxLength = 0;
    uint8_t rxCount = 0;
    std::array<uint8_t, kMaxPayload> rxPayload {};
    uint32_t rxFrameCrc = 0;
    uint32_t rxCrc = 0;

    uint32_t txCrc = 0;
    uint8_t txCountdown = 2;
};
