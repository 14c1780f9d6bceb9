#pragma once
// The byte stream to one server and the framing every message travels in: an 8-byte
// prefix of two little-endian u32 sizes (compressed, uncompressed; compressed 0 = raw)
// and the body, one LZ4 block when the message is above the compression limit.
//
// One thread sends (sendMsg) and one thread receives (readMsg) at the same time; the
// framing takes no lock.

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <wx/object.h>
#include <wx/string.h>

#include "serverlink/Message.h"

class Application;
class Connection;

// What the framing reads and sets of the connection that owns the transport. A transport
// without a connection uses its own copy.
struct TransportLink {
    uint16_t connectionId = 0;
    std::atomic<bool> rxStop {false};
    std::atomic<bool> rxEnded {false};
    std::atomic<bool> txEnded {false};
    std::atomic<bool> error {false};
};

class Transport : public wxObject {
public:
    Transport(Application* application, const wxString& host, int port, bool secure);
    ~Transport() override;

    virtual wxString getName() const = 0;
    // True while the stream still has to be opened with connect.
    virtual bool isClosed() = 0;
    // Opens the stream; empty on success, else the error text.
    virtual wxString connect() = 0;
    // Wakes both directions and refuses further transfers. The descriptor itself stays
    // open until freeSSL or destruction, when no thread can be using it any more.
    virtual int close() = 0;
    virtual wxString getPeerCertificateInfo() = 0;
    virtual void freeSSL() = 0;
    virtual int getLastError() = 0;
    // Socket conventions: count, 0 when the peer closed, negative on error.
    virtual int recv(void* buffer, size_t length) = 0;   // the whole length unless it ends
    virtual int recvSSL(void* buffer, size_t length) = 0;
    virtual int send(const void* buffer, size_t length, bool more) = 0;
    virtual int sendSSL(const void* buffer, size_t length) = 0;
    virtual int getPeerName(sockaddr* address, socklen_t* addressLength) = 0;
    // Whatever is available, at least one byte (blocks for that one).
    virtual int recvSome(void* buffer, size_t length) { return recv(buffer, length); }
    // The same into several buffers in order, where the stream can; default: the first
    // buffer alone.
    virtual ssize_t recvSomev(const iovec* parts, int count)
    {
        return count > 0 ? recvSome(parts[0].iov_base, parts[0].iov_len) : 0;
    }
    // Several buffers in one write where the stream can; default: one send each.
    virtual ssize_t sendv(const iovec* parts, int count, bool more);
    // The same, never waiting: what the stream takes at once (-1 with EAGAIN when nothing).
    // Default: not supported, nothing is sent.
    virtual ssize_t sendvNoWait(const iovec* parts, int count);
    // The same for a secure stream: bytes written from the front of parts; default: the
    // first buffer alone.
    virtual ssize_t sendSSLv(const iovec* parts, int count);

    // Transmit side (one thread at a time): one message as one frame. True: written and
    // the message released (msg is empty). False: the stream takes no more; msg is still
    // the caller's.
    bool sendMsg(Message& msg, bool more);
    // Several messages as consecutive frames, gathered into as few writes as the stream
    // allows. Returns how many (from the front) were written and released; fewer than
    // count: the stream takes no more, the rest are still the caller's.
    size_t sendMsgs(Message* msgs, size_t count, bool more);
    // Frames written without waiting, for a caller that found the transmit side idle:
    // as many as one gathered write holds, each whole or (one write cut short) the rest
    // kept in the transport, to be finished (finishFrame) before anything else is sent.
    // Returns how many messages from the front were taken (and released, or kept for the
    // rest); the others are still the caller's. failed: the stream takes no more.
    size_t trySendMsgs(Message* msgs, size_t count, bool& failed);
    bool hasUnfinishedFrame() const { return unfinished.count > 0; }
    // The same frames for a send that a waiting thread makes (TxParker): kept in the
    // transport with their messages (taken from msgs) until endParkedMsgs. Returns how
    // many messages from the front they hold (0: none, the caller sends them otherwise);
    // header then describes all their bytes, for parkableSocket().
    size_t parkMsgs(Message* msgs, size_t count, const msghdr*& header);
    // The parked send ended having written result bytes (none when negative). True when
    // some are left: finished by finishFrame before anything else, as after a cut write.
    bool endParkedMsgs(long result);
    // The socket a parked send writes to: -1 when this stream cannot take one.
    virtual int parkableSocket() const { return -1; }
    bool finishFrame();

    // Receive thread: the next message, or null when the stream ended or failed. Reads
    // ahead: several frames come in with one call, and the rest wait in the buffer.
    Message readMsg();
    // Called once before the stream is read, or the read-ahead buffer's contents moved,
    // while views lent by readFrame may still be held: the holder lets go of them there.
    using LentViewsEnd = void (*)(void* context);
    // Receive thread: the next message, in place where it can be. A plain frame that fits
    // the read-ahead buffer is lent as a view of it (owned stays empty); anything else
    // (compressed, or larger than the buffer) arrives in owned, which the view shows. An
    // empty view: the stream ended or failed. A lent view stays valid until the transport
    // next reads the stream or moves what it buffered: never while hasBufferedFrame() was
    // true before the call; lentViewsEnd (when given) is called just before.
    MessageView readFrame(Message& owned, LentViewsEnd lentViewsEnd = nullptr, void* context = nullptr);
    // Receive thread: whether a whole frame is waiting in the read-ahead buffer (the next
    // readMsg returns without reading the stream).
    bool hasBufferedFrame() const;

    // Complete-transfer loops: the last result (positive when done, 0 peer closed or
    // stopped, negative on error).
    int sendAll(const void* buffer, size_t length, bool more);
    int recvAll(void* buffer, size_t length);

    // Frees the compressor's and reader's buffers (at close).
    void releaseBuffers();

    void setConnection(Connection* owner, TransportLink* ownerLink);
    Connection* getConnection() const { return connection; }
    TransportLink& getLink() { return *link; }

    const wxString& getHost() const { return host; }
    int getPort() const { return port; }
    bool isSecure() const { return secure; }
    const std::array<uint8_t, 16>& getTransportId() const { return transportId; }
    int32_t getCompressionLimit() const { return compressionLimit; }
    void setCompressionLimit(int32_t limit) { compressionLimit = limit; }

protected:
    int32_t compressionLimit = 384;
    wxString host;
    int port = 0;
    bool secure = false;
    Connection* connection = nullptr;
    Application* application = nullptr;
    std::array<uint8_t, 16> transportId {};

private:
    enum class Direction { TxPrefix, TxBody, RxPrefix, RxBody };
    void logTransferEnd(int result, int err, Direction direction);
    ssize_t sendAllv(iovec* parts, int count, bool more, size_t& sent);
    // Frames msg: the prefix and two parts (prefix, body). The body is the LZ4 form (in
    // the compressor's buffer) when mayCompress, the message is above the limit and the
    // form is smaller. False when the message is too big to send at all.
    bool buildFrame(const Message& msg, uint32_t* prefix, iovec* parts, bool mayCompress, bool& compressed);
    bool wantsCompression(uint32_t frameSize) const;
    // Reads until the buffer holds at least want bytes, asking for no more than ahead in
    // all; the last read's result.
    int fillReadBuffer(size_t want, size_t ahead);
    // Reads the rest of a body into its block, with the read-ahead buffer (empty here)
    // taking what follows in the same call; the last read's result, like recvAll.
    int recvBodyAndAhead(uint8_t* body, size_t length);
    bool ensureScratch(size_t size);

    TransportLink ownLink;
    TransportLink* link = &ownLink;

    std::unique_ptr<uint8_t[]> compressBuffer;
    uint32_t compressBufferSize = 0;
    // Data that did not compress tend to be followed by more of their kind (a stream of
    // already compressed or random bytes): after a miss the next attempts are skipped,
    // more of them after each further miss; one success starts over.
    uint32_t compressSkip = 0;      // attempts still to skip
    uint32_t compressBackoff = 0;   // how many the next miss skips

    // Frames trySendMsgs could only partly write: their messages and what is left.
    struct Unfinished {
        std::vector<Message> msgs;
        uint32_t prefixes[32][2] = {};
        iovec parts[64] = {};
        int first = 0;
        int count = 0;
        int parked = 0;  // frames of a parked send
        msghdr header {};
    } unfinished;
    size_t buildUnfinished(Message* msgs, size_t count);
    bool keepUnsent(Message* msgs, size_t n, size_t sent);

    // Holds the prefix (and whatever a transport returns beyond what was asked).
    std::unique_ptr<uint8_t[]> readBuffer;
    size_t readStart = 0, readEnd = 0;
    // A compressed body that did not fit the read-ahead buffer.
    std::unique_ptr<uint8_t[]> scratch;
    size_t scratchSize = 0;
};
