#pragma once
#include <cstdint>

// What the framing engine needs of its owner: a clock, a byte sink for outgoing frames and
// a receiver for incoming application frames. Every call runs under the owner's lock that
// guards the engine, so an implementation hands data over and never waits.
class MinShim {
public:
    virtual ~MinShim() = default;

    // One received application frame (id already masked to 6 bits).
    virtual void minApplicationHandler(uint8_t id, const uint8_t* payload, uint8_t length, uint8_t port) = 0;
    // Milliseconds; only differences matter (unsigned, wrapping).
    virtual uint32_t minTimeMs() = 0;
    // Bytes that can be written now.
    virtual uint16_t minTxSpace(uint8_t port) = 0;
    // The bytes of one frame are complete: send them.
    virtual void minTxFinished(uint8_t port) = 0;
    // A frame begins.
    virtual void minTxStart(uint8_t port) = 0;
    // One byte of the frame.
    virtual void minTxByte(uint8_t port, uint8_t byte) = 0;
};
