#pragma once
// The kernel's USB/IP records on the device sockets handed to vhci_hcd: 48-byte headers
// of big-endian 32-bit words, followed by out data and isochronous packet descriptors.
// Read and written by byte offset, never by casting a packed struct over the buffer.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace usbip {

inline constexpr size_t kRecordSize = 48;  // every header, in and out
inline constexpr size_t kIsoDescriptorSize = 16;
inline constexpr size_t kSetupSize = 8;

enum Command : uint32_t {
    CMD_SUBMIT = 1,
    CMD_UNLINK = 2,
    RET_SUBMIT = 3,
    RET_UNLINK = 4,
};

inline constexpr uint32_t kDirOut = 0;
inline constexpr uint32_t kDirIn = 1;

// Transfer flags of a CMD_SUBMIT that the server is told about.
inline constexpr uint32_t kUrbShortNotOk = 0x0001;
inline constexpr uint32_t kUrbIsoAsap = 0x0002;

// Byte offsets of the header words.
enum Offset : size_t {
    OFF_COMMAND = 0,
    OFF_SEQNUM = 4,
    OFF_DEVID = 8,
    OFF_DIRECTION = 12,
    OFF_EP = 16,
    // CMD_SUBMIT
    OFF_TRANSFER_FLAGS = 20,
    OFF_TRANSFER_BUFFER_LENGTH = 24,
    OFF_START_FRAME = 28,
    OFF_NUMBER_OF_PACKETS = 32,
    OFF_INTERVAL = 36,
    OFF_SETUP = 40,
    // CMD_UNLINK
    OFF_UNLINK_SEQNUM = 20,
    // RET_SUBMIT / RET_UNLINK
    OFF_STATUS = 20,
    OFF_ACTUAL_LENGTH = 24,
    OFF_RET_START_FRAME = 28,
    OFF_RET_NUMBER_OF_PACKETS = 32,
    OFF_ERROR_COUNT = 36,
};
static_assert(OFF_SETUP + kSetupSize == kRecordSize, "the setup packet ends the 48-byte header");
static_assert(OFF_ERROR_COUNT + 4 + 8 == kRecordSize, "a reply header ends with 8 bytes of padding");

// One load or store and a byte swap each (the shifted bytes are not always merged by the
// compiler: every field of every record went byte by byte).
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the byte swap below assumes a little-endian host");

inline uint32_t loadBe32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

inline void storeBe32(uint8_t* p, uint32_t v)
{
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

// A CMD_SUBMIT or CMD_UNLINK in host order; the setup bytes keep their wire order
// (a little-endian USB setup packet).
struct Request {
    uint32_t command = 0;
    uint32_t seqnum = 0;
    uint32_t devid = 0;
    uint32_t direction = 0;
    uint32_t ep = 0;
    uint32_t transferFlags = 0;
    int32_t transferBufferLength = 0;
    int32_t startFrame = 0;
    int32_t numberOfPackets = 0;
    int32_t interval = 0;
    uint8_t setup[kSetupSize] = {};

    // The CMD_UNLINK's target shares the word of transferFlags.
    uint32_t unlinkSeqnum() const { return transferFlags; }
    uint8_t endpointAddress() const { return uint8_t((ep & 0x7f) | (direction ? 0x80 : 0)); }
    uint8_t bmRequestType() const { return setup[0]; }
    uint8_t bRequest() const { return setup[1]; }
    uint16_t wValue() const { return uint16_t(setup[2] | (setup[3] << 8)); }
    uint16_t wIndex() const { return uint16_t(setup[4] | (setup[5] << 8)); }
    uint16_t wLength() const { return uint16_t(setup[6] | (setup[7] << 8)); }
};

inline Request decodeRequest(const uint8_t* h)
{
    Request r;
    r.command = loadBe32(h + OFF_COMMAND);
    r.seqnum = loadBe32(h + OFF_SEQNUM);
    r.devid = loadBe32(h + OFF_DEVID);
    r.direction = loadBe32(h + OFF_DIRECTION);
    r.ep = loadBe32(h + OFF_EP);
    r.transferFlags = loadBe32(h + OFF_TRANSFER_FLAGS);
    r.transferBufferLength = int32_t(loadBe32(h + OFF_TRANSFER_BUFFER_LENGTH));
    r.startFrame = int32_t(loadBe32(h + OFF_START_FRAME));
    r.numberOfPackets = int32_t(loadBe32(h + OFF_NUMBER_OF_PACKETS));
    r.interval = int32_t(loadBe32(h + OFF_INTERVAL));
    std::memcpy(r.setup, h + OFF_SETUP, kSetupSize);
    return r;
}

inline void encodeRequest(const Request& r, uint8_t* h)
{
    storeBe32(h + OFF_COMMAND, r.command);
    storeBe32(h + OFF_SEQNUM, r.seqnum);
    storeBe32(h + OFF_DEVID, r.devid);
    storeBe32(h + OFF_DIRECTION, r.direction);
    storeBe32(h + OFF_EP, r.ep);
    storeBe32(h + OFF_TRANSFER_FLAGS, r.transferFlags);
    storeBe32(h + OFF_TRANSFER_BUFFER_LENGTH, uint32_t(r.transferBufferLength));
    storeBe32(h + OFF_START_FRAME, uint32_t(r.startFrame));
    storeBe32(h + OFF_NUMBER_OF_PACKETS, uint32_t(r.numberOfPackets));
    storeBe32(h + OFF_INTERVAL, uint32_t(r.interval));
    std::memcpy(h + OFF_SETUP, r.setup, kSetupSize);
}

// A RET_SUBMIT or RET_UNLINK in host order.
struct Reply {
    uint32_t command = 0;
    uint32_t seqnum = 0;
    uint32_t devid = 0;
    uint32_t direction = 0;
    uint32_t ep = 0;
    int32_t status = 0;
    int32_t actualLength = 0;
    int32_t startFrame = 0;
    int32_t numberOfPackets = 0;
    int32_t errorCount = 0;
};

// Writes all 48 bytes (padding zeroed).
inline void encodeReply(const Reply& r, uint8_t* h)
{
    storeBe32(h + OFF_COMMAND, r.command);
    storeBe32(h + OFF_SEQNUM, r.seqnum);
    storeBe32(h + OFF_DEVID, r.devid);
    storeBe32(h + OFF_DIRECTION, r.direction);
    storeBe32(h + OFF_EP, r.ep);
    storeBe32(h + OFF_STATUS, uint32_t(r.status));
    storeBe32(h + OFF_ACTUAL_LENGTH, uint32_t(r.actualLength));
    storeBe32(h + OFF_RET_START_FRAME, uint32_t(r.startFrame));
    storeBe32(h + OFF_RET_NUMBER_OF_PACKETS, uint32_t(r.numberOfPackets));
    storeBe32(h + OFF_ERROR_COUNT, uint32_t(r.errorCount));
    std::memset(h + OFF_ERROR_COUNT + 4, 0, 8);
}

inline Reply decodeReply(const uint8_t* h)
{
    Reply r;
    r.command = loadBe32(h + OFF_COMMAND);
    r.seqnum = loadBe32(h + OFF_SEQNUM);
    r.devid = loadBe32(h + OFF_DEVID);
    r.direction = loadBe32(h + OFF_DIRECTION);
    r.ep = loadBe32(h + OFF_EP);
    r.status = int32_t(loadBe32(h + OFF_STATUS));
    r.actualLength = int32_t(loadBe32(h + OFF_ACTUAL_LENGTH));
    r.startFrame = int32_t(loadBe32(h + OFF_RET_START_FRAME));
    r.numberOfPackets = int32_t(loadBe32(h + OFF_RET_NUMBER_OF_PACKETS));
    r.errorCount = int32_t(loadBe32(h + OFF_ERROR_COUNT));
    return r;
}

// One isochronous packet descriptor (16 bytes on the wire, big-endian).
struct IsoDescriptor {
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t actualLength = 0;
    int32_t status = 0;
};

inline IsoDescriptor decodeIso(const uint8_t* p)
{
    return {loadBe32(p), loadBe32(p + 4), loadBe32(p + 8), int32_t(loadBe32(p + 12))};
}

inline void encodeIso(const IsoDescriptor& d, uint8_t* p)
{
    storeBe32(p, d.offset);
    storeBe32(p + 4, d.length);
    storeBe32(p + 8, d.actualLength);
    storeBe32(p + 12, uint32_t(d.status));
}

// Status values the client answers with on its own.
inline constexpr int32_t kEConnReset = -104;   // an unlinked request
inline constexpr int32_t kEPipe = -32;         // no such endpoint
inline constexpr int32_t kEShutdown = -108;    // the server cannot be reached
inline constexpr int32_t kEOverflow = -75;     // larger than a message may be
inline constexpr int32_t kEProto = -71;        // the server's answer does not fit the request

}  // namespace usbip
