#pragma once
// The kernel's end of the USB/IP records, as vhci_hcd writes and reads them: 48-byte
// headers of big-endian words in the order the kernel's protocol description lists them,
// then out data, then 16-byte isochronous packet descriptors. Written field after field,
// and kept apart from the client's own codec on purpose: a layout mistake made the same
// way on both ends (two words swapped, a shifted offset) must fail the driver tests.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kwire {

inline constexpr uint32_t kCmdSubmit = 1;
inline constexpr uint32_t kCmdUnlink = 2;
inline constexpr uint32_t kRetSubmit = 3;
inline constexpr uint32_t kRetUnlink = 4;
inline constexpr uint32_t kDirOut = 0;
inline constexpr uint32_t kDirIn = 1;
inline constexpr size_t kHeaderBytes = 48;
inline constexpr size_t kIsoPacketBytes = 16;

// Appends big-endian words and raw bytes.
class Writer {
public:
    explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
    Writer& word(uint32_t v)
    {
        for (int shift = 24; shift >= 0; shift -= 8)
            out_.push_back(uint8_t(v >> shift));
        return *this;
    }
    Writer& bytes(const uint8_t* p, size_t n)
    {
        out_.insert(out_.end(), p, p + n);
        return *this;
    }
    Writer& zeros(size_t n)
    {
        out_.insert(out_.end(), n, 0);
        return *this;
    }

private:
    std::vector<uint8_t>& out_;
};

// Takes big-endian words from the front of a buffer.
class Reader {
public:
    explicit Reader(const uint8_t* p) : p_(p) {}
    uint32_t word()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | *p_++;
        return v;
    }
    int32_t signedWord() { return int32_t(word()); }

private:
    const uint8_t* p_;
};

struct Basic {
    uint32_t command, seqnum, devid, direction, ep;
};

inline void writeBasic(Writer& w, const Basic& b)
{
    w.word(b.command).word(b.seqnum).word(b.devid).word(b.direction).word(b.ep);
}

// CMD_SUBMIT header: transfer_flags, transfer_buffer_length, start_frame,
// number_of_packets, interval, then the 8 setup bytes as the USB packet has them.
inline void writeCmdSubmit(std::vector<uint8_t>& out, const Basic& b, uint32_t flags, int32_t length,
                           int32_t startFrame, int32_t packets, int32_t interval, const uint8_t setup[8])
{
    Writer w(out);
    writeBasic(w, b);
    w.word(flags).word(uint32_t(length)).word(uint32_t(startFrame)).word(uint32_t(packets)).word(uint32_t(interval));
    w.bytes(setup, 8);
}

// CMD_UNLINK header: the victim's sequence number, then 24 bytes of padding.
inline void writeCmdUnlink(std::vector<uint8_t>& out, const Basic& b, uint32_t victim)
{
    Writer w(out);
    writeBasic(w, b);
    w.word(victim).zeros(24);
}

// An isochronous packet descriptor: offset, length, actual_length, status.
inline void writeIsoPacket(std::vector<uint8_t>& out, uint32_t offset, uint32_t length, uint32_t actual,
                           int32_t status)
{
    Writer(out).word(offset).word(length).word(actual).word(uint32_t(status));
}

struct IsoPacket {
    uint32_t offset, length, actualLength;
    int32_t status;
};

inline IsoPacket readIsoPacket(const uint8_t* p)
{
    Reader r(p);
    IsoPacket d;
    d.offset = r.word();
    d.length = r.word();
    d.actualLength = r.word();
    d.status = r.signedWord();
    return d;
}

// RET_SUBMIT: status, actual_length, start_frame, number_of_packets, error_count and
// 8 bytes of padding. RET_UNLINK: status and 24 bytes of padding.
struct Ret {
    Basic basic {};
    int32_t status = 0;
    int32_t actualLength = 0;
    int32_t startFrame = 0;
    int32_t numberOfPackets = 0;
    int32_t errorCount = 0;
};

inline Ret readRet(const uint8_t* h)
{
    Reader r(h);
    Ret ret;
    ret.basic.command = r.word();
    ret.basic.seqnum = r.word();
    ret.basic.devid = r.word();
    ret.basic.direction = r.word();
    ret.basic.ep = r.word();
    ret.status = r.signedWord();
    if (ret.basic.command == kRetUnlink)
        return ret;  // the rest is padding
    ret.actualLength = r.signedWord();
    ret.startFrame = r.signedWord();
    ret.numberOfPackets = r.signedWord();
    ret.errorCount = r.signedWord();
    return ret;
}

}  // namespace kwire
