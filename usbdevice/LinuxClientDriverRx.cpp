// The request path: one receive thread per device socket turns the kernel's CMD_SUBMIT and
// CMD_UNLINK into server messages.
#include <sys/socket.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <wx/log.h>

#include "core/ThreadName.h"
#include "usbdevice/LinuxClientDriver.h"
#include "usbdevice/RingChooser.h"
#include "serverlink/RingWaiter.h"

using namespace usbip;

namespace {

// Payload sizes of the request messages before their data.
constexpr uint32_t kCtrlFixed = 16;
constexpr uint32_t kBulkFixed = 13;
constexpr uint32_t kIsoFixed = 17;
constexpr uint32_t kIsoEntry = 12;
// The kernel never sends more packets than this in one request.
constexpr int32_t kMaxIsoPackets = 1024;

enum class RecvResult { Ok, Closed, Failed, Partial };

// Reads a device socket with a read-ahead buffer: several queued requests (with their data)
// come in with one system call; bulk data that are not there yet go straight from the
// socket to their message. With a ring the reads go through it, together with whatever
// send the hook parked there: always, or (adaptive) while requests come in runs, the
// others being plain reads after a plain send (RingChooser).
//
// In a run of large bulk out requests the read is laid out for more of the same: the
// header of each, then the data area of a message made ready for it, and the read-ahead
// buffer for the rest. A request that matches takes its message with the data in place
// (the data then cross memory once, socket to message, as the relay's do); one that does
// not is copied out of those areas like any other bytes of the stream.
class SocketReader {
public:
    SocketReader(int fd, RingWaiter* ring, ClientDriverStats* stats = nullptr)
        : fd_(fd), ring_(ring), adaptive_(ring && RingWaiter::adaptive()),
          pollFirst_(ring && RingWaiter::pollFirst()), stats_(stats)
    {
        setPlain(0);
    }

    // Out data from this size on are worth a message made ready before they come.
    static constexpr uint32_t kReadyMin = 4096;

    // Called before every read of the socket (which may wait for the kernel); ring: the
    // reads go through the ring (a send parked there goes with the first), else null.
    void setBeforeRead(void (*hook)(void*, RingWaiter* ring), void* context)
    {
        beforeRead_ = hook;
        beforeReadContext_ = context;
    }

    // Where dst lies in the stream of requests: a read laid out for a run of requests
    // must start where one does.
    enum class Bound { None, StartsRequest, EndsRequest };

    RecvResult read(void* dst, size_t len, int& err, Bound bound = Bound::None)
    {
        auto* out = static_cast<uint8_t*>(dst);
        err = 0;
        if (bound == Bound::StartsRequest)
            chooser_.requestTaken();
        // Most often the bytes are at hand in the plain read-ahead buffer (a header read
        // with the ones before it): taken without walking the layout.
        if (segCount_ == 1 && fillSeg_ == 0 && fillPos_ - readPos_ >= len) {
            std::memcpy(out, segs_[0].base + readPos_, len);
            readPos_ += len;
            return RecvResult::Ok;
        }
        size_t got = copyOut(out, len);
        while (got < len) {
            // Everything read so far is taken: the next read may be laid out afresh.
            waitHook();
            RecvResult r;
            if (len - got >= kDirect || bound == Bound::EndsRequest) {
                r = readDirect(out + got, len - got, err, bound == Bound::EndsRequest);
                if (r == RecvResult::Ok)
                    return r;
            } else {
                layOut(bound == Bound::StartsRequest && got == 0);
                r = fill(err);
                if (r == RecvResult::Ok) {
                    got += copyOut(out + got, len - got);
                    continue;
                }
            }
            return (r == RecvResult::Closed || r == RecvResult::Failed) && got ? RecvResult::Partial : r;
        }
        return RecvResult::Ok;
    }

    // The next reads expect bulk out requests like this one: a message of total bytes
    // with len bytes of data from offset on (the request's header being kRecordSize).
    void expectOut(uint32_t total, uint32_t offset, uint32_t len)
    {
        expectTotal_ = total;
        expectOffset_ = offset;
        expectLen_ = len;
    }

    // When the stream's next len bytes are the data area of a message made ready with
    // that shape: waits for the rest of them if need be and hands the message over (its
    // header and fixed part unwritten). Ok with msg empty when they are not.
    RecvResult takeReady(uint32_t total, uint32_t offset, uint32_t len, Message& msg, int& err)
    {
        err = 0;
        if (readPos_ != 0 || readSeg_ >= segCount_)
            return RecvResult::Ok;
        const int slot = segs_[readSeg_].slot;
        if (slot < 0 || slots_[slot].total != total || slots_[slot].offset != offset || segs_[readSeg_].size != len)
            return RecvResult::Ok;
        const bool none = fillSeg_ == readSeg_ && fillPos_ == 0;
        while (fillSeg_ == readSeg_) {
            waitHook();
            RecvResult r = fill(err);
            if (r != RecvResult::Ok)
                return none && fillPos_ == 0 && fillSeg_ == readSeg_ ? r : RecvResult::Partial;
        }
        msg = std::move(slots_[slot].msg);
        ++readSeg_;
        readPos_ = 0;
        return RecvResult::Ok;
    }

private:
    struct Segment {
        uint8_t* base;
        size_t size;
        int slot;  // the message whose data area this is, or -1
    };
    struct Slot {
        uint8_t header[kRecordSize];
        Message msg;
        uint32_t total = 0;
        uint32_t offset = 0;
    };

    // Before every read: its way (ring or plain), then the hook with it.
    void waitHook()
    {
        if (adaptive_) {
            // A send still parked holds the transmit side until the ring sees it end: the
            // read that follows must be the ring's.
            const bool ring = chooser_.nextThroughRing() || ring_->sendParked();
            if (ring != (now_ != nullptr) && stats_)
                (ring ? stats_->ringReadSwitches : stats_->plainReadSwitches).fetch_add(1, std::memory_order_relaxed);
            now_ = ring ? ring_ : nullptr;
        } else {
            now_ = ring_;
        }
        if (beforeRead_)
            beforeRead_(beforeReadContext_, now_);
    }

    static int64_t nowNs()
    {
        timespec t;
        ::clock_gettime(CLOCK_MONOTONIC, &t);
        return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
    }

    // One read of the socket into parts, the plain call or the ring's as waitHook chose;
    // timed for the choice of the next one.
    ssize_t recvOnce(iovec* parts, int count)
    {
        const int64_t start = adaptive_ ? nowNs() : 0;
        const bool pollFirst = pollFirst_ && chooser_.socketWasEmptied();
        ssize_t r;
        if (count == 1) {
            r = now_ ? now_->recv(fd_, parts[0].iov_base, parts[0].iov_len, 0, pollFirst)
                     : ::recv(fd_, parts[0].iov_base, parts[0].iov_len, 0);
        } else if (now_) {
            r = now_->recvv(fd_, parts, count, pollFirst);
        } else {
            msghdr header {};
            header.msg_iov = parts;
            header.msg_iovlen = size_t(count);
            r = ::recvmsg(fd_, &header, 0);
        }
        if (ring_) {
            size_t room = 0;
            for (int i = 0; i < count; ++i)
                room += parts[i].iov_len;
            chooser_.readEnded(adaptive_ ? nowNs() - start : 0, r > 0 && size_t(r) < room);
        }
        return r;
    }

    size_t filledIn(int seg) const
    {
        return seg < fillSeg_ ? segs_[seg].size : seg == fillSeg_ ? fillPos_ : 0;
    }

    // Copies what was read and not yet taken, up to len bytes.
    size_t copyOut(uint8_t* out, size_t len)
    {
        size_t got = 0;
        while (got < len && readSeg_ < segCount_) {
            const size_t avail = filledIn(readSeg_) - readPos_;
            if (avail == 0)
                break;  // nothing read here yet
            const size_t take = std::min(avail, len - got);
            std::memcpy(out + got, segs_[readSeg_].base + readPos_, take);
            got += take;
            readPos_ += take;
            if (readPos_ == segs_[readSeg_].size) {
                ++readSeg_;
                readPos_ = 0;
            } else if (take == avail) {
                break;
            }
        }
        return got;
    }

    void advanceFill(size_t n)
    {
        while (n && fillSeg_ < segCount_) {
            const size_t take = std::min(n, segs_[fillSeg_].size - fillPos_);
            fillPos_ += take;
            n -= take;
            if (fillPos_ == segs_[fillSeg_].size) {
                ++fillSeg_;
                fillPos_ = 0;
            }
        }
    }

    // The read-ahead buffer alone, its first `filled` bytes read already.
    void setPlain(size_t filled)
    {
        segs_[0] = {buf_.get(), kBufferSize, -1};
        segCount_ = 1;
        readSeg_ = 0;
        readPos_ = 0;
        fillSeg_ = 0;
        fillPos_ = 0;
        advanceFill(filled);
    }

    // Everything read is taken: the next read's layout, with messages made ready for a
    // run of requests like the last large bulk out one (as many as kReadyBudget holds)
    // when the read starts with a request.
    void layOut(bool requestStart)
    {
        setPlain(0);
        if (expectLen_ == 0 || !requestStart)
            return;
        const size_t count = std::min<size_t>(kSlots, kReadyBudget / expectLen_);
        segCount_ = 0;
        for (size_t i = 0; i < count; ++i) {
            Slot& s = slots_[i];
            if (!s.msg || s.total != expectTotal_) {
                s.msg = Message::createUninitialized(expectTotal_);
                s.total = s.msg ? expectTotal_ : 0;
                if (!s.msg)
                    break;
            }
            s.offset = expectOffset_;
            segs_[segCount_++] = {s.header, kRecordSize, -1};
            segs_[segCount_++] = {s.msg.data() + expectOffset_, expectLen_, int(i)};
        }
        segs_[segCount_++] = {buf_.get(), kBufferSize, -1};
    }

    // One read (retried on EINTR) into what is still empty of the layout.
    RecvResult fill(int& err)
    {
        iovec parts[kMaxSegs];
        int count = 0;
        for (int seg = fillSeg_; seg < segCount_; ++seg) {
            const size_t skip = seg == fillSeg_ ? fillPos_ : 0;
            parts[count++] = {segs_[seg].base + skip, segs_[seg].size - skip};
        }
        for (;;) {
            const ssize_t r = recvOnce(parts, count);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0) {
                err = r < 0 ? errno : 0;
                return r == 0 ? RecvResult::Closed : RecvResult::Failed;
            }
            advanceFill(size_t(r));
            return RecvResult::Ok;
        }
    }

    // Bulk data straight into its place, and what the kernel queued behind it (the next
    // requests, often with their own data) laid out as layOut does in the same call: a
    // run of large out transfers costs a read per run, not two per request.
    RecvResult readDirect(uint8_t* out, size_t len, int& err, bool requestEnds)
    {
        size_t got = 0;
        layOut(requestEnds);
        while (got < len) {
            iovec parts[1 + kMaxSegs];
            parts[0] = {out + got, len - got};
            int count = 1;
            for (int seg = fillSeg_; seg < segCount_; ++seg)
                parts[count++] = {segs_[seg].base, segs_[seg].size};
            ssize_t r = recvOnce(parts, count);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0) {
                err = r < 0 ? errno : 0;
                if (got)
                    return RecvResult::Partial;
                return r == 0 ? RecvResult::Closed : RecvResult::Failed;
            }
            const size_t n = size_t(r);
            if (n > len - got) {
                advanceFill(n - (len - got));
                got = len;
            } else {
                got += n;
            }
        }
        return RecvResult::Ok;
    }

    static constexpr size_t kDirect = 1024;
    // Messages made ready for a run: at most this many, holding this much data in all.
    static constexpr size_t kSlots = 8;
    static constexpr size_t kReadyBudget = 256 * 1024;
    static constexpr int kMaxSegs = int(2 * kSlots + 1);
    void (*beforeRead_)(void*, RingWaiter*) = nullptr;
    void* beforeReadContext_ = nullptr;
    int fd_;
    RingWaiter* ring_;
    // The ring used only while requests come in runs; the way of the read at hand.
    bool adaptive_;
    bool pollFirst_;
    ClientDriverStats* stats_;
    RingWaiter* now_ = nullptr;
    RingChooser chooser_;
    // Large enough for a run of large out transfers: their data are then copied from here
    // instead of each costing a read (and a wait) of its own.
    static constexpr size_t kBufferSize = 256 * 1024;
    std::unique_ptr<uint8_t[]> buf_ {new uint8_t[kBufferSize]};
    Slot slots_[kSlots];
    uint32_t expectTotal_ = 0;
    uint32_t expectOffset_ = 0;
    uint32_t expectLen_ = 0;  // 0: no run expected
    // The current layout; bytes are taken at (readSeg_, readPos_) and read in at
    // (fillSeg_, fillPos_), never behind the taking point.
    Segment segs_[kMaxSegs];
    int segCount_ = 0;
    int readSeg_ = 0;
    size_t readPos_ = 0;
    int fillSeg_ = 0;
    size_t fillPos_ = 0;
};

// Receives and reports as the thread's end requires; false ends the thread.
bool reportRead(RecvResult result, int err, const char* failedText, const char* partialText)
{
    switch (result) {
    case RecvResult::Ok:
        return true;
    case RecvResult::Closed:
        if (failedText)
            wxLogError(failedText, (unsigned long)ECONNRESET, std::strerror(ECONNRESET));
        return false;
    case RecvResult::Failed:
        if (failedText)
            wxLogError(failedText, (unsigned long)err, std::strerror(err));
        return false;
    case RecvResult::Partial:
        if (partialText)
            wxLogError(partialText, (unsigned long)(err ? err : ECONNRESET), std::strerror(err ? err : ECONNRESET));
        return false;
    }
    return false;
}

bool receive(SocketReader& in, void* buf, size_t len, const char* failedText, const char* partialText,
             SocketReader::Bound bound = SocketReader::Bound::None)
{
    int err = 0;
    const RecvResult r = in.read(buf, len, err, bound);
    return reportRead(r, err, failedText, partialText);
}

uint8_t serverFlags(uint32_t transferFlags)
{
    uint8_t flags = 0;
    if (transferFlags & kUrbShortNotOk)
        flags |= 2;
    if (transferFlags & kUrbIsoAsap)
        flags |= 4;
    return flags;
}

inline void put32(uint8_t* p, uint32_t v)
{
    std::memcpy(p, &v, 4);  // the server protocol is little-endian, as is this machine
}

}  // namespace

struct LinuxClientDriver::RxBatch {
    static constexpr size_t kMax = 32;
    uint16_t connectionId = 0;
    std::vector<Message> msgs;
    // Per message: the submit it carries (answered here if the server cannot be reached).
    struct Origin {
        bool submit = false;
        Request req;
        AttachedDevice* device = nullptr;  // held by `held`
    };
    std::vector<Origin> origins;
    // The devices of the origins, each once in a row: a receive thread serves one device,
    // so this is one entry, kept from batch to batch, and a request copies no shared_ptr
    // (two locked instructions) on its way.
    std::vector<std::shared_ptr<AttachedDevice>> held;
    // Set by the submit translator while it hands its message over.
    const Request* currentReq = nullptr;
    const std::shared_ptr<AttachedDevice>* currentDevice = nullptr;
};

thread_local LinuxClientDriver::RxBatch* LinuxClientDriver::tRxBatch = nullptr;
thread_local std::atomic<uint64_t>* LinuxClientDriver::tRxForwarded = nullptr;

bool LinuxClientDriver::batchForServer(Message& msg, uint16_t connectionId)
{
    RxBatch* batch = tRxBatch;
    if (!batch)
        return false;
    if (!batch->msgs.empty() && (batch->connectionId != connectionId || batch->msgs.size() == RxBatch::kMax))
        flushRxBatch(*batch);
    batch->connectionId = connectionId;
    batch->msgs.push_back(std::move(msg));
    batch->origins.emplace_back();
    RxBatch::Origin& origin = batch->origins.back();
    if (batch->currentReq) {
        origin.submit = true;
        origin.req = *batch->currentReq;
        origin.device = batch->currentDevice->get();
        if (batch->held.empty() || batch->held.back().get() != origin.device)
            batch->held.push_back(*batch->currentDevice);
    }
    return true;
}

void LinuxClientDriver::flushRxBatch(RxBatch& batch, TxParker* parker)
{
    if (batch.msgs.empty())
        return;
    const size_t count = batch.msgs.size();
    const size_t taken = parker ? server->queueMsgsParked(batch.connectionId, batch.msgs.data(), count, *parker)
                                : server->queueMsgs(batch.connectionId, batch.msgs.data(), count);
    if (std::atomic<uint64_t>* own = tRxForwarded)
        addHeld(*own, taken);
    else
        stats_.requestsForwarded.fetch_add(taken, std::memory_order_relaxed);
    for (size_t i = taken; i < count; ++i) {
        RxBatch::Origin& origin = batch.origins[i];
        if (!origin.submit)
            continue;
        // No way to the server: say so now instead of leaving the kernel waiting.
        PendingUrb gone;
        bool had;
        {
            std::lock_guard<std::mutex> lock(origin.device->lock);
            had = origin.device->pending.take(origin.req.seqnum, gone);
        }
        if (had)
            answerLocally(*origin.device->socket, origin.req, kEShutdown);
    }
    batch.msgs.clear();
    batch.origins.clear();
    // The last device stays held for the next batch, most often its own again.
    if (batch.held.size() > 1)
        batch.held.erase(batch.held.begin(), batch.held.end() - 1);
}

struct LinuxClientDriver::RxBuffers {
    RxBuffers(int fd, RingWaiter* ring, ClientDriverStats* stats) : in(fd, ring, stats) {}
    SocketReader in;
    std::vector<uint8_t> iso;      // packet descriptors as received
    std::vector<uint8_t> discard;  // data of requests answered without the server
};

void LinuxClientDriver::usbipRxThreadRoutine(std::shared_ptr<DeviceSocket> socket,
                                             std::shared_ptr<std::atomic<bool>> done)
{
    nameThisThread("qx-drv-rx");
    // Declared first, so it outlives everything that may hand it a send: its end waits for
    // a send still running.
    RingWaiter ring;
    RxBuffers buf(socket->fd(), ring.ok() ? &ring : nullptr, &stats_);
    if (ring.ok())
        socket->setWaker(&ring);
    RxBatch batch;
    batch.msgs.reserve(RxBatch::kMax);
    batch.origins.reserve(RxBatch::kMax);
    tRxBatch = &batch;
    // Whatever was translated from the bytes at hand goes out before the thread waits.
    struct Flush {
        LinuxClientDriver* driver;
        RxBatch* batch;
    } flush {this, &batch};
    // Before a read through the ring the batch is handed to it, to leave with the read.
    buf.in.setBeforeRead([](void* c, RingWaiter* ring) {
        auto* f = static_cast<Flush*>(c);
        f->driver->flushRxBatch(*f->batch, ring);
    }, &flush);
    std::shared_ptr<AttachedDevice> cached;
    uint8_t raw[kRecordSize];
    for (;;) {
        int err = 0;
        RecvResult r = buf.in.read(raw, kRecordSize, err, SocketReader::Bound::StartsRequest);
        if (r == RecvResult::Failed) {
            // A reset is the kernel closing its end with replies it had not read yet: a
            // detach in the middle of a transfer, like an end of stream.
            if (!stopping && err != ECONNRESET)
                wxLogError("Receive usbip header failed, error %lu (%s)", (unsigned long)err, std::strerror(err));
            break;
        }
        if (r == RecvResult::Closed)
            break;  // the kernel closed its end: the device was detached
        if (r == RecvResult::Partial) {
            if (err && !stopping)
                wxLogError("Received partial usbip header, error %lu (%s)", (unsigned long)err, std::strerror(err));
            break;
        }
        Request req = decodeRequest(raw);
        if (req.command == CMD_SUBMIT) {
            if (!translateCmdSubmitToQuorvex(req, *socket, cached, buf))
                break;
        } else if (req.command == CMD_UNLINK) {
            translateUnlinkSubmitToQuorvex(req, *socket, cached);
        } else {
            wxLogError("Unknown usbip header.base.command %u ", req.command);
        }
    }
    flushRxBatch(batch);
    tRxBatch = nullptr;
    ring.finishSend();
    socket->setWaker(nullptr);
    socket->close();
    done->store(true);
}

int LinuxClientDriver::answerLocally(DeviceSocket& socket, const Request& req, int32_t status)
{
    Reply reply;
    reply.command = RET_SUBMIT;
    reply.seqnum = req.seqnum;
    reply.devid = req.devid;
    reply.direction = req.direction;
    reply.ep = req.ep;
    reply.status = status;
    uint8_t out[kRecordSize];
    encodeReply(reply, out);
    stats_.localAnswers.fetch_add(1, std::memory_order_relaxed);
    return socket.writeRecord(out, kRecordSize);
}

uint8_t LinuxClientDriver::endpointType(AttachedDevice& device, uint8_t endpointAddress)
{
    uint8_t slot = uint8_t((endpointAddress & 0x0f) | ((endpointAddress & 0x80) ? 16 : 0));
    // A change of configuration clears the codes before its answer reaches the kernel, so
    // a request sent after that answer finds them cleared.
    const uint8_t known = device.endpointTypes[slot].load(std::memory_order_acquire);
    if (known != EP_UNKNOWN)
        return known;
    std::lock_guard<std::mutex> lock(device.lock);
    uint8_t code = device.endpointTypes[slot].load(std::memory_order_relaxed);
    if (code == EP_UNKNOWN) {
        code = endpointTypeFromDescriptors(device.descriptorBlock.data(), device.descriptorBlock.size(),
                                           device.currentConfiguration, endpointAddress);
        device.endpointTypes[slot].store(code, std::memory_order_release);
    }
    return code;
}

bool LinuxClientDriver::translateCmdSubmitToQuorvex(const Request& req, DeviceSocket& socket,
                                                    std::shared_ptr<AttachedDevice>& cached, RxBuffers& buf)
{
    if (req.transferBufferLength < 0 || req.numberOfPackets < 0 || req.numberOfPackets > kMaxIsoPackets) {
        wxLogError("Malformed usbip submit (length %d, %d packets)", req.transferBufferLength, req.numberOfPackets);
        return false;
    }
    const uint32_t outLen = req.direction == kDirOut ? uint32_t(req.transferBufferLength) : 0;
    const uint32_t packets = uint32_t(req.numberOfPackets);
    const bool iso = packets != 0;

    // Reads (or skips) what follows the header when the request is answered here.
    auto drain = [&]() -> bool {
        size_t left = size_t(outLen) + size_t(packets) * kIsoDescriptorSize;
        if (buf.discard.size() < 65536)
            buf.discard.resize(65536);
        while (left > 0) {
            size_t n = std::min(left, buf.discard.size());
            if (!receive(buf.in, buf.discard.data(), n, "Receive submit usbip out data failed, error %lu (%s)",
                         "Received partial usbip out data, error %lu (%s)"))
                return false;
            left -= n;
        }
        return true;
    };

    if (!cached || cached->deviceId != req.devid || cached->detached)
        cached = deviceById(req.devid);
    // Not a copy: cached holds the device for the whole call (a copy costs two locked
    // instructions per request).
    const std::shared_ptr<AttachedDevice>& device = cached;
    if (!device || device->socket.get() != &socket) {
        // A request for no device of this socket has nowhere to go.
        if (!drain())
            return false;
        return answerLocally(socket, req, kEShutdown) == 0;
    }

    const uint8_t epAddr = req.endpointAddress();
    uint8_t type;
    uint32_t fixed;
    uint8_t epType = EP_NONE;
    if (req.ep == 0) {
        if (req.bmRequestType() == 0x02 && req.bRequest() == 1 && req.wValue() == 0) {
            type = MSG_CLEAR_HALT;
            fixed = 4;
        } else if (req.bmRequestType() == 0x00 && req.bRequest() == 5) {
            // SET_ADDRESS concerns the virtual port only: answered here.
            if (!drain())
                return false;
            int werr = answerLocally(socket, req, 0);
            if (werr) {
                wxLogError("Sending manual ret_submit for SET_ADDRESS, error %lu (%s)", (unsigned long)werr,
                           std::strerror(werr));
                return false;
            }
            return true;
        } else {
            type = MSG_CTRL_TRANSFER;
            fixed = kCtrlFixed;
        }
    } else {
        epType = endpointType(*device, epAddr);
        if (epType == EP_NONE) {
            wxLogInfo("Unknown endpoint type for device %u, ep %u", req.devid, req.ep);
            // Left unanswered the request would stay queued in the kernel for ever.
            if (!drain())
                return false;
            return answerLocally(socket, req, kEPipe) == 0;
        }
        if (epType == EP_ISOCHRONOUS) {
            type = MSG_ISO_TRANSFER;
            fixed = kIsoFixed + kIsoEntry * packets;
        } else {
            type = MSG_BULK_TRANSFER;
            fixed = kBulkFixed;
        }
    }
    // Data beyond a message's size would make the connection drop the whole server.
    const uint64_t total = uint64_t(kHeaderSize) + fixed + (type == MSG_CLEAR_HALT ? 0 : outLen);
    if (total > kMaxMessageSize) {
        if (!drain())
            return false;
        return answerLocally(socket, req, kEOverflow) == 0;
    }

    // Large bulk out data: a run of them is read into messages made ready for them, so the
    // data need no copy of their own on the way.
    Message msg;
    if (type == MSG_BULK_TRANSFER && !iso && outLen >= SocketReader::kReadyMin) {
        const uint32_t offset = uint32_t(kHeaderSize + fixed);
        buf.in.expectOut(uint32_t(total), offset, outLen);
        int err = 0;
        const RecvResult r = buf.in.takeReady(uint32_t(total), offset, outLen, msg, err);
        if (r != RecvResult::Ok)
            return reportRead(r, err, "Receive submit usbip out data failed, error %lu (%s)",
                              "Received partial usbip out data, error %lu (%s)");
    }
    const bool dataInPlace = bool(msg);
    // Out data are read over their part in full: only the header and the fixed part are
    // zeroed (a calloc would clear the whole data area only to have it overwritten).
    if (!msg)
        msg = Message::createUninitialized(uint32_t(total));
    if (msg) {
        std::memset(msg.data(), 0, kHeaderSize + fixed);
        msg.header().type = type;
        msg.header().payloadLength = uint32_t(total - kHeaderSize);
    }
    if (!msg) {
        if (!drain())
            return false;
        return answerLocally(socket, req, kEShutdown) == 0;
    }
    MessageHeader& h = msg.header();
    h.sequenceNumber = req.seqnum;
    h.address = device->address;
    uint8_t* p = msg.payload();
    uint8_t* data = nullptr;
    switch (type) {
    case MSG_CTRL_TRANSFER:
        h.timeout = kRequestTimeoutMs;
        put32(p, 0);
        put32(p + 4, serverFlags(req.transferFlags));
        std::memcpy(p + 8, req.setup, 8);
        data = p + kCtrlFixed;
        break;
    case MSG_CLEAR_HALT:
        put32(p, req.wIndex());
        break;
    case MSG_BULK_TRANSFER:
        h.timeout = kRequestTimeoutMs;
        put32(p, epAddr);
        p[4] = serverFlags(req.transferFlags);
        put32(p + 5, epType);
        put32(p + 9, uint32_t(req.transferBufferLength));
        data = p + kBulkFixed;
        break;
    case MSG_ISO_TRANSFER:
        put32(p, epAddr);
        p[4] = serverFlags(req.transferFlags);
        put32(p + 5, uint32_t(req.transferBufferLength));
        put32(p + 9, uint32_t(req.startFrame));
        put32(p + 13, packets);
        data = p + kIsoFixed + kIsoEntry * packets;
        break;
    }

    // Out data straight into the message, then the packet descriptors.
    if (outLen > 0 && !dataInPlace) {
        uint8_t* into = data;
        if (!into) {
            // CLEAR_FEATURE carries no data; whatever came is not for the server.
            if (!drain())
                return false;
        } else if (!receive(buf.in, into, outLen,
                            iso ? "Receive submit usbip (iso out) data failed, error %lu (%s)"
                                : "Receive submit usbip out data failed, error %lu (%s)",
                            iso ? "Received partial usbip (iso out) data, error %lu (%s)"
                                : "Received partial usbip out data, error %lu (%s)",
                            iso ? SocketReader::Bound::None : SocketReader::Bound::EndsRequest)) {
            return false;
        }
    }
    if (iso) {
        buf.iso.resize(size_t(packets) * kIsoDescriptorSize);
        if (!receive(buf.in, buf.iso.data(), buf.iso.size(),
                     "Receive submit usbip (iso in packet setup) data failed, error %lu (%s)",
                     "Received partial usbip (iso packet setup) data, error %lu (%s)", SocketReader::Bound::EndsRequest))
            return false;
        if (type != MSG_ISO_TRANSFER) {
            // Packets on a non-isochronous endpoint: no server understands that.
            return answerLocally(socket, req, kEPipe) == 0;
        }
    }

    {
        // The record exists before the message leaves, so the answer always finds it.
        std::lock_guard<std::mutex> lock(device->lock);
        if (device->detached)
            return true;
        PendingUrb& urb = device->pending.insert(req.seqnum);
        urb.header = req;
        urb.requestType = type;
        urb.iso.resize(iso ? packets : 0);
        for (uint32_t i = 0; i < urb.iso.size(); ++i) {
            IsoDescriptor d = decodeIso(buf.iso.data() + size_t(i) * kIsoDescriptorSize);
            urb.iso[i] = d;
            put32(p + kIsoFixed + kIsoEntry * i, d.length);
        }
    }
    uint16_t connectionId = device->connectionId;
    // A batched message is answered at the flush if it cannot go on.
    if (tRxBatch) {
        tRxBatch->currentReq = &req;
        tRxBatch->currentDevice = &device;
    }
    // A bulk request goes straight to the server (as its handler would send it), without
    // the handler table's indirect call and the message's move into it.
    const bool passed = type == MSG_BULK_TRANSFER && !traceMessages.load(std::memory_order_relaxed)
                            ? forwardToServer(msg, connectionId)
                            : handleDriverRxMsg(std::move(msg), connectionId);
    if (tRxBatch) {
        tRxBatch->currentReq = nullptr;
        tRxBatch->currentDevice = nullptr;
    }
    if (!passed) {
        // No way to the server: say so now instead of leaving the kernel waiting.
        PendingUrb gone;
        bool had;
        {
            std::lock_guard<std::mutex> lock(device->lock);
            had = device->pending.take(req.seqnum, gone);
        }
        if (had)
            answerLocally(socket, req, kEShutdown);
    }
    return true;
}

void LinuxClientDriver::translateUnlinkSubmitToQuorvex(const Request& req, DeviceSocket& socket,
                                                       std::shared_ptr<AttachedDevice>& cached)
{
    if (!cached || cached->deviceId != req.devid || cached->detached)
        cached = deviceById(req.devid);
    std::shared_ptr<AttachedDevice> device = cached;
    if (!device || device->socket.get() != &socket)
        return;
    PendingUrb urb;
    {
        std::lock_guard<std::mutex> lock(device->lock);
        // Without a record the request was answered already (or its answer is on the way):
        // nothing is sent, so the kernel never sees two answers.
        if (!device->pending.take(req.unlinkSeqnum(), urb))
            return;
    }
    Message msg = Message::create(MSG_UNLINK, 4);
    if (msg) {
        msg.header().sequenceNumber = req.unlinkSeqnum();
        msg.header().address = device->address;
        put32(msg.payload(), urb.header.endpointAddress());
        handleDriverRxMsg(std::move(msg), device->connectionId);
    }
    Reply reply;
    reply.command = RET_UNLINK;
    reply.seqnum = req.seqnum;
    reply.devid = req.devid;
    reply.direction = urb.header.direction;
    reply.ep = urb.header.ep;
    reply.status = kEConnReset;
    uint8_t out[kRecordSize];
    encodeReply(reply, out);
    stats_.localAnswers.fetch_add(1, std::memory_order_relaxed);
    int err = socket.writeRecord(out, kRecordSize);
    if (err && err != EBADF && err != EPIPE)
        wxLogError("Send manual RET_UNLINK to vhci_hcd (second) failed, error %lu (%s)", (unsigned long)err,
                   std::strerror(err));
}
