/*
 * Turns frames into wire bytes and back. The encoder appends a CRC to the body, stuffs it and puts
 * it between a header of three 0xAA and an end byte 0x55. The decoder undoes this byte by byte,
 * keeping its state between feeds, so a frame may be split anywhere.
 */
#include "tests/support/kvm/MinWire.h"

#include <array>

namespace minwire {

namespace {
// Lookup table for the reflected CRC-32 polynomial, built on first use.
const std::array<uint32_t, 256>& table()
{
    static const std::array<uint32_t, 256> t = [] {
        std::array<uint32_t, 256> out {};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c >> 1) ^ ((c & 1) ? 0xEDB88320U : 0);
            out[n] = c;
        }
        return out;
    }();
    return t;
}
}

// The common CRC-32: the text "123456789" gives 0xCBF43926.
uint32_t crc32(const uint8_t* data, size_t length)
{
    uint32_t c = 0xFFFFFFFFU;
    for (size_t i = 0; i < length; ++i)
        c = table()[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFU;
}

std::vector<uint8_t> encode(uint8_t idControl, uint8_t seq, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> body {idControl};
    if (idControl & 0x80)
        body.push_back(seq);
    // The length is one byte, so a payload may have at most 255 bytes.
    body.push_back(static_cast<uint8_t>(payload.size()));
    body.insert(body.end(), payload.begin(), payload.end());
    const uint32_t crc = crc32(body.data(), body.size());
    for (int i = 3; i >= 0; --i)
        body.push_back(static_cast<uint8_t>(crc >> (8 * i)));

    std::vector<uint8_t> wire {0xAA, 0xAA, 0xAA};
    int run = 0;
    for (uint8_t b : body) {
        wire.push_back(b);
        run = b == 0xAA ? run + 1 : 0;
        // A 0x55 after each pair keeps three 0xAA in a row unique to the header: AA AA AA becomes
        // AA AA 55 AA. The CRC covers the unstuffed bytes.
        if (run == 2) {
            wire.push_back(0x55);
            run = 0;
        }
    }
    wire.push_back(0x55);
    return wire;
}

void Decoder::reset()
{
    body.clear();
    inFrame = false;
    run = 0;
}

void Decoder::feed(const uint8_t* data, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = data[i];
        // After two 0xAA the next byte is never data: 0xAA completes a header, 0x55 is stuffing to
        // drop, and anything else breaks the frame.
        if (run == 2) {
            run = 0;
            if (b == 0xAA) {  // third of a header: a new frame, whatever came before
                if (inFrame)
                    ++bad;
                inFrame = true;
                body.clear();
            } else if (b != 0x55) {
                if (inFrame)
                    ++bad;
                inFrame = false;
            }
            continue;
        }
        run = b == 0xAA ? run + 1 : 0;
        if (!inFrame)
            continue;
        body.push_back(b);
        finish();
    }
}

// Called after each body byte; returns until the length is known and the frame complete.
void Decoder::finish()
{
    // idControl [seq] len payload crc*4 end
    if (body.empty())
        return;
    const size_t lenAt = (body[0] & 0x80) ? 2 : 1;
    if (body.size() <= lenAt)
        return;
    // A numbered frame with 3 payload bytes has 2 + 1 + 3 + 4 + 1 = 11 bytes, its CRC starting at
    // index 6.
    const size_t total = lenAt + 1 + body[lenAt] + 4 + 1;
    if (body.size() < total)
        return;
    inFrame = false;
    const size_t crcAt = total - 5;
    const uint32_t wanted = (uint32_t(body[crcAt]) << 24) | (uint32_t(body[crcAt + 1]) << 16) |
                            (uint32_t(body[crcAt + 2]) << 8) | body[crcAt + 3];
    if (body[total - 1] != 0x55 || crc32(body.data(), crcAt) != wanted) {
        ++bad;
        return;
    }
    Frame frame;
    frame.idControl = body[0];
    frame.seq = lenAt == 2 ? body[1] : 0;
    frame.payload.assign(body.begin() + lenAt + 1, body.begin() + crcAt);
    ++frames;
    onFrame(frame);
}
}
