/*
 * Plays the kernel's side of a USB/IP socket for tests: submit() and unlink() write commands on
 * the caller's thread while one reader thread takes in the replies and checks them against the
 * requests. A request sits in urbs_ from before it is written until a reply gives it back; the
 * reply then goes to answered_ and order_, where waitFor() and completions() find it. mutex_
 * guards that state and changed_ announces changes to it, while writeMutex_ keeps each command
 * whole on the socket. Where both are needed, writeMutex_ is taken first.
 */
#include "tests/support/usb/FakeKernel.h"

#include "tests/support/usb/KernelWire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using usbip::IsoDescriptor;

namespace {

// Field by field into the record type the tests read (no layout shared with the client).
usbip::Reply fromWire(const kwire::Ret& w)
{
    usbip::Reply r;
    r.command = w.basic.command;
    r.seqnum = w.basic.seqnum;
    r.devid = w.basic.devid;
    r.direction = w.basic.direction;
    r.ep = w.basic.ep;
    r.status = w.status;
    r.actualLength = w.actualLength;
    r.startFrame = w.startFrame;
    r.numberOfPackets = w.numberOfPackets;
    r.errorCount = w.errorCount;
    return r;
}

}  // namespace

FakeKernelDevice::FakeKernelDevice(int fd, uint32_t devid, SeqnumCounter* counter)
    : fd_(fd), devid_(devid), counter_(counter)
{
    // Started in the body, when the members are initialised, because the thread uses the mutex and
    // the maps at once.
    reader_ = std::thread([this] { readerThreadRoutine(); });
}

// After closeUnread() fd_ is -1 and the reader is joined, so nothing is left to do here. Otherwise
// the socket is shut down first to end a recv() the reader may be blocked in; without that the
// join could wait for ever. The descriptor is closed last, when the reader no longer uses it.
FakeKernelDevice::~FakeKernelDevice()
{
    if (fd_ >= 0)
        shutdown();
    if (reader_.joinable())
        reader_.join();
    if (fd_ >= 0)
        ::close(fd_);
}

// Clearing paused_ lets a paused reader leave its wait, reach recv() and see the end of the
// stream. stopping_ is set before the socket goes down, so a header cut off by this shutdown is
// not recorded as a violation.
void FakeKernelDevice::shutdown()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        paused_ = false;
    }
    changed_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
}

// Needs the reader paused and back at its wait: abandoned_ is looked at only there, so a reader
// blocked in recv() would hold up the join. Setting fd_ to -1 keeps the destructor from closing
// the descriptor twice.
void FakeKernelDevice::closeUnread()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        abandoned_ = true;
    }
    changed_.notify_all();
    if (reader_.joinable())
        reader_.join();
    ::close(fd_);
    fd_ = -1;
}

// Takes effect between replies: a reader already past its wait finishes the reply it is on before
// it stops.
void FakeKernelDevice::pauseReading(bool paused)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        paused_ = paused;
    }
    changed_.notify_all();
}

// send() may take only part of the buffer, so the loop moves on by what was taken: of 100 bytes, a
// call that takes 60 leaves 40. MSG_NOSIGNAL turns a closed peer into a false return instead of a
// SIGPIPE. The caller holds writeMutex_, or two commands could mix.
bool FakeKernelDevice::sendAll(const uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Must run before the bytes are written, or the reader may meet the reply first and refuse it. An
// entry already under this number is replaced.
void FakeKernelDevice::expect(uint32_t seqnum, const SubmitSpec& spec)
{
    std::lock_guard<std::mutex> lock(mutex_);
    urbs_[seqnum] = Urb {spec, false};
}

bool FakeKernelDevice::writeRaw(const void* data, size_t len)
{
    std::lock_guard<std::mutex> lock(writeMutex_);
    return sendAll(static_cast<const uint8_t*>(data), len);
}

// writeMutex_ is held from taking the number to the end of the send, so commands built here and in
// unlink() reach the socket in the order of their numbers.
uint32_t FakeKernelDevice::submit(const SubmitSpec& spec)
{
    std::lock_guard<std::mutex> wlock(writeMutex_);
    uint32_t seq = counter_->next();
    std::vector<uint8_t> buf;
    buf.reserve(kwire::kHeaderBytes + spec.outData.size() + spec.iso.size() * kwire::kIsoPacketBytes);
    kwire::writeCmdSubmit(buf, {kwire::kCmdSubmit, seq, devid_, spec.direction, spec.ep}, spec.transferFlags,
                          spec.length, spec.startFrame, int32_t(spec.iso.size()), spec.interval, spec.setup);
    // Data follows the header only for an OUT request; an IN request states just its length.
    // Packet descriptors come last in either direction.
    if (spec.direction == kwire::kDirOut)
        buf.insert(buf.end(), spec.outData.begin(), spec.outData.end());
    for (const auto& d : spec.iso)
        kwire::writeIsoPacket(buf, d.offset, d.length, d.actualLength, d.status);
    {
        // Registered before it leaves: the answer may come back at once.
        std::lock_guard<std::mutex> lock(mutex_);
        urbs_[seq] = Urb {spec, false};
    }
    sendAll(buf.data(), buf.size());
    return seq;
}

// The target may have been answered already. basic then keeps direction and ep at 0, and the
// unlink is still noted so that its RET_UNLINK is accepted.
void FakeKernelDevice::expectUnlink(uint32_t seq, uint32_t target, kwire::Basic* basic)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = urbs_.find(target);
    if (basic) {
        *basic = {kwire::kCmdUnlink, seq, devid_, 0, 0};
        if (it != urbs_.end()) {
            basic->direction = it->second.spec.direction;
            basic->ep = it->second.spec.ep;
        }
    }
    if (it != urbs_.end())
        it->second.unlinkSent = true;
    unlinks_[seq] = target;
}

uint32_t FakeKernelDevice::unlink(uint32_t target)
{
    std::lock_guard<std::mutex> wlock(writeMutex_);
    uint32_t seq = counter_->next();
    kwire::Basic basic {};
    // Takes mutex_ itself, so only writeMutex_ may be held here. As in submit(), registration
    // comes before the send.
    expectUnlink(seq, target, &basic);
    std::vector<uint8_t> h;
    kwire::writeCmdUnlink(h, basic, target);
    sendAll(h.data(), h.size());
    return seq;
}

// Returns false on an error or when the stream ends early; the front of the buffer may be filled
// by then.
bool FakeKernelDevice::readExact(uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t r = ::recv(fd_, p, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// Does not stop the reader: a caller that cannot go on sets eof_ itself. Waiters still see an eof_
// set after this call, as they cannot test their condition until mutex_ is released.
void FakeKernelDevice::violation(std::string text)
{
    // Called with mutex_ held.
    violations_.push_back(std::move(text));
    changed_.notify_all();
}

// Each turn reads one header and then the payload that the matching request calls for. A mismatch
// that leaves the position in the stream known is recorded and reading goes on; one that makes the
// next header impossible to find ends the thread.
void FakeKernelDevice::readerThreadRoutine()
{
    uint8_t h[kwire::kHeaderBytes];
    size_t got = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return !paused_ || abandoned_; });
            if (abandoned_) {
                eof_ = true;
                return;
            }
        }
        got = 0;
        // Counted here instead of using readExact(), because 0 bytes means a close between
        // replies, while a partial header is a cut record.
        while (got < sizeof(h)) {
            ssize_t r = ::recv(fd_, h + got, sizeof(h) - got, 0);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            got += size_t(r);
        }
        if (got != sizeof(h)) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (got != 0 && !stopping_)
                violation("record cut short: " + std::to_string(got) + " header bytes");
            eof_ = true;
            changed_.notify_all();
            return;
        }
        Completion c;
        c.header = fromWire(kwire::readRet(h));
        c.command = c.header.command;
        std::unique_lock<std::mutex> lock(mutex_);
        if (c.command == kwire::kRetSubmit) {
            auto it = urbs_.find(c.header.seqnum);
            if (it == urbs_.end()) {
                violation("cannot find a urb of seqnum " + std::to_string(c.header.seqnum));
                eof_ = true;
                return;  // the kernel drops the device here
            }
            // Copied, because the entry is erased and the lock released before the payload is
            // read. recv() may block, and waiters need mutex_ meanwhile.
            SubmitSpec spec = it->second.spec;
            if (c.header.direction != spec.direction || c.header.ep != spec.ep)
                violation("reply with another direction/ep for seqnum " + std::to_string(c.header.seqnum));
            if (c.header.devid != devid_)
                violation("reply with devid " + std::to_string(c.header.devid));
            // From here the request no longer counts as outstanding, though its completion is
            // stored only after the payload has been read.
            urbs_.erase(it);
            lock.unlock();
            int32_t actual = c.header.actualLength;
            // Checked before any buffer is sized from it. For a request of 512 bytes, 0 to 512 is
            // accepted and 513 ends the reader.
            if (actual < 0 || actual > spec.length) {
                std::lock_guard<std::mutex> l(mutex_);
                violation("actual_length " + std::to_string(actual) + " above transfer_buffer_length "
                          + std::to_string(spec.length));
                eof_ = true;
                return;
            }
            // Only an IN reply carries data; for OUT, actual is just a count and no bytes follow
            // it.
            if (spec.direction == kwire::kDirIn && actual > 0) {
                c.data.resize(size_t(actual));
                if (!readExact(c.data.data(), c.data.size())) {
                    std::lock_guard<std::mutex> l(mutex_);
                    violation("in data cut short");
                    eof_ = true;
                    return;
                }
            }
            if (!spec.iso.empty()) {
                // The descriptors' size is worked out from the request, so a different count would
                // leave the reader out of step with the stream.
                if (c.header.numberOfPackets != int32_t(spec.iso.size())) {
                    std::lock_guard<std::mutex> l(mutex_);
                    violation("number_of_packets " + std::to_string(c.header.numberOfPackets) + " for "
                              + std::to_string(spec.iso.size()));
                    eof_ = true;
                    return;
                }
                std::vector<uint8_t> raw(spec.iso.size() * kwire::kIsoPacketBytes);
                if (!readExact(raw.data(), raw.size())) {
                    std::lock_guard<std::mutex> l(mutex_);
                    violation("iso descriptors cut short");
                    eof_ = true;
                    return;
                }
                // 64 bits wide so that the sum of the packets cannot wrap and match actual by
                // accident.
                int64_t total = 0;
                for (size_t i = 0; i < spec.iso.size(); ++i) {
                    kwire::IsoPacket w = kwire::readIsoPacket(raw.data() + i * kwire::kIsoPacketBytes);
                    IsoDescriptor d {w.offset, w.length, w.actualLength, w.status};
                    total += d.actualLength;
                    // The client has to echo each packet's offset and length; only the actual
                    // length and status are its own, and the former may not exceed the packet.
                    if (d.actualLength > spec.iso[i].length || d.offset != spec.iso[i].offset
                        || d.length != spec.iso[i].length) {
                        std::lock_guard<std::mutex> l(mutex_);
                        violation("iso descriptor " + std::to_string(i) + " does not match its request");
                    }
                    c.iso.push_back(d);
                }
                if (total != actual) {
                    std::lock_guard<std::mutex> l(mutex_);
                    violation("total length of iso packets " + std::to_string(total)
                              + " not equal to actual length of buffer " + std::to_string(actual));
                }
            } else if (c.header.numberOfPackets != 0) {
                std::lock_guard<std::mutex> l(mutex_);
                violation("number_of_packets on a non-isochronous reply");
            }
            lock.lock();
            // Taken out first, so that the map index does not depend on c, which is moved from in
            // the same statement.
            uint32_t key = c.header.seqnum;
            order_.push_back(c);
            answered_[key] = std::move(c);
            changed_.notify_all();
        } else if (c.command == kwire::kRetUnlink) {
            auto un = unlinks_.find(c.header.seqnum);
            // Not fatal: this reply is a header alone, so the next one starts right behind it.
            if (un == unlinks_.end()) {
                violation("cannot find the pending unlink " + std::to_string(c.header.seqnum));
                continue;
            }
            // Gives the target back when the RET_SUBMIT has not done so already.
            urbs_.erase(un->second);
            unlinks_.erase(un);
            uint32_t key = c.header.seqnum;
            order_.push_back(c);
            answered_[key] = std::move(c);
            changed_.notify_all();
        } else {
            // The size of whatever follows an unknown command cannot be told, so reading ends.
            violation("unknown reply command " + std::to_string(c.command));
            eof_ = true;
            return;
        }
    }
}

// Returns early when the reader has ended, but an answer stored before that is still found. The
// answer stays in the map, so asking again gives the same one.
std::optional<Completion> FakeKernelDevice::waitFor(uint32_t seqnum, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return answered_.count(seqnum) || eof_; });
    auto it = answered_.find(seqnum);
    if (it == answered_.end())
        return std::nullopt;
    return it->second;
}

// The end of the reader cuts the wait short, and the result is then false if requests are still
// unanswered.
bool FakeKernelDevice::waitIdle(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return urbs_.empty() || eof_; }) && urbs_.empty();
}

std::vector<Completion> FakeKernelDevice::completions()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return order_;
}

size_t FakeKernelDevice::completionCount()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return order_.size();
}

size_t FakeKernelDevice::outstanding()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return urbs_.size();
}

std::vector<std::string> FakeKernelDevice::violations()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return violations_;
}

// length is not taken from the setup packet, so the caller keeps it in step with the length field
// there.
SubmitSpec controlIn(const uint8_t setup[8], int32_t length)
{
    SubmitSpec s;
    s.direction = kwire::kDirIn;
    s.ep = 0;
    s.length = length;
    std::memcpy(s.setup, setup, 8);
    return s;
}

SubmitSpec controlOut(const uint8_t setup[8], std::vector<uint8_t> data)
{
    SubmitSpec s;
    s.direction = kwire::kDirOut;
    s.ep = 0;
    // Read before the move on the next line empties data.
    s.length = int32_t(data.size());
    s.outData = std::move(data);
    std::memcpy(s.setup, setup, 8);
    return s;
}

SubmitSpec bulkIn(uint32_t ep, int32_t length)
{
    SubmitSpec s;
    s.direction = kwire::kDirIn;
    s.ep = ep;
    s.length = length;
    return s;
}

SubmitSpec bulkOut(uint32_t ep, std::vector<uint8_t> data)
{
    SubmitSpec s;
    s.direction = kwire::kDirOut;
    s.ep = ep;
    s.length = int32_t(data.size());
    s.outData = std::move(data);
    return s;
}

// Lays the packets end to end: lengths 100, 200 and 50 get offsets 0, 100 and 300, and the
// transfer length is 350.
SubmitSpec isoIn(uint32_t ep, const std::vector<uint32_t>& packetLengths)
{
    SubmitSpec s;
    s.direction = kwire::kDirIn;
    s.ep = ep;
    uint32_t offset = 0;
    for (uint32_t len : packetLengths) {
        s.iso.push_back({offset, len, 0, 0});
        offset += len;
    }
    s.length = int32_t(offset);
    return s;
}
