#include "serverlink/Transport.h"

#include <lz4.h>

#include <cerrno>
#include <cstring>

#include <wx/log.h>

#include "core/Application.h"
#include "serverlink/MessageCatalogue.h"

namespace {
constexpr size_t kPrefixSize = 8;
constexpr size_t kReadBufferSize = 256 * 1024;
// A body this much larger than the read-ahead buffer keeps its scratch block only
// while it is in use.
constexpr size_t kScratchKeep = 1024 * 1024;
// Frames gathered into one write by sendMsgs.
constexpr size_t kMaxGatherFrames = 32;
// Longest run of skipped compression attempts after misses. An attempt on data that do not
// compress costs about as much as sending several such frames, so a long incompressible
// stream (already compressed files, encrypted disks) tries once in 257 frames; data that turn
// compressible are noticed within that many frames.
constexpr uint32_t kMaxCompressSkip = 256;

struct FramePrefix {
    uint32_t compressedSize;
    uint32_t uncompressedSize;
};
static_assert(sizeof(FramePrefix) == kPrefixSize);
}

Transport::Transport(Application* app, const wxString& h, int p, bool s)
    : host(h), port(p), secure(s), application(app)
{
    if (application)
        compressionLimit = application->configReadInt("/Transport/CompressionLimit", 384);
}

Transport::~Transport() = default;

void Transport::setConnection(Connection* owner, TransportLink* ownerLink)
{
    connection = owner;
    link = ownerLink ? ownerLink : &ownLink;
}

void Transport::releaseBuffers()
{
    compressBuffer.reset();
    compressBufferSize = 0;
    readBuffer.reset();
    readStart = readEnd = 0;
    scratch.reset();
    scratchSize = 0;
    unfinished.msgs.clear();
    unfinished.count = 0;
    unfinished.parked = 0;
}

ssize_t Transport::sendvNoWait(const iovec*, int)
{
    errno = EAGAIN;
    return -1;
}

ssize_t Transport::sendv(const iovec* parts, int count, bool more)
{
    ssize_t total = 0;
    for (int i = 0; i < count; ++i) {
        int n = send(parts[i].iov_base, parts[i].iov_len, more || i + 1 < count);
        if (n <= 0)
            return total > 0 ? total : n;
        total += n;
        if (size_t(n) < parts[i].iov_len)
            break;
    }
    return total;
}

ssize_t Transport::sendSSLv(const iovec* parts, int count)
{
    return count > 0 ? sendSSL(parts[0].iov_base, parts[0].iov_len) : 0;
}

int Transport::sendAll(const void* buffer, size_t length, bool more)
{
    size_t sent = 0;
    int n = 0;
    do {
        n = secure ? sendSSL(static_cast<const uint8_t*>(buffer) + sent, length - sent)
                   : send(static_cast<const uint8_t*>(buffer) + sent, length - sent, more);
        if (n > 0)
            sent += n;
    } while (n > 0 && sent < length);
    return n;
}

// Writes every part; partial writes continue where they stopped. sent counts the bytes
// that went out, so a failure can tell whether the prefix was complete.
ssize_t Transport::sendAllv(iovec* parts, int count, bool more, size_t& sent)
{
    sent = 0;
    int first = 0;
    while (first < count) {
        ssize_t n;
        if (secure) {
            n = sendSSLv(parts + first, count - first);
        } else {
            errno = 0;
            n = sendv(parts + first, count - first, more);
        }
        if (n <= 0)
            return n;
        sent += n;
        size_t left = size_t(n);
        while (first < count && left >= parts[first].iov_len) {
            left -= parts[first].iov_len;
            ++first;
        }
        if (first < count) {
            parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    return 1;
}

int Transport::recvAll(void* buffer, size_t length)
{
    size_t got = 0;
    while (!link->rxStop.load(std::memory_order_relaxed)) {
        errno = 0;
        int n = secure ? recvSSL(static_cast<uint8_t*>(buffer) + got, length - got)
                       : recv(static_cast<uint8_t*>(buffer) + got, length - got);
        if (n < 0) {
            // Only a plain read may be retried on EAGAIN: a TLS code says nothing of errno.
            if (!secure && errno == EAGAIN)
                continue;
            return n;
        }
        if (n == 0)
            return 0;
        got += n;
        if (got >= length)
            return n;
    }
    return 0;
}

int Transport::fillReadBuffer(size_t want, size_t ahead)
{
    if (!readBuffer) {
        readBuffer.reset(new (std::nothrow) uint8_t[kReadBufferSize]);
        if (!readBuffer) {
            errno = ENOMEM;
            return -1;
        }
        readStart = readEnd = 0;
    }
    if (readEnd - readStart >= want)
        return 1;
    if (readStart == readEnd) {
        readStart = readEnd = 0;  // all taken: nothing to move
    } else if (readStart > 0) {
        std::memmove(readBuffer.get(), readBuffer.get() + readStart, readEnd - readStart);
        readEnd -= readStart;
        readStart = 0;
    }
    while (readEnd < want) {
        if (link->rxStop.load(std::memory_order_relaxed))
            return 0;
        errno = 0;
        const size_t room = std::min(kReadBufferSize - readEnd, std::max(ahead, want) - readEnd);
        int n = secure ? recvSSL(readBuffer.get() + readEnd, room) : recvSome(readBuffer.get() + readEnd, room);
        if (n < 0) {
            if (!secure && errno == EAGAIN)
                continue;
            return n;
        }
        if (n == 0)
            return 0;
        readEnd += n;
    }
    return 1;
}

bool Transport::ensureScratch(size_t size)
{
    if (scratchSize >= size)
        return true;
    scratch.reset(new (std::nothrow) uint8_t[size]);
    scratchSize = scratch ? size : 0;
    return scratch != nullptr;
}

void Transport::logTransferEnd(int result, int err, Direction direction)
{
    const bool tx = direction == Direction::TxPrefix || direction == Direction::TxBody;
    // Once the other direction has ended, the connection is going anyway.
    if (tx ? link->rxEnded.load() : link->txEnded.load())
        return;
    const int id = link->connectionId;
    const char* where = direction == Direction::TxPrefix ? "tx size" : direction == Direction::TxBody ? "tx" : "rx";
    if (result == 0) {
        wxLogMessage("Connection %d remotely disconnected gracefully (%s)", id, where);
    } else if (err == ECONNRESET) {
        wxLogMessage("Connection %d remotely disconnected abruptly (%s)", id, where);
    } else if (err == EINTR) {
        wxLogMessage("Connection %d socket closed (%s)", id, where);
    } else if (err == 0) {
        wxLogMessage("Connection %d closed (%s)", id, where);
    } else {
        const int code = secure ? getLastError() : err;
        const char* what = direction == Direction::TxPrefix ? "sending msg size"
                           : direction == Direction::TxBody ? "sending msg"
                           : direction == Direction::RxPrefix ? "receiving msg size"
                                                              : "receiving msg data";
        wxLogMessage("Connection %d %s didnt complete due to error %d, %s", id, what, code, std::strerror(err));
    }
}

bool Transport::wantsCompression(uint32_t frameSize) const
{
    return frameSize > static_cast<uint32_t>(compressionLimit) && compressSkip == 0;
}

bool Transport::buildFrame(const Message& msg, uint32_t* prefix, iovec* parts, bool mayCompress, bool& compressed)
{
    compressed = false;
    const uint64_t total = uint64_t(kHeaderSize) + msg.payloadLength();
    if (total > kMaxMessageSize) {
        link->error = true;
        wxLogError("Msg too big (%llu bytes) to send!", static_cast<unsigned long long>(total));
        return false;
    }
    prefix[0] = 0;
    prefix[1] = static_cast<uint32_t>(total);
    const uint8_t* body = msg.data();
    if (prefix[1] > static_cast<uint32_t>(compressionLimit)) {
        if (compressSkip > 0) {
            --compressSkip;
        } else if (mayCompress) {
            if (compressBufferSize < prefix[1]) {
                compressBuffer.reset(new (std::nothrow) uint8_t[prefix[1]]);
                compressBufferSize = compressBuffer ? prefix[1] : 0;
            }
            if (compressBuffer) {
                // A form that saves less than a sixteenth does not fit the buffer: 0, sent
                // raw and counted as a miss (random data behind a header of zeros would
                // otherwise "compress" by a few bytes, at full cost, for ever).
                const int n = LZ4_compress_default(reinterpret_cast<const char*>(msg.data()),
                                                   reinterpret_cast<char*>(compressBuffer.get()),
                                                   static_cast<int>(prefix[1]),
                                                   static_cast<int>(prefix[1] - prefix[1] / 16));
                if (n > 0) {
                    prefix[0] = static_cast<uint32_t>(n);
                    body = compressBuffer.get();
                    compressed = true;
                    compressBackoff = 0;
                } else {
                    compressBackoff = std::min(kMaxCompressSkip, compressBackoff ? compressBackoff * 2 : 1);
                    compressSkip = compressBackoff;
                }
            }
        }
    }
    parts[0] = {prefix, kPrefixSize};
    parts[1] = {const_cast<uint8_t*>(body), prefix[0] ? prefix[0] : prefix[1]};
    return true;
}

bool Transport::sendMsg(Message& msg, bool more)
{
    return sendMsgs(&msg, 1, more) == 1;
}

size_t Transport::sendMsgs(Message* msgs, size_t count, bool more)
{
    if (hasUnfinishedFrame() && !finishFrame())
        return 0;
    size_t done = 0;
    uint32_t prefixes[kMaxGatherFrames][2];
    iovec parts[2 * kMaxGatherFrames];
    while (done < count) {
        size_t n = 0;
        bool compressorUsed = false;
        while (done + n < count && n < kMaxGatherFrames) {
            const Message& m = msgs[done + n];
            // One compressed body per write: they share the compressor's buffer.
            if (compressorUsed && wantsCompression(uint32_t(std::min<uint64_t>(
                                      uint64_t(kHeaderSize) + m.payloadLength(), UINT32_MAX))))
                break;
            bool compressed = false;
            if (!buildFrame(m, prefixes[n], parts + 2 * n, !compressorUsed, compressed)) {
                if (n == 0)
                    return done;
                break;  // what is framed goes first; the next round refuses this one
            }
            compressorUsed = compressorUsed || compressed;
            ++n;
        }
        size_t sent = 0;
        const ssize_t r = sendAllv(parts, int(2 * n), more || done + n < count, sent);
        if (r <= 0) {
            logTransferEnd(static_cast<int>(r), errno, sent < kPrefixSize ? Direction::TxPrefix : Direction::TxBody);
            return done;
        }
        for (size_t i = 0; i < n; ++i)
            msgs[done + i].reset();
        done += n;
    }
    return done;
}

size_t Transport::buildUnfinished(Message* msgs, size_t count)
{
    static_assert(sizeof(unfinished.prefixes) / sizeof(unfinished.prefixes[0]) == kMaxGatherFrames);
    Unfinished& u = unfinished;
    size_t n = 0;
    bool compressorUsed = false;
    while (n < count && n < kMaxGatherFrames) {
        const uint64_t total = uint64_t(kHeaderSize) + msgs[n].payloadLength();
        // A message too big to send is left to the transmit thread, which refuses it.
        if (total > kMaxMessageSize || (compressorUsed && wantsCompression(uint32_t(total))))
            break;
        bool compressed = false;
        buildFrame(msgs[n], u.prefixes[n], u.parts + 2 * n, !compressorUsed, compressed);
        compressorUsed = compressorUsed || compressed;
        ++n;
    }
    return n;
}

// Frames that went whole are done; the first one cut short and all after it are kept with
// what is left of them. The messages of frames sent whole are released from msgs.
bool Transport::keepUnsent(Message* msgs, size_t n, size_t sent)
{
    Unfinished& u = unfinished;
    size_t left = sent;
    int part = 0;
    while (part < int(2 * n) && left >= u.parts[part].iov_len) {
        left -= u.parts[part].iov_len;
        ++part;
    }
    const size_t whole = size_t(part) / 2;
    for (size_t i = 0; i < whole; ++i)
        msgs[i].reset();
    if (whole == n) {
        u.count = 0;
        return false;
    }
    u.parts[part].iov_base = static_cast<uint8_t*>(u.parts[part].iov_base) + left;
    u.parts[part].iov_len -= left;
    u.first = part;
    u.count = int(2 * n) - part;
    return true;
}

size_t Transport::trySendMsgs(Message* msgs, size_t count, bool& failed)
{
    failed = false;
    if (secure || hasUnfinishedFrame())
        return 0;
    Unfinished& u = unfinished;
    size_t n;
    size_t whole = 0;  // the bytes of a lone plain frame framed here, else 0
    const uint64_t size = count == 1 && msgs[0] ? uint64_t(kHeaderSize) + msgs[0].payloadLength() : 0;
    if (size && size <= kMaxMessageSize && size <= static_cast<uint32_t>(compressionLimit)) {
        // One frame below the compression limit, the way a request goes out on its own:
        // framed here, without the gathering's rounds.
        u.prefixes[0][0] = 0;
        u.prefixes[0][1] = static_cast<uint32_t>(size);
        u.parts[0] = {u.prefixes[0], kPrefixSize};
        u.parts[1] = {msgs[0].data(), static_cast<size_t>(size)};
        n = 1;
        whole = kPrefixSize + static_cast<size_t>(size);
    } else if ((n = buildUnfinished(msgs, count)) == 0) {
        return 0;
    }
    ssize_t sent;
    do {
        errno = 0;
        sent = sendvNoWait(u.parts, int(2 * n));
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;  // whoever sends them builds the frames again
    if (sent <= 0) {
        failed = true;  // the transmit thread meets the same end and reports it
        return 0;
    }
    if (whole && size_t(sent) == whole) {
        msgs[0].reset();
        return 1;
    }
    if (!keepUnsent(msgs, n, size_t(sent)))
        return n;
    u.msgs.clear();
    for (size_t i = 0; i < n; ++i)
        if (msgs[i])
            u.msgs.push_back(std::move(msgs[i]));
    return n;
}

size_t Transport::parkMsgs(Message* msgs, size_t count, const msghdr*& header)
{
    if (secure || hasUnfinishedFrame() || parkableSocket() < 0)
        return 0;
    Unfinished& u = unfinished;
    const size_t n = buildUnfinished(msgs, count);
    if (n == 0)
        return 0;
    // The messages (and the compressor's buffer) stay as they are until the send ends.
    u.msgs.clear();
    for (size_t i = 0; i < n; ++i)
        u.msgs.push_back(std::move(msgs[i]));
    u.first = 0;
    u.count = int(2 * n);
    u.parked = int(n);
    u.header = {};
    u.header.msg_iov = u.parts;
    u.header.msg_iovlen = size_t(2 * n);
    header = &u.header;
    return n;
}

bool Transport::endParkedMsgs(long result)
{
    Unfinished& u = unfinished;
    const size_t n = size_t(u.parked);
    u.parked = 0;
    // A failed send took nothing: all of it is left for the transmit thread, which meets
    // the same end and reports it, as after a failed write of its own.
    if (!keepUnsent(u.msgs.data(), n, result > 0 ? size_t(result) : 0)) {
        u.msgs.clear();
        return false;
    }
    return true;
}

bool Transport::finishFrame()
{
    Unfinished& u = unfinished;
    size_t sent = 0;
    const ssize_t r = u.count > 0 ? sendAllv(u.parts + u.first, u.count, false, sent) : 1;
    u.count = 0;
    u.msgs.clear();
    if (r <= 0) {
        logTransferEnd(static_cast<int>(r), errno, Direction::TxBody);
        return false;
    }
    return true;
}

int Transport::recvBodyAndAhead(uint8_t* body, size_t length)
{
    if (secure)
        return recvAll(body, length);
    // The frames behind a large body often come with its last piece: read in the same
    // call they wait whole in the buffer, and a run of replies is passed on (and written
    // to the kernel) together instead of one read and one write each. A body still on its
    // way is waited for whole, in one more call.
    readStart = readEnd = 0;
    ssize_t n;
    do {
        const iovec parts[2] = {{body, length}, {readBuffer.get(), kReadBufferSize}};
        errno = 0;
        n = recvSomev(parts, 2);
    } while (n < 0 && errno == EAGAIN && !link->rxStop.load(std::memory_order_relaxed));
    if (n < 0 && link->rxStop.load(std::memory_order_relaxed))
        return 0;
    if (n <= 0)
        return int(n);
    if (size_t(n) >= length) {
        readEnd = size_t(n) - length;
        return 1;
    }
    return recvAll(body + n, length - size_t(n));
}

bool Transport::hasBufferedFrame() const
{
    const size_t buffered = readEnd - readStart;
    if (!readBuffer || buffered < kPrefixSize)
        return false;
    FramePrefix prefix;
    std::memcpy(&prefix, readBuffer.get() + readStart, kPrefixSize);
    const uint64_t body = prefix.compressedSize ? prefix.compressedSize : prefix.uncompressedSize;
    return buffered - kPrefixSize >= body;
}

Message Transport::readMsg()
{
    Message owned;
    const MessageView frame = readFrame(owned);
    if (!frame || owned)
        return owned;
    // Lent from the read-ahead buffer: this caller keeps a copy of its own.
    Message msg = Message::copyOf(frame.data(), frame.size());
    if (!msg)
        logTransferEnd(-1, ENOMEM, Direction::RxBody);
    return msg;
}

MessageView Transport::readFrame(Message& owned, LentViewsEnd lentViewsEnd, void* context)
{
    owned.reset();
    for (;;) {
        // Views lent earlier point into the buffer: their holder lets go of them before
        // anything in it moves (a frame not whole in it is the only reason to read).
        if (lentViewsEnd && !hasBufferedFrame())
            lentViewsEnd(context);
        // Whatever has arrived is read at once: a burst of small frames costs one call; a
        // body larger than the buffer goes on straight into its block.
        int n = readBuffer && readEnd - readStart >= kPrefixSize ? 1 : fillReadBuffer(kPrefixSize, kReadBufferSize);
        if (n <= 0) {
            logTransferEnd(n, errno, Direction::RxPrefix);
            return {};
        }
        FramePrefix prefix;
        std::memcpy(&prefix, readBuffer.get() + readStart, kPrefixSize);

        if (prefix.compressedSize == 0 && prefix.uncompressedSize == 0) {
            readStart += kPrefixSize;
            // An empty frame reads as the end of the stream.
            logTransferEnd(0, 0, Direction::RxBody);
            return {};
        }
        if (prefix.compressedSize > kMaxMessageSize || prefix.uncompressedSize > kMaxMessageSize
            || prefix.uncompressedSize < kHeaderSize) {
            readStart += kPrefixSize;
            wxLogError("Data stream corruption, compressedSize=%u, uncompressedSize=%u", prefix.compressedSize,
                       prefix.uncompressedSize);
            return {};
        }
        const size_t bodySize = prefix.compressedSize ? prefix.compressedSize : prefix.uncompressedSize;
        MessageView frame;
        if (prefix.compressedSize == 0 && kPrefixSize + bodySize <= kReadBufferSize) {
            // A plain frame the buffer holds is lent where it lies: no block, no copy. What
            // is missing of it comes in with whatever follows (one read for the lot).
            if (readEnd - readStart < kPrefixSize + bodySize
                && (n = fillReadBuffer(kPrefixSize + bodySize, kReadBufferSize)) <= 0) {
                logTransferEnd(n, errno, Direction::RxBody);
                return {};
            }
            frame = MessageView(readBuffer.get() + readStart + kPrefixSize, prefix.uncompressedSize);
            readStart += kPrefixSize + bodySize;
        } else {
            readStart += kPrefixSize;
            owned = Message::createUninitialized(prefix.uncompressedSize);
            if (!owned) {
                logTransferEnd(-1, ENOMEM, Direction::RxBody);
                return {};
            }
            const size_t buffered = std::min(bodySize, readEnd - readStart);
            const uint8_t* source = nullptr;  // where the compressed body lies, whole
            if (prefix.compressedSize == 0) {
                std::memcpy(owned.data(), readBuffer.get() + readStart, buffered);
                readStart += buffered;
                if (buffered < bodySize && (n = recvBodyAndAhead(owned.data() + buffered, bodySize - buffered)) <= 0) {
                    logTransferEnd(n, errno, Direction::RxBody);
                    owned.reset();
                    return {};
                }
            } else if (buffered == bodySize) {
                source = readBuffer.get() + readStart;
                readStart += buffered;
            } else {
                if (!ensureScratch(bodySize)) {
                    logTransferEnd(-1, ENOMEM, Direction::RxBody);
                    owned.reset();
                    return {};
                }
                std::memcpy(scratch.get(), readBuffer.get() + readStart, buffered);
                readStart += buffered;
                if ((n = recvAll(scratch.get() + buffered, bodySize - buffered)) <= 0) {
                    logTransferEnd(n, errno, Direction::RxBody);
                    owned.reset();
                    return {};
                }
                source = scratch.get();
            }
            if (source) {
                const int result = LZ4_decompress_safe(reinterpret_cast<const char*>(source),
                                                       reinterpret_cast<char*>(owned.data()),
                                                       static_cast<int>(prefix.compressedSize),
                                                       static_cast<int>(prefix.uncompressedSize));
                if (scratchSize > kScratchKeep) {
                    scratch.reset();
                    scratchSize = 0;
                }
                // A short result would leave the tail of the block unwritten.
                if (result != static_cast<int>(prefix.uncompressedSize)) {
                    wxLogError("Message decompression error (%d:%d:%d)", static_cast<int>(prefix.uncompressedSize),
                               static_cast<int>(prefix.compressedSize), result);
                    owned.reset();
                    return {};
                }
            }
            frame = MessageView(owned);
        }
        if (uint64_t(kHeaderSize) + frame.payloadLength() != prefix.uncompressedSize) {
            wxLogError("Data stream corruption, compressedSize=%u, uncompressedSize=%u (header gives %u payload bytes)",
                       prefix.compressedSize, prefix.uncompressedSize, frame.payloadLength());
            owned.reset();
            return {};
        }
        const uint32_t fixed = fixedPayloadLength(frame.type());
        if (frame.payloadLength() < fixed) {
            // One malformed message is dropped; the stream itself is still in step.
            wxLogError("Connection %d dropped message type %u: %u payload bytes, at least %u expected",
                       static_cast<int>(link->connectionId), static_cast<unsigned>(frame.type()),
                       frame.payloadLength(), fixed);
            owned.reset();
            continue;
        }
        return frame;
    }
}
