#pragma once
// The test side's own codec of the dongles' serial framing, written apart from the
// client's engine: a table-driven CRC, a frame encoder and a decoder that unstuffs a whole
// frame before checking it. The fake dongle and the wire checks of the tests use it.

#include <cstdint>
#include <functional>
#include <vector>

namespace minwire {

uint32_t crc32(const uint8_t* data, size_t length);

struct Frame {
    uint8_t idControl = 0;
    uint8_t seq = 0;
    std::vector<uint8_t> payload;
    bool transport() const { return idControl & 0x80; }
    bool isAck() const { return idControl == 0xFF; }
    bool isReset() const { return idControl == 0xFE; }
    uint8_t id() const { return idControl & 0x3F; }
};

// The bytes of one frame on the wire, header to end byte.
std::vector<uint8_t> encode(uint8_t idControl, uint8_t seq, const std::vector<uint8_t>& payload);
inline std::vector<uint8_t> encodeAck(uint8_t rn) { return encode(0xFF, rn, {rn}); }

// Feeds bytes, calls back once per intact frame; damaged frames vanish.
class Decoder {
public:
    explicit Decoder(std::function<void(const Frame&)> onFrame) : onFrame(std::move(onFrame)) {}
    void feed(const uint8_t* data, size_t length);
    void feed(const std::vector<uint8_t>& bytes) { feed(bytes.data(), bytes.size()); }
    void reset();
    size_t framesSeen() const { return frames; }
    size_t damaged() const { return bad; }

private:
    void finish();
    std::function<void(const Frame&)> onFrame;
    std::vector<uint8_t> body;  // unstuffed bytes after the header
    bool inFrame = false;
    int run = 0;                // consecutive 0xAA
    size_t frames = 0;
    size_t bad = 0;
};

}
