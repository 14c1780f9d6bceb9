/*
 * Runs a reliable framed link over a byte stream. queueFrame copies a payload into a ring and a
 * FIFO; poll feeds received bytes to rxByte, then sends a new frame or repeats an unacknowledged
 * one. A frame stays in the FIFO until handleAck sees it acknowledged, so the frames in flight are
 * at its front and the unsent ones behind. No lock is taken here, so calls on one context must not
 * overlap, and poll must be called regularly even without input.
 */
#include "kvmip/link/MinContext.h"

#include <algorithm>

namespace {
// IEEE 802.3 CRC-32, reflected, one bit at a time (frames are short).
uint32_t crcStep(uint32_t crc, uint8_t byte)
{
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit)
        crc = (crc & 1U) ? (crc >> 1) ^ 0xEDB88320U : crc >> 1;
    return crc;
}
}

void MinContext::init(MinShim* s)
{
    shim = s;
    port = 0;
    rxState = RxState::Searching;
    headerBytesSeen = 0;
    // Read before transportReset, which uses it.
    now = shim->minTimeMs();
    lastReceivedAnythingMs = now;
    transportReset();
}

// Drops the queued frames, sent or not, and restarts the sequence numbers at 0; nothing is sent to
// tell the other side.
void MinContext::transportReset()
{
    headIdx = tailIdx = nFrames = 0;
    ringBufferTail = nRingBufferBytes = 0;
    snMin = snMax = rn = 0;
    lastSentAckTimeMs = now;
    lastReceivedFrameMs = 0;
}

bool MinContext::queueFrame(uint8_t id, const uint8_t* payload, uint8_t length)
{
    // A full FIFO or ring refuses the frame before anything has changed, so the caller may try
    // again later.
    if (nFrames >= kFifoFrames || nRingBufferBytes > kRingBytes - length)
        return false;
    MinTransportFrame& frame = fifo[tailIdx];
    frame.payloadOffset = ringBufferTail;
    frame.payloadLength = length;
    frame.minId = id & kIdMask;
    frame.seq = 0;
    frame.lastSentTimeMs = 0;
    // Copied with wrap-around: a 5-byte payload that starts 2 bytes before the end of the ring
    // puts 3 bytes at its start.
    for (unsigned i = 0; i < length; ++i)
        ring[(ringBufferTail + i) % kRingBytes] = payload[i];
    ringBufferTail = static_cast<uint16_t>((ringBufferTail + length) % kRingBytes);
    nRingBufferBytes = static_cast<uint16_t>(nRingBufferBytes + length);
    tailIdx = static_cast<uint8_t>((tailIdx + 1) % kFifoFrames);
    ++nFrames;
    return true;
}

MinTransportFrame& MinContext::frameAt(unsigned position)
{
    return fifo[(headIdx + position) % kFifoFrames];
}

void MinContext::popFrame()
{
    // Ring space is freed by count alone, which works because frames leave in the order they were
    // queued. The FIFO must not be empty.
    nRingBufferBytes = static_cast<uint16_t>(nRingBufferBytes - fifo[headIdx].payloadLength);
    headIdx = static_cast<uint8_t>((headIdx + 1) % kFifoFrames);
    --nFrames;
}

void MinContext::poll(const uint8_t* bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        rxByte(bytes[i]);

    now = shim->minTimeMs();
    const bool connected = now - lastReceivedAnythingMs < kIdleMs;
    const bool active = now - lastReceivedFrameMs < kIdleMs;
    const uint8_t inWindow = window();
    // Position inWindow is the first frame not yet sent. A resend is considered only when no new
    // frame is due, so one call does at most one of the two.
    if (inWindow < kWindow && nFrames > inWindow) {
        MinTransportFrame& frame = frameAt(inWindow);
        frame.seq = snMax;
        // The sequence number is spent only when the frame really went out, so a frame
        // that waits for space keeps its place in the order.
        if (shim->minTxSpace(port) >= frame.payloadLength + kOverhead) {
            sendFrame(frame);
            ++snMax;
        }
    } else if (inWindow > 0 && connected) {
        unsigned oldest = 0;
        for (unsigned i = 1; i < inWindow; ++i) {
            // The signed difference keeps the order when the clock wraps: 0xFFFFFFF0 against 0x10
            // gives -32, so the first is older.
            if (static_cast<int32_t>(frameAt(i).lastSentTimeMs - frameAt(oldest).lastSentTimeMs) < 0)
                oldest = i;
        }
        MinTransportFrame& frame = frameAt(oldest);
        if (now - frame.lastSentTimeMs >= kResendMs && shim->minTxSpace(port) >= frame.payloadLength + kOverhead)
            sendFrame(frame);
    }
    // Repeating the ACK makes up for a lost one; it stops once no transport frame has arrived for
    // kIdleMs.
    if (now - lastSentAckTimeMs > kAckRepeatMs && active && shim->minTxSpace(port) >= kOverhead)
        sendAck();
}

void MinContext::rxByte(uint8_t byte)
{
    // After two header bytes the third decides, whatever the state: another one starts a new
    // frame, a stuff byte is dropped, and anything else abandons the frame.
    if (headerBytesSeen == 2) {
        headerBytesSeen = 0;
        if (byte == kHeaderByte)
            rxState = RxState::IdControl;
        else if (byte != kStuffByte)
            rxState = RxState::Searching;
        return;
    }
    headerBytesSeen = byte == kHeaderByte ? static_cast<uint8_t>(headerBytesSeen + 1) : 0;

    switch (rxState) {
    case RxState::Searching:
        break;
    case RxState::IdControl:
        rxIdControl = byte;
        rxCount = 0;
        rxCrc = crcStep(0xFFFFFFFFU, byte);
        if (byte & kTransportBit) {
            rxState = RxState::Seq;
        } else {
            rxSeq = 0;
            rxState = RxState::Length;
        }
        break;
    case RxState::Seq:
        rxSeq = byte;
        rxCrc = crcStep(rxCrc, byte);
        rxState = RxState::Length;
        break;
    case RxState::Length:
        rxRemaining = rxLength = byte;
        rxCrc = crcStep(rxCrc, byte);
        // Length 0 skips Payload, whose countdown would otherwise step below zero.
        rxState = byte ? RxState::Payload : RxState::Crc3;
        break;
    case RxState::Payload:
        rxPayload[rxCount++] = byte;
        rxCrc = crcStep(rxCrc, byte);
        if (--rxRemaining == 0)
            rxState = RxState::Crc3;
        break;
    case RxState::Crc3:
        rxFrameCrc = static_cast<uint32_t>(byte) << 24;
        rxState = RxState::Crc2;
        break;
    case RxState::Crc2:
        rxFrameCrc |= static_cast<uint32_t>(byte) << 16;
        rxState = RxState::Crc1;
        break;
    case RxState::Crc1:
        rxFrameCrc |= static_cast<uint32_t>(byte) << 8;
        rxState = RxState::Crc0;
        break;
    case RxState::Crc0:
        rxFrameCrc |= byte;
        rxState = rxFrameCrc == ~rxCrc ? RxState::Eof : RxState::Searching;
        break;
    case RxState::Eof:
        rxState = RxState::Searching;
        if (byte == kEofByte)
            validFrame();
        break;
    }
}

void MinContext::validFrame()
{
    lastReceivedAnythingMs = now;
    // Matched before the transport bit: an ACK carries a sequence byte, so its id has that bit too
    // and would pass as data below.
    if (rxIdControl == kAck) {
        handleAck();
    } else if (rxIdControl == kReset) {
        transportReset();
    } else if (rxIdControl & kTransportBit) {
        lastReceivedFrameMs = now;
        if (rxSeq != rn)
            return;  // a duplicate or out of order: the periodic ACK repeats rn
        ++rn;
        if (shim->minTxSpace(port) >= kOverhead)
            sendAck();
        // The handler gets a pointer to the receive buffer, which the next frame overwrites.
        shim->minApplicationHandler(rxIdControl & kIdMask, rxPayload.data(), rxLength, port);
    } else {
        shim->minApplicationHandler(rxIdControl & kIdMask, rxPayload.data(), rxLength, port);
    }
}

void MinContext::handleAck()
{
    // Byte arithmetic carries over the wrap: snMin 254 and rxSeq 1 give 3 frames. An older number,
    // say 3 against snMin 5, gives 254 and is stale if that exceeds the window.
    const uint8_t acknowledged = static_cast<uint8_t>(rxSeq - snMin);
    const uint8_t inWindow = window();
    if (acknowledged > inWindow)
        return;  // stale
    snMin = rxSeq;
    for (unsigned i = 0; i < acknowledged; ++i)
        popFrame();
    // The payload byte asks for resends beyond the sequence. An ACK without payload asks for
    // none, and no request reaches past the frames still in flight: a frame outside the
    // window has no sequence number yet.
    const uint8_t asked = rxLength >= 1 ? static_cast<uint8_t>(rxPayload[0] - rxSeq) : 0;
    const unsigned resend = std::min<unsigned>(asked, window());
    for (unsigned i = 0; i < resend; ++i) {
        MinTransportFrame& frame = frameAt(i);
        if (shim->minTxSpace(port) >= frame.payloadLength + kOverhead)
            sendFrame(frame);
    }
}

void MinContext::txBegin()
{
    txCountdown = 2;
    txCrc = 0xFFFFFFFFU;
    shim->minTxStart(port);
    // Sent raw: txStuffed breaks up longer runs, so three header bytes in a row mark a frame
    // start.
    for (int i = 0; i < 3; ++i)
        shim->minTxByte(port, kHeaderByte);
}

void MinContext::txStuffed(uint8_t byte, bool inCrc)
{
    shim->minTxByte(port, byte);
    if (inCrc)
        txCrc = crcStep(txCrc, byte);
    if (byte == kHeaderByte) {
        if (--txCountdown == 0) {
            shim->minTxByte(port, kStuffByte);
            txCountdown = 2;
        }
    } else {
        txCountdown = 2;
    }
}

void MinContext::txEnd()
{
    const uint32_t crc = ~txCrc;
    // Highest byte first, as rxByte collects it, and stuffed because a CRC can hold header bytes
    // too.
    for (int shift = 24; shift >= 0; shift -= 8)
        txStuffed(static_cast<uint8_t>(crc >> shift), false);
    shim->minTxByte(port, kEofByte);
    shim->minTxFinished(port);
}

// The caller must have checked for payloadLength + kOverhead bytes of space. A resend keeps the
// seq given in poll.
void MinContext::sendFrame(MinTransportFrame& frame)
{
    txBegin();
    txStuffed(static_cast<uint8_t>(frame.minId | kTransportBit));
    txStuffed(frame.seq);
    txStuffed(frame.payloadLength);
    for (unsigned i = 0; i < frame.payloadLength; ++i)
        txStuffed(ring[(frame.payloadOffset + i) % kRingBytes]);
    txEnd();
    frame.lastSentTimeMs = now;
}

void MinContext::sendAck()
{
    txBegin();
    txStuffed(kAck);
    txStuffed(rn);
    txStuffed(1);
    // The payload repeats the sequence number, which handleAck reads as no request for resends.
    txStuffed(rn);
    txEnd();
    lastSentAckTimeMs = now;
}
