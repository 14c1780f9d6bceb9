#include "serverlink/Transport.h"

#include <lz4.h>

#include <cerrno>
#include <cstring>

#include <wx/log.h>

#include "core/Application.h"
#include "serverlink/MessageCatalogue.h"

namespace {
constexpr size_t kPrefixSize = 8;
constexpr size_t kReadBufferSize = 64 * 1024;
// A body this much larger than the read-ahead buffer keeps its scratch block only
// while it is in use.
constexpr size_t kScratchKeep = 1024 * 1024;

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
    if (readStart > 0) {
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

bool Transport::sendMsg(Message& msg, bool more)
{
    const uint64_t total = uint64_t(kHeaderSize) + msg.payloadLength();
    if (total > kMaxMessageSize) {
        link->error = true;
        wxLogError("Msg too big (%llu bytes) to send!", static_cast<unsigned long long>(total));
        return false;
    }
    FramePrefix prefix {0, static_cast<uint32_t>(total)};
    const uint8_t* body = msg.data();
    if (prefix.uncompressedSize > static_cast<uint32_t>(compressionLimit)) {
        if (compressBufferSize < prefix.uncompressedSize) {
            compressBuffer.reset(new (std::nothrow) uint8_t[prefix.uncompressedSize]);
            compressBufferSize = compressBuffer ? prefix.uncompressedSize : 0;
        }
        if (compressBuffer) {
            const int n = LZ4_compress_default(reinterpret_cast<const char*>(msg.data()),
                                               reinterpret_cast<char*>(compressBuffer.get()),
                                               static_cast<int>(prefix.uncompressedSize),
                                               static_cast<int>(prefix.uncompressedSize));
            if (n > 0) {
                prefix.compressedSize = static_cast<uint32_t>(n);
                body = compressBuffer.get();
            }
        }
    }
    iovec parts[2] = {
        {&prefix, kPrefixSize},
        {const_cast<uint8_t*>(body), prefix.compressedSize ? prefix.compressedSize : prefix.uncompressedSize},
    };
    size_t sent = 0;
    const ssize_t n = sendAllv(parts, 2, more, sent);
    if (n <= 0) {
        logTransferEnd(static_cast<int>(n), errno, sent < kPrefixSize ? Direction::TxPrefix : Direction::TxBody);
        return false;
    }
    msg.reset();
    return true;
}

Message Transport::readMsg()
{
    for (;;) {
        // Only the prefix is asked for; the body then goes straight into its block. Reading
        // ahead saves calls on small frames but drains the socket, so the reader sleeps and
        // has to be woken for every frame, which costs the sending side more (measured).
        int n = fillReadBuffer(kPrefixSize, kPrefixSize);
        if (n <= 0) {
            logTransferEnd(n, errno, Direction::RxPrefix);
            return Message();
        }
        FramePrefix prefix;
        std::memcpy(&prefix, readBuffer.get() + readStart, kPrefixSize);
        readStart += kPrefixSize;

        if (prefix.compressedSize == 0 && prefix.uncompressedSize == 0) {
            // An empty frame reads as the end of the stream.
            logTransferEnd(0, 0, Direction::RxBody);
            return Message();
        }
        if (prefix.compressedSize > kMaxMessageSize || prefix.uncompressedSize > kMaxMessageSize
            || prefix.uncompressedSize < kHeaderSize) {
            wxLogError("Data stream corruption, compressedSize=%u, uncompressedSize=%u", prefix.compressedSize,
                       prefix.uncompressedSize);
            return Message();
        }

        Message msg = Message::createUninitialized(prefix.uncompressedSize);
        if (!msg) {
            logTransferEnd(-1, ENOMEM, Direction::RxBody);
            return Message();
        }
        const size_t bodySize = prefix.compressedSize ? prefix.compressedSize : prefix.uncompressedSize;
        const size_t buffered = std::min(bodySize, readEnd - readStart);
        const uint8_t* source = nullptr;  // where the compressed body lies, whole
        if (prefix.compressedSize == 0) {
            std::memcpy(msg.data(), readBuffer.get() + readStart, buffered);
            readStart += buffered;
            if (buffered < bodySize && (n = recvAll(msg.data() + buffered, bodySize - buffered)) <= 0) {
                logTransferEnd(n, errno, Direction::RxBody);
                return Message();
            }
        } else if (buffered == bodySize) {
            source = readBuffer.get() + readStart;
            readStart += buffered;
        } else {
            if (!ensureScratch(bodySize)) {
                logTransferEnd(-1, ENOMEM, Direction::RxBody);
                return Message();
            }
            std::memcpy(scratch.get(), readBuffer.get() + readStart, buffered);
            readStart += buffered;
            if ((n = recvAll(scratch.get() + buffered, bodySize - buffered)) <= 0) {
                logTransferEnd(n, errno, Direction::RxBody);
                return Message();
            }
            source = scratch.get();
        }
        if (source) {
            const int result = LZ4_decompress_safe(reinterpret_cast<const char*>(source),
                                                   reinterpret_cast<char*>(msg.data()),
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
                return Message();
            }
        }
        if (uint64_t(kHeaderSize) + msg.payloadLength() != prefix.uncompressedSize) {
            wxLogError("Data stream corruption, compressedSize=%u, uncompressedSize=%u (header gives %u payload bytes)",
                       prefix.compressedSize, prefix.uncompressedSize, msg.payloadLength());
            return Message();
        }
        const uint32_t fixed = fixedPayloadLength(msg.type());
        if (msg.payloadLength() < fixed) {
            // One malformed message is dropped; the stream itself is still in step.
            wxLogError("Connection %d dropped message type %u: %u payload bytes, at least %u expected",
                       static_cast<int>(link->connectionId), static_cast<unsigned>(msg.type()), msg.payloadLength(),
                       fixed);
            continue;
        }
        return msg;
    }
}
