/*
 * Stands in for a USB server: it takes the client's messages, keeps a copy of each for the test
 * and lets a worker thread answer them as a simulated device would. Messages reach the worker's
 * queue directly or, after parkRuns(true), as frames through a socket pair whose far end is read
 * by a second thread. That route lets a run be parked as one pending send, with later senders kept
 * behind it. mutex_ guards the queues and flags, streamMutex_ the order of bytes on the stream and
 * deliverMutex_ the driver during a delivery; mutex_ is taken last.
 */
#include "tests/support/usb/FakeUsbServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/Subsystems.h"

namespace {
// Message types, written out here from the protocol itself.
constexpr uint8_t kCtrl = 13, kCtrlAck = 14, kBulk = 18, kBulkAck = 19, kClearHalt = 26, kClearHaltAck = 27,
                  kUnlink = 30, kUnlinkAck = 31, kIso = 36, kIsoAck = 37, kClosed = 38, kBindAck = 39,
                  kUnbindAck = 7, kIsoPacked = 77, kIsoAckPacked = 76;
// The last header field, the payload length, takes bytes 29 to 32, so the payload starts at 33.
// The fixed offsets from 33 up in this code rest on that.
constexpr size_t kHdr = 33;
}  // namespace

// Little-endian: bytes 78 56 34 12 (hex) give 0x12345678. The caller makes sure that four bytes
// exist at off.
uint32_t FakeUsbServer::u32(const Bytes& b, size_t off)
{
    return uint32_t(b[off]) | (uint32_t(b[off + 1]) << 8) | (uint32_t(b[off + 2]) << 16) | (uint32_t(b[off + 3]) << 24);
}

void FakeUsbServer::put32(Bytes& b, size_t off, uint32_t v)
{
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
    b[off + 2] = uint8_t(v >> 16);
    b[off + 3] = uint8_t(v >> 24);
}

// Returns the whole message with its payload zeroed, so callers write only the fields that differ
// from zero.
Bytes FakeUsbServer::header(uint8_t type, uint32_t seq, uint32_t address, uint32_t payloadLength)
{
    Bytes b(kHdr + payloadLength, 0);
    b[0] = type;
    put32(b, 5, seq);
    put32(b, 25, address);
    put32(b, 29, payloadLength);
    return b;
}

FakeUsbServer::FakeUsbServer()
{
    worker_ = std::thread([this] { workerThreadRoutine(); });
}

// The worker is joined before the stream goes down. Shutting down stream_[0] then makes recv() on
// stream_[1] return 0, which ends the reader; stopping_ has already freed it from a holdStream()
// wait. The descriptors are closed once both threads are gone.
FakeUsbServer::~FakeUsbServer()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    worker_.join();
    if (stream_[0] >= 0) {
        ::shutdown(stream_[0], SHUT_RDWR);
        streamReader_.join();
        ::close(stream_[0]);
        ::close(stream_[1]);
    }
}

// The pair is made once and stays: passing false does not go back to the direct route. Call it
// before other threads queue messages, as stream_[0] is tested without a lock.
void FakeUsbServer::parkRuns(bool on)
{
    if (on && stream_[0] < 0) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream_) != 0)
            std::abort();
        // Small buffers make a send block after little data once the reader is held.
        int small = 16 * 1024;
        ::setsockopt(stream_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        ::setsockopt(stream_[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        streamReader_ = std::thread([this] { streamThreadRoutine(); });
    }
}

// A reader already waiting in recv() still takes in one more chunk before it stops.
void FakeUsbServer::holdStream(bool on)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        streamHeld_ = on;
    }
    changed_.notify_all();
}

size_t FakeUsbServer::parkedRuns()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return parkedRuns_;
}

// A frame is the connection id, low byte first, and then the message: id 0x0102 goes out as 02 01.
// Each message is replaced by an empty one once copied, so the caller's array holds no content
// afterwards.
void FakeUsbServer::appendFrames(Bytes& out, uint16_t connectionId, Message* msgs, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        out.push_back(uint8_t(connectionId));
        out.push_back(uint8_t(connectionId >> 8));
        out.insert(out.end(), msgs[i].data(), msgs[i].data() + msgs[i].size());
        msgs[i] = Message();
    }
}

// The caller holds streamMutex_ for the whole loop, since a message may need several sends and
// another sender's bytes must not fall between them.
void FakeUsbServer::writeStream(const Bytes& bytes)
{
    size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::send(stream_[0], bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        at += size_t(n);
    }
}

// The parking thread must not wait for its own send to end, so its bytes are queued instead. Any
// other thread kicks the parker, waits for the park to end and then writes under streamMutex_.
bool FakeUsbServer::sendOnStream(Bytes bytes)
{
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (parked_ && parkerThread_ == std::this_thread::get_id()) {
                // Behind the park, sent when it is reported ended: the stream's order.
                queuedBehindPark_.insert(queuedBehindPark_.end(), bytes.begin(), bytes.end());
                return true;
            }
            // One kick per park is enough, whichever sender comes first. kick() runs with mutex_
            // held, so it must not call back into a method that takes mutex_.
            if (parked_ && !kicked_) {
                kicked_ = true;
                parker_->kick();
            }
            // A parked thread that never ends its send would hold every sender for ever.
            if (!changed_.wait_for(lock, std::chrono::seconds(5), [&] { return !parked_; }))
                return false;
        }
        // Parking needs this mutex as well, so once parked_ is found false below, no new park can
        // start before the write is done.
        std::lock_guard<std::mutex> writing(streamMutex_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (parked_)
                continue;  // parked again meanwhile
        }
        writeStream(bytes);
        return true;
    }
}

// Without a stream this is plain queueMsgs(). With one, the first caller parks its run, the same
// thread's later runs queue behind it, and other threads go through sendOnStream(). An unknown
// connection takes nothing and leaves no entry in runs_.
size_t FakeUsbServer::queueMsgsParked(uint16_t connectionId, Message* msgs, size_t count, TxParker& parker)
{
    if (stream_[0] < 0)
        return queueMsgs(connectionId, msgs, count);
    {
        std::unique_lock<std::mutex> writing(streamMutex_);
        std::unique_lock<std::mutex> lock(mutex_);
        if (!connections_.count(connectionId))
            return 0;
        runs_.push_back(count);
        if (parked_ && parkerThread_ != std::this_thread::get_id()) {
            // Another device's thread holds the stream: sent as any other sender's.
            lock.unlock();
            writing.unlock();
            Bytes bytes;
            appendFrames(bytes, connectionId, msgs, count);
            return sendOnStream(std::move(bytes)) ? count : 0;
        }
        if (!parked_) {
            parked_ = true;
            parkerThread_ = std::this_thread::get_id();
            parker_ = &parker;
            kicked_ = false;
            ++parkedRuns_;
            parkedBytes_.clear();
            appendFrames(parkedBytes_, connectionId, msgs, count);
            // Points into parkedBytes_, which must therefore stay unchanged until endParkedSend()
            // is called.
            parkedPart_ = {parkedBytes_.data(), parkedBytes_.size()};
            parkedHeader_ = {};
            parkedHeader_.msg_iov = &parkedPart_;
            parkedHeader_.msg_iovlen = 1;
        } else {
            // Still the parker's own send: these go behind it.
            appendFrames(queuedBehindPark_, connectionId, msgs, count);
            return count;
        }
    }
    // Called without the locks, as endParkedSend() needs both. The run counts as taken although
    // its bytes may still be waiting to go out.
    parker.parkSend(*this, stream_[0], &parkedHeader_);
    return count;
}

// streamMutex_ is held across the whole method, so the bytes queued behind the park go out before
// any sender that was waiting for its end.
void FakeUsbServer::endParkedSend(long result)
{
    std::lock_guard<std::mutex> writing(streamMutex_);
    Bytes behind;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (result != long(parkedBytes_.size()))
            std::abort();  // the stream would be cut: no test here shuts it
        parked_ = false;
        parker_ = nullptr;
        behind.swap(queuedBehindPark_);
    }
    writeStream(behind);
    changed_.notify_all();
}

// Makes a send pending on stream_[0] fail and brings the reader to the end of the stream.
// parkRuns() does not make a new pair afterwards.
void FakeUsbServer::failParkedSend()
{
    ::shutdown(stream_[0], SHUT_RDWR);
}

// recv() cuts the stream at arbitrary points, so bytes gather in in until a frame is complete.
void FakeUsbServer::streamThreadRoutine()
{
    Bytes in;
    uint8_t buf[65536];
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return !streamHeld_ || stopping_; });
        }
        const ssize_t n = ::recv(stream_[1], buf, sizeof(buf), 0);
        if (n <= 0)
            return;
        in.insert(in.end(), buf, buf + n);
        size_t at = 0;
        // 35 bytes, the id and the header, are needed to learn a frame's size. With a payload of 4
        // the message is 37 bytes and the frame 39.
        while (in.size() - at >= 2 + kHdr) {
            const uint8_t* h = in.data() + at + 2;
            const size_t frame = kHdr + (uint32_t(h[29]) | (uint32_t(h[30]) << 8) | (uint32_t(h[31]) << 16)
                                         | (uint32_t(h[32]) << 24));
            if (in.size() - at < 2 + frame)
                break;
            const uint16_t connectionId = uint16_t(in[at] | (in[at + 1] << 8));
            Bytes bytes(in.begin() + long(at) + 2, in.begin() + long(at + 2 + frame));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(bytes);
                work_.emplace_back(connectionId, std::move(bytes));
            }
            changed_.notify_all();
            at += 2 + frame;
        }
        // Drops the handled frames in one go and keeps the start of an incomplete one for the next
        // turn.
        in.erase(in.begin(), in.begin() + long(at));
    }
}

// A null driver detaches the client: deliver() then drops replies. Must not be called from inside
// driverTxPut(), where this thread already holds deliverMutex_.
void FakeUsbServer::setDriver(ClientDriver* driver)
{
    // Waits for a delivery in progress: the driver may write a reply on the delivering
    // thread, and must not be destroyed under it.
    std::lock_guard<std::mutex> deliveries(deliverMutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    driver_ = driver;
}

void FakeUsbServer::addConnection(uint16_t connectionId, ServerVersion version)
{
    std::lock_guard<std::mutex> lock(mutex_);
    connections_[connectionId] = version;
}

// Later messages for the connection are refused, while those already queued are still answered.
void FakeUsbServer::removeConnection(uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.erase(connectionId);
}

// On the direct route the message is in received_ when this returns. On the stream route it
// appears there only after the reader has taken in its frame, so tests wait with waitReceived().
bool FakeUsbServer::queueMsg(uint16_t connectionId, Message msg)
{
    if (stream_[0] >= 0) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!connections_.count(connectionId))
                return false;
        }
        Bytes bytes;
        appendFrames(bytes, connectionId, &msg, 1);
        return sendOnStream(std::move(bytes));
    }
    Bytes bytes(msg.data(), msg.data() + msg.size());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!connections_.count(connectionId))
            return false;
        received_.push_back(bytes);
        work_.emplace_back(connectionId, std::move(bytes));
    }
    changed_.notify_all();
    return true;
}

// runs_ notes the number offered, not the number taken. With 5 messages and takeOfRun at 3, it
// notes 5 and returns 3.
size_t FakeUsbServer::queueMsgs(uint16_t connectionId, Message* msgs, size_t count)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        runs_.push_back(count);
    }
    const size_t limit = std::min(count, takeOfRun.load());
    size_t taken = 0;
    while (taken < limit && queueMsg(connectionId, std::move(msgs[taken])))
        ++taken;
    return taken;
}

std::vector<size_t> FakeUsbServer::runs()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_;
}

bool FakeUsbServer::serverVersion(uint16_t connectionId, ServerVersion& out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connections_.find(connectionId);
    if (it == connections_.end())
        return false;
    out = it->second;
    return true;
}

std::vector<Bytes> FakeUsbServer::received()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

size_t FakeUsbServer::receivedCount()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
}

// count is the total since the last clearReceived(), not the number of new arrivals.
bool FakeUsbServer::waitReceived(size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return received_.size() >= count; });
}

void FakeUsbServer::clearReceived()
{
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
    runs_.clear();
}

// Turning this off does not bring back messages already set aside; release() does that.
void FakeUsbServer::hold(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = on;
}

void FakeUsbServer::release()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        holding_ = false;
        // Held messages keep their own order but go behind those already waiting in work_.
        for (auto& h : held_)
            work_.push_back(std::move(h));
        held_.clear();
    }
    changed_.notify_all();
}

// mutex_ is released before the call into the driver, which may queue a message from this same
// thread. deliverMutex_ stays held so that setDriver() cannot swap the driver meanwhile.
void FakeUsbServer::deliver(uint16_t connectionId, const Bytes& message)
{
    std::lock_guard<std::mutex> deliveries(deliverMutex_);
    ClientDriver* d;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        d = driver_;
    }
    if (!d)
        return;
    auto* block = static_cast<uint8_t*>(std::malloc(message.size()));
    std::memcpy(block, message.data(), message.size());
    d->driverTxPut(block, connectionId);
}

void FakeUsbServer::workerThreadRoutine()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !work_.empty(); });
        if (stopping_)
            return;
        auto item = std::move(work_.front());
        work_.pop_front();
        // Held messages are set aside unanswered, so the answer is worked out only after
        // release().
        if (holding_) {
            held_.push_back(std::move(item));
            continue;
        }
        // deviceAnswer() takes mutex_ for the loopback data, and deliver() takes it to fetch the
        // driver, so it cannot be held here.
        lock.unlock();
        Bytes reply = answer ? answer(item.second) : deviceAnswer(item.second);
        if (!reply.empty())
            deliver(item.first, reply);
        lock.lock();
    }
}

Bytes FakeUsbServer::descriptors()
{
    Bytes d = {18, 1, 0x00, 0x02, 0xff, 0, 0, 64, 0x09, 0x12, 0x34, 0x56, 0x00, 0x01, 1, 2, 3, 2};
    Bytes c1 = {9, 2, 0, 0, 2, 1, 0, 0x80, 50,
                9, 4, 0, 0, 3, 0xff, 0, 0, 0,
                7, 5, 0x81, 2, 0x00, 0x02, 0,
                7, 5, 0x02, 2, 0x00, 0x02, 0,
                7, 5, 0x83, 3, 0x40, 0x00, 1,
                9, 4, 0, 1, 2, 0xff, 0, 0, 0,
                7, 5, 0x84, 1, 0x00, 0x04, 1,
                7, 5, 0x05, 1, 0x00, 0x04, 1};
    // Fills in the total length, 62 here and 25 for the second configuration. One byte is enough
    // while the size stays below 256, and deviceAnswer() reads it back to cut out the first
    // configuration.
    c1[2] = uint8_t(c1.size());
    Bytes c2 = {9, 2, 0, 0, 1, 2, 0, 0x80, 50,
                9, 4, 0, 0, 1, 0xff, 0, 0, 0,
                7, 5, 0x81, 3, 0x40, 0x00, 1};
    c2[2] = uint8_t(c2.size());
    d.insert(d.end(), c1.begin(), c1.end());
    d.insert(d.end(), c2.begin(), c2.end());
    return d;
}

// The descriptors sit at the start of a fixed field of 65553 bytes, so the name starts at 38 +
// 65553 = 65591 whatever their size. The extra 1 in the payload is the name's closing zero, left
// by header().
Bytes FakeUsbServer::bindAck(uint32_t address, uint8_t speedCode, const std::string& name)
{
    Bytes desc = descriptors();
    Bytes b = header(kBindAck, 0, address, 5 + 65553 + uint32_t(name.size()) + 1);
    put32(b, 33, 0);
    b[37] = speedCode;
    std::memcpy(&b[38], desc.data(), desc.size());
    std::memcpy(&b[38 + 65553], name.data(), name.size());
    return b;
}

Bytes FakeUsbServer::unbindAck(uint32_t address)
{
    Bytes b = header(kUnbindAck, 0, address, 4);
    return b;
}

// The address field carries the connection id here, not a device address.
Bytes FakeUsbServer::connectionClosed(uint16_t connectionId)
{
    return header(kClosed, 0, connectionId, 0);
}

// Builds the reply to one request, echoing its sequence number and address. An empty result means
// that nothing is sent. Must be called without mutex_, which the bulk cases take.
Bytes FakeUsbServer::deviceAnswer(const Bytes& req)
{
    uint8_t type = req[0];
    uint32_t seq = u32(req, 5);
    uint32_t address = u32(req, 25);
    switch (type) {
    case kCtrl: {
        const uint8_t* setup = &req[41];
        uint16_t wValue = uint16_t(setup[2] | (setup[3] << 8));
        uint16_t wLength = uint16_t(setup[6] | (setup[7] << 8));
        Bytes data;
        if (setup[0] == 0x80 && setup[1] == 6) {
            Bytes all = descriptors();
            if ((wValue >> 8) == 1)
                data.assign(all.begin(), all.begin() + 18);
            else if ((wValue >> 8) == 2)
                data.assign(all.begin() + 18, all.begin() + 18 + all[20]);
        } else if (setup[0] & 0x80) {
            data.assign(wLength, 0x5a);
        }
        // A short read gets only the front: with wLength 9, the 62 bytes are cut to 9.
        if (data.size() > wLength)
            data.resize(wLength);
        Bytes b = header(kCtrlAck, seq, address, 16 + uint32_t(data.size()));
        std::memcpy(&b[33], setup, 8);
        put32(b, 41, 0);
        put32(b, 45, uint32_t(data.size()));
        std::copy(data.begin(), data.end(), b.begin() + 49);
        return b;
    }
    case kBulk: {
        uint8_t ep = req[33];
        uint32_t length = u32(req, 42);
        if (ep & 0x80) {
            Bytes data;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // OUT data comes back on later IN requests, from one buffer shared by all
                // endpoints and devices. After 100 bytes out, two reads of 64 return 64 and then
                // 36.
                if (!loop_.empty()) {
                    size_t n = std::min<size_t>(length, loop_.size());
                    data.assign(loop_.begin(), loop_.begin() + long(n));
                    loop_.erase(loop_.begin(), loop_.begin() + long(n));
                }
            }
            // With nothing to loop back, the data counts up from the sequence number, so replies
            // can be told apart: sequence number 254 gives 254, 255, 0 and so on.
            if (data.empty()) {
                data.resize(length);
                for (uint32_t i = 0; i < length; ++i)
                    data[i] = uint8_t(seq + i);
            }
            Bytes b = header(kBulkAck, seq, address, 4 + uint32_t(data.size()));
            put32(b, 33, uint32_t(data.size()));
            std::copy(data.begin(), data.end(), b.begin() + 37);
            return b;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            loop_.insert(loop_.end(), req.begin() + 46, req.end());
            // Past 1 MiB the whole buffer is dropped, the newest data included, so that tests
            // which only write do not grow it without end.
            if (loop_.size() > (1u << 20))
                loop_.clear();
        }
        Bytes b = header(kBulkAck, seq, address, 4);
        put32(b, 33, length);
        return b;
    }
    case kClearHalt: {
        Bytes b = header(kClearHaltAck, seq, address, 4);
        return b;
    }
    case kUnlink:
        // The target is not looked up or cancelled; the unlink is simply acknowledged.
        return header(kUnlinkAck, seq, address, 0);
    case kIso:
    case kIsoPacked: {
        uint8_t ep = req[33];
        uint32_t n = u32(req, 46);
        std::vector<uint32_t> lengths(n), actuals(n);
        uint32_t slotTotal = 0, total = 0;
        for (uint32_t i = 0; i < n; ++i) {
            lengths[i] = u32(req, 50 + 12 * i);
            // isoActuals shortens IN packets by index; packets beyond its end, and all OUT
            // packets, count as full.
            actuals[i] = (ep & 0x80) ? (i < isoActuals.size() ? isoActuals[i] : lengths[i]) : lengths[i];
            slotTotal += lengths[i];
            total += actuals[i];
        }
        // The packed reply needs both a packed request and packedIso; otherwise each packet keeps
        // its full slot.
        bool packed = type == kIsoPacked && packedIso;
        uint32_t dataLen = (ep & 0x80) ? (packed ? total : slotTotal) : 0;
        Bytes b = header(packed ? kIsoAckPacked : kIsoAck, seq, address, 12 + 12 * n + dataLen);
        put32(b, 33, total);
        put32(b, 37, 0);
        put32(b, 41, u32(req, 42));
        uint32_t slot = 0, pos = 0;
        for (uint32_t i = 0; i < n; ++i) {
            put32(b, 45 + 12 * i, lengths[i]);
            put32(b, 49 + 12 * i, actuals[i]);
            put32(b, 53 + 12 * i, 0);
            if (ep & 0x80) {
                // Packet i's bytes are (i + 1) repeated, so misplaced data shows.
                uint32_t at = 45 + 12 * n + (packed ? pos : slot);
                for (uint32_t k = 0; k < actuals[i]; ++k)
                    b[at + k] = uint8_t(i + 1);
                // Filler after a short packet in its slot.
                if (!packed)
                    for (uint32_t k = actuals[i]; k < lengths[i]; ++k)
                        b[at + k] = 0xee;
            }
            slot += lengths[i];
            pos += actuals[i];
        }
        return b;
    }
    default:
        return {};
    }
}
