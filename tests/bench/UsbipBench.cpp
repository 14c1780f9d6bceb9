// qx-usbip-bench: USB request round trips through the real client driver, between a
// kernel end on the device socket and a fake server across TCP loopback, next to a minimal
// relay that makes the same socket hops with no protocol work.
//
//   kernel --unix--> [driver rx thread] --tcp--> server --tcp--> [link reader] (-> [driver tx thread]) --unix--> kernel
//   kernel --unix--> [relay up thread]  --tcp--> server --tcp--> [relay down thread]                   --unix--> kernel
//
// BM_Daemon runs the daemon's own path instead of the benchmark's link: a real
// ConnectionManager with one Connection over a TCPTransport (logged in to the fake
// server, protocol handler created on the main thread), so requests cross the
// connection's transmit side and replies its receiving thread, as in `qxui`.
//
// The link reader writes a reply to the kernel itself while the driver's transmit thread is
// idle; only when that thread is busy, or the device socket is full, does the reply wait
// for it.
//
// Each benchmark keeps `depth` bulk in requests of `size` bytes outstanding; one iteration
// is one request answered. The ...Out benchmarks do the same with bulk out requests: the
// kernel end sends each header with its data in one write as vhci_hcd does, both servers
// read the data whole, check it against the pattern the kernel end sent, and answer with
// the status alone. Counters: items/s (round trips), bytes/s, p50/p99 latency,
// errors (a wrong status or length), unanswered (left after the drain), heap
// allocations per request on the driver path, and system calls per request made by the
// path's own threads (syscalls_per_urb: every socket, read/write and poll-type call,
// counted by the wrappers below on every thread but the kernel end's and the server's;
// io_uring_enter calls of the driver's receive threads counted by the waiter itself, as
// liburing makes them without a wrapper; ring_enters_per_urb shows them apart;
// futex calls happen inside libc and are not seen there: `strace -f -c` on a run with
// --benchmark_filter counts them, less the harness's own calls) and voluntary context
// switches per request
// of the whole process (csw_per_urb, getrusage), and the whole process's CPU time per
// request (process_cpu_us_per_urb, harness threads included).

#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <benchmark/benchmark.h>
#include <lz4.h>
#include <wx/app.h>
#include <wx/init.h>

#include "core/EventBus.h"
#include "core/Events.h"
#include "core/RequestPayloads.h"
#include "serverlink/ConnectionManager.h"
#include "serverlink/MessageCatalogue.h"
#include "serverlink/TCPTransport.h"
#include "tests/support/LoopbackPair.h"
#include "tests/support/MemorySettingsApplication.h"
#include "tests/support/usb/FakeVhci.h"
#include "usbdevice/LinuxClientDriver.h"
#include "serverlink/RingWaiter.h"
#include "usbdevice/UsbipProtocol.h"

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

namespace {
std::atomic<uint64_t> gAllocations {0};
}

// Counts every heap allocation of the process (operator new ends up here too).
extern "C" void* malloc(size_t n)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}

// System calls of the path's threads: the benchmark's kernel end and server mark their
// threads, every other thread's calls are counted.
namespace {
std::atomic<uint64_t> gSyscalls {0};
std::atomic<uint64_t> gWrites {0};
// Reads and writes split by the socket's side: TCP (the server) or the kernel end (AF_UNIX).
enum Side { kTcpRead, kTcpWrite, kUnixRead, kUnixWrite, kSides };
std::atomic<uint64_t> gSideCalls[kSides];
thread_local bool gHarnessThread = false;
inline void countCall()
{
    if (!gHarnessThread)
        gSyscalls.fetch_add(1, std::memory_order_relaxed);
}
inline void countWrite()
{
    if (!gHarnessThread)
        gWrites.fetch_add(1, std::memory_order_relaxed);
}
// The socket's domain, looked up once per descriptor number and run.
std::atomic<int> gDomains[4096];
inline void countSide(int fd, bool write)
{
    if (gHarnessThread || fd < 0 || fd >= 4096)
        return;
    int domain = gDomains[fd].load(std::memory_order_relaxed);
    if (domain == 0) {
        socklen_t len = sizeof(domain);
        if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0)
            domain = -1;
        gDomains[fd].store(domain, std::memory_order_relaxed);
    }
    if (domain == AF_INET || domain == AF_INET6)
        gSideCalls[write ? kTcpWrite : kTcpRead].fetch_add(1, std::memory_order_relaxed);
    else if (domain == AF_UNIX)
        gSideCalls[write ? kUnixWrite : kUnixRead].fetch_add(1, std::memory_order_relaxed);
}
template <class T, class... A>
int first_arg_of(T fd, A...)
{
    if constexpr (std::is_integral_v<T>)
        return int(fd);
    else
        return -1;
}
#define first_arg first_arg_of
template <class F>
F realCall(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

#define QX_COUNTED(ret, name, params, args)                                 \
    extern "C" ret name params                                              \
    {                                                                       \
        using Fn = ret(*) params;                                           \
        static Fn real = realCall<Fn>(#name);                               \
        countCall();                                                        \
        if (#name[0] == 's' || #name[0] == 'w')                             \
            countWrite();                                                   \
        if (#name[0] == 's' || #name[0] == 'w' || #name[0] == 'r')          \
            countSide(first_arg args, #name[0] != 'r');                     \
        return real args;                                                   \
    }
QX_COUNTED(ssize_t, send, (int fd, const void* b, size_t n, int f), (fd, b, n, f))
QX_COUNTED(ssize_t, sendto, (int fd, const void* b, size_t n, int f, const sockaddr* a, socklen_t l), (fd, b, n, f, a, l))
QX_COUNTED(ssize_t, sendmsg, (int fd, const msghdr* m, int f), (fd, m, f))
QX_COUNTED(ssize_t, recv, (int fd, void* b, size_t n, int f), (fd, b, n, f))
QX_COUNTED(ssize_t, recvfrom, (int fd, void* b, size_t n, int f, sockaddr* a, socklen_t* l), (fd, b, n, f, a, l))
QX_COUNTED(ssize_t, recvmsg, (int fd, msghdr* m, int f), (fd, m, f))
QX_COUNTED(ssize_t, read, (int fd, void* b, size_t n), (fd, b, n))
QX_COUNTED(ssize_t, write, (int fd, const void* b, size_t n), (fd, b, n))
QX_COUNTED(ssize_t, readv, (int fd, const iovec* v, int n), (fd, v, n))
QX_COUNTED(ssize_t, writev, (int fd, const iovec* v, int n), (fd, v, n))
QX_COUNTED(int, poll, (pollfd* p, nfds_t n, int t), (p, n, t))
QX_COUNTED(int, epoll_wait, (int e, epoll_event* v, int n, int t), (e, v, n, t))
#undef QX_COUNTED

namespace {

using Clock = std::chrono::steady_clock;

// The path's system calls: those of the C library's wrappers counted above, and the
// io_uring_enter calls of the driver's receive threads, which liburing makes directly
// (the waiter counts each one it makes; only the path's threads have a waiter).
uint64_t pathSyscalls()
{
    return gSyscalls.load() + RingWaiter::enterCalls();
}

long voluntarySwitches()
{
    rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw;
}

// CPU time of the whole process (every thread, harness included), in microseconds.
double processCpuMicros()
{
    rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

bool writeAll(int fd, const void* buf, size_t n)
{
    auto* p = static_cast<const uint8_t*>(buf);
    while (n) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) {
            if (w < 0 && errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}



inline uint32_t le32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Both servers and the kernel end read whatever has arrived and take the records from it
// one by one (as any server that reads ahead, and as vhci_hcd, which pays no system call
// per record), so none of them pays a call per request or reply on the way in; each
// writes one reply or request per record. Large pieces go straight to their destination,
// with what follows them read ahead in the same call.
class BufferedReader {
public:
    explicit BufferedReader(int fd) : fd_(fd), buf_(256 * 1024) {}
    bool read(void* out, size_t n)
    {
        auto* p = static_cast<uint8_t*>(out);
        while (n) {
            if (pos_ == end_) {
                if (n >= kDirect)
                    return readDirect(p, n);
                ssize_t r = ::recv(fd_, buf_.data(), buf_.size(), 0);
                if (r <= 0) {
                    if (r < 0 && errno == EINTR)
                        continue;
                    return false;
                }
                pos_ = 0;
                end_ = size_t(r);
            }
            size_t take = std::min(n, end_ - pos_);
            std::memcpy(p, buf_.data() + pos_, take);
            pos_ += take;
            p += take;
            n -= take;
        }
        return true;
    }

    // Whether a whole raw frame (size prefix and body) is waiting in the buffer.
    bool hasWholeFrame() const
    {
        return end_ - pos_ >= 8 && end_ - pos_ - 8 >= le32(buf_.data() + pos_ + 4);
    }

private:
    static constexpr size_t kDirect = 1024;
    // The buffer is empty: fills out, the bytes behind it landing in the buffer.
    bool readDirect(uint8_t* p, size_t n)
    {
        pos_ = end_ = 0;
        while (n) {
            iovec parts[2] = {{p, n}, {buf_.data(), buf_.size()}};
            msghdr h {};
            h.msg_iov = parts;
            h.msg_iovlen = 2;
            ssize_t r = ::recvmsg(fd_, &h, 0);
            if (r <= 0) {
                if (r < 0 && errno == EINTR)
                    continue;
                return false;
            }
            if (size_t(r) >= n) {
                end_ = size_t(r) - n;
                return true;
            }
            p += r;
            n -= size_t(r);
        }
        return true;
    }

    int fd_;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0, end_ = 0;
};

// Out transfers: the bytes the kernel end sends (incompressible, as most bulk data a
// device takes is as far as the connection's compressor is concerned) and the servers'
// check of what arrived.
constexpr uint32_t kMaxOutBytes = 65536;
const std::vector<uint8_t>& outPattern()
{
    static const std::vector<uint8_t> pattern = [] {
        std::vector<uint8_t> bytes(kMaxOutBytes);
        std::mt19937 rng(25);
        for (uint8_t& b : bytes)
            b = uint8_t(rng() >> 24);
        return bytes;
    }();
    return pattern;
}
// The status a device would answer an out transfer with: its length taken, or -EILSEQ for
// data that are not what the kernel end sent (counted as an error there).
int32_t outTransferResult(const uint8_t* data, uint32_t length)
{
    if (length > kMaxOutBytes || std::memcmp(data, outPattern().data(), length) != 0)
        return -EILSEQ;
    return int32_t(length);
}

// A frame's body as the server takes it: raw, or compressed by the client's connection
// (which tries LZ4 on frames over its limit and sends what saved enough).
bool readFrameBody(BufferedReader& reader, uint32_t compressedSize, uint32_t size, std::vector<uint8_t>& in,
                   std::vector<uint8_t>& packed)
{
    if (size > kMaxMessageSize || compressedSize > kMaxMessageSize)
        return false;
    in.resize(size);
    if (compressedSize == 0)
        return reader.read(in.data(), size);
    packed.resize(compressedSize);
    if (!reader.read(packed.data(), compressedSize))
        return false;
    return LZ4_decompress_safe(reinterpret_cast<const char*>(packed.data()), reinterpret_cast<char*>(in.data()),
                               int(compressedSize), int(size)) == int(size);
}

// The fake server: framed protocol messages (8-byte size prefix) in, raw ones out; answers
// bulk requests from a device that returns `size` bytes for every in request and takes
// every out request's data.
void serverThreadRoutine(int fd)
{
    gHarnessThread = true;
    BufferedReader reader(fd);
    std::vector<uint8_t> in, out, packed;
    for (;;) {
        uint8_t prefix[8];
        if (!reader.read(prefix, 8))
            return;
        if (!readFrameBody(reader, le32(prefix), le32(prefix + 4), in, packed) || in.size() < 33)
            return;
        if (in[0] == MSG_LOGIN) {
            // The daemon path logs in: protocol version 8, a serial of its own.
            uint8_t ack[8 + 33 + 187] = {};
            uint32_t total = 33 + 187;
            std::memcpy(ack + 4, &total, 4);
            ack[8] = MSG_LOGIN_ACK;
            uint32_t plen = 187;
            std::memcpy(ack + 8 + 29, &plen, 4);
            ack[8 + 33] = 8;
            std::memcpy(ack + 8 + 33 + 129, "BENCH-SERVER", 12);
            if (!writeAll(fd, ack, sizeof(ack)))
                return;
            continue;
        }
        if (in[0] != MSG_BULK_TRANSFER || in.size() < 46)
            continue;  // unlinks, pings and the like need no answer here
        uint32_t length = le32(&in[42]);
        bool isIn = in[33] & 0x80;
        uint32_t data = isIn ? length : 0;
        int32_t result = int32_t(length);
        if (!isIn)
            result = in.size() - 46 == length ? outTransferResult(&in[46], length) : -EILSEQ;
        uint32_t total = 33 + 4 + data;
        out.resize(8 + total);
        std::memset(out.data(), 0, 8 + 37);
        uint32_t raw = 0;
        std::memcpy(&out[0], &raw, 4);
        std::memcpy(&out[4], &total, 4);
        uint8_t* m = &out[8];
        m[0] = MSG_BULK_TRANSFER_ACK;
        std::memcpy(m + 5, &in[5], 4);    // sequence number
        std::memcpy(m + 25, &in[25], 4);  // address
        uint32_t plen = 4 + data;
        std::memcpy(m + 29, &plen, 4);
        std::memcpy(m + 33, &result, 4);
        if (!writeAll(fd, out.data(), out.size()))
            return;
    }
}

// The baseline's server: the same work on raw USB/IP records.
void rawServerThreadRoutine(int fd, uint32_t size)
{
    gHarnessThread = true;
    BufferedReader reader(fd);
    std::vector<uint8_t> out(usbip::kRecordSize + size, 0);
    std::vector<uint8_t> outData(kMaxOutBytes);
    uint8_t h[usbip::kRecordSize];
    for (;;) {
        if (!reader.read(h, sizeof(h)))
            return;
        usbip::Request r = usbip::decodeRequest(h);
        usbip::Reply rep;
        rep.command = usbip::RET_SUBMIT;
        rep.seqnum = r.seqnum;
        rep.devid = r.devid;
        rep.direction = r.direction;
        rep.ep = r.ep;
        size_t dataOut = 0;
        if (r.direction == usbip::kDirOut) {
            if (r.transferBufferLength < 0 || uint32_t(r.transferBufferLength) > kMaxOutBytes)
                return;
            if (!reader.read(outData.data(), size_t(r.transferBufferLength)))
                return;
            const int32_t result = outTransferResult(outData.data(), uint32_t(r.transferBufferLength));
            rep.status = result < 0 ? result : 0;
            rep.actualLength = result < 0 ? 0 : result;
        } else {
            rep.actualLength = r.transferBufferLength;
            dataOut = size_t(r.transferBufferLength);
        }
        usbip::encodeReply(rep, out.data());
        if (!writeAll(fd, out.data(), usbip::kRecordSize + dataOut))
            return;
    }
}

// The driver's way to the server for the benchmark: a connection that frames and sends
// on the caller's thread, and a reader that hands each reply to the driver's queue as the
// protocol handler does.
class LoopbackSink : public ServerSink, private ParkedSendOwner {
public:
    explicit LoopbackSink(int fd) : fd_(fd) {}
    bool queueMsg(uint16_t connectionId, Message msg) override { return queueMsgs(connectionId, &msg, 1) == 1; }
    size_t queueMsgs(uint16_t, Message* msgs, size_t count) override
    {
        if (holdWhileParked(msgs, count))
            return count;
        return sendNow(msgs, count);
    }
    // As the connection hands them to the driver's receive thread: the run's frames go
    // out with that thread's next wait (one system call for both); runs handed over while
    // that send still runs wait behind it and follow it in order.
    size_t queueMsgsParked(uint16_t, Message* msgs, size_t count, TxParker& parker) override
    {
        if (holdWhileParked(msgs, count))
            return count;
        const size_t n = std::min(count, kParkMax);
        parkedBytes_ = 0;
        for (size_t i = 0; i < n; ++i) {
            parkedMsgs_[i] = std::move(msgs[i]);
            parkedPrefixes_[i][0] = 0;
            parkedPrefixes_[i][1] = parkedMsgs_[i].size();
            parkedParts_[2 * i] = {parkedPrefixes_[i], 8};
            parkedParts_[2 * i + 1] = {parkedMsgs_[i].data(), parkedMsgs_[i].size()};
            parkedBytes_ += 8 + size_t(parkedMsgs_[i].size());
        }
        parkedCount_ = n;
        parkedHeader_ = {};
        parkedHeader_.msg_iov = parkedParts_;
        parkedHeader_.msg_iovlen = 2 * n;
        {
            std::lock_guard<std::mutex> lock(parkLock_);
            parked_ = true;
        }
        parker.parkSend(*this, fd_, &parkedHeader_);
        if (n < count)
            holdWhileParked(msgs + n, count - n);
        return count;
    }
    bool holdWhileParked(Message* msgs, size_t count)
    {
        std::lock_guard<std::mutex> lock(parkLock_);
        if (!parked_)
            return false;
        for (size_t i = 0; i < count; ++i)
            held_.push_back(std::move(msgs[i]));
        return true;
    }
    void failParkedSend() override { ::shutdown(fd_, SHUT_RDWR); }
    void endParkedSend(long result) override
    {
        // What the socket did not take goes as a blocking write would send it.
        size_t skip = result > 0 ? size_t(result) : 0;
        if (skip < parkedBytes_) {
            iovec* part = parkedParts_;
            int left = int(2 * parkedCount_);
            while (left && skip >= part->iov_len) {
                skip -= part->iov_len;
                ++part;
                --left;
            }
            part->iov_base = static_cast<uint8_t*>(part->iov_base) + skip;
            part->iov_len -= skip;
            sendParts(part, left, parkedBytes_ - (result > 0 ? size_t(result) : 0));
        }
        for (size_t i = 0; i < parkedCount_; ++i)
            parkedMsgs_[i].reset();
        // Whatever waited behind it, still ahead of anything handed over later.
        for (;;) {
            std::vector<Message> held;
            {
                std::lock_guard<std::mutex> lock(parkLock_);
                if (held_.empty()) {
                    parked_ = false;
                    return;
                }
                held.swap(held_);
            }
            sendNow(held.data(), held.size());
        }
    }
    // The requests the driver read in one go leave in one gathered write, as the
    // connection sends them.
    size_t sendNow(Message* msgs, size_t count)
    {
        constexpr size_t kMax = 32;
        uint32_t prefixes[kMax][2];
        iovec parts[2 * kMax];
        size_t done = 0;
        while (done < count) {
            const size_t n = std::min(kMax, count - done);
            size_t total = 0;
            for (size_t i = 0; i < n; ++i) {
                Message& msg = msgs[done + i];
                prefixes[i][0] = 0;
                prefixes[i][1] = msg.size();
                parts[2 * i] = {prefixes[i], 8};
                parts[2 * i + 1] = {msg.data(), msg.size()};
                total += 8 + size_t(msg.size());
            }
            if (!sendParts(parts, int(2 * n), total))
                return done;
            for (size_t i = 0; i < n; ++i)
                msgs[done + i].reset();
            done += n;
        }
        return done;
    }
    bool sendParts(iovec* parts, int count, size_t left)
    {
        msghdr h {};
        h.msg_iov = parts;
        h.msg_iovlen = size_t(count);
        std::lock_guard<std::mutex> lock(mutex_);
        while (left) {
            ssize_t w = ::sendmsg(fd_, &h, MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            left -= size_t(w);
            size_t skip = size_t(w);
            while (h.msg_iovlen && skip >= h.msg_iov->iov_len) {
                skip -= h.msg_iov->iov_len;
                ++h.msg_iov;
                --h.msg_iovlen;
            }
            if (h.msg_iovlen) {
                h.msg_iov->iov_base = static_cast<uint8_t*>(h.msg_iov->iov_base) + skip;
                h.msg_iov->iov_len -= skip;
            }
        }
        return true;
    }
    bool serverVersion(uint16_t, ServerVersion& out) override
    {
        out = {4, 9, 0};
        return true;
    }
    // Reads ahead and hands every reply over, saying when more are at hand, as the
    // connection's receiving thread does.
    void readerThreadRoutine(ClientDriver* driver)
    {
        BufferedReader reader(fd_);
        for (;;) {
            uint8_t prefix[8];
            if (!reader.read(prefix, 8))
                break;
            uint32_t size = le32(prefix + 4);
            Message msg = Message::createUninitialized(size);
            if (!msg || !reader.read(msg.data(), size))
                break;
            driver->driverTxPutBatch(msg.release(), 1, reader.hasWholeFrame());
        }
        driver->driverTxFlush();
    }

private:
    static constexpr size_t kParkMax = 32;
    std::mutex parkLock_;
    bool parked_ = false;
    std::vector<Message> held_;
    Message parkedMsgs_[kParkMax];
    uint32_t parkedPrefixes_[kParkMax][2] = {};
    iovec parkedParts_[2 * kParkMax] = {};
    size_t parkedCount_ = 0;
    size_t parkedBytes_ = 0;
    msghdr parkedHeader_ {};
    int fd_;
    std::mutex mutex_;
};

// The kernel's end: keeps `depth` bulk requests outstanding, in ones each answered with
// `size` bytes or out ones each carrying `size` bytes; one benchmark iteration per answer.
// Like vhci_hcd it sends each request on its own (an out request's header and data in one
// write) and takes the replies from what has arrived, so the path measured, not the
// kernel end's own calls, sets the pace.
void runKernelSide(benchmark::State& state, int fd, uint32_t devid, uint32_t size, int depth,
                   const std::function<uint64_t()>& allocations, uint32_t direction = usbip::kDirIn)
{
    std::vector<Clock::time_point> sentAt(1u << 16);
    std::vector<double> latencies;
    latencies.reserve(1u << 20);
    std::vector<uint8_t> data(size);
    const bool out = direction == usbip::kDirOut;
    // An out request: its header, then its data, sent whole.
    std::vector<uint8_t> request(usbip::kRecordSize + (out ? size : 0));
    if (out)
        std::memcpy(request.data() + usbip::kRecordSize, outPattern().data(), std::min(size, kMaxOutBytes));
    uint32_t nextSeq = 1;
    uint64_t errors = 0, outstanding = 0;
    auto submit = [&] {
        usbip::Request r;
        r.command = usbip::CMD_SUBMIT;
        r.seqnum = nextSeq++;
        r.devid = devid;
        r.direction = direction;
        r.ep = out ? 2 : 1;
        r.transferBufferLength = int32_t(size);
        usbip::encodeRequest(r, request.data());
        sentAt[r.seqnum & 0xffff] = Clock::now();
        writeAll(fd, request.data(), request.size());
        ++outstanding;
    };
    BufferedReader replies(fd);
    auto complete = [&]() -> bool {
        uint8_t h[usbip::kRecordSize];
        if (!replies.read(h, sizeof(h)))
            return false;
        usbip::Reply rep = usbip::decodeReply(h);
        if (rep.actualLength < 0 || size_t(rep.actualLength) > data.size())
            return false;  // more than was asked for: the stream cannot be trusted
        if (!out && rep.actualLength > 0 && !replies.read(data.data(), size_t(rep.actualLength)))
            return false;
        if (rep.command != usbip::RET_SUBMIT || rep.status != 0 || rep.actualLength != int32_t(size))
            ++errors;
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sentAt[rep.seqnum & 0xffff]).count());
        --outstanding;
        return true;
    };
    gHarnessThread = true;
    for (int i = 0; i < depth; ++i)
        submit();
    uint64_t allocBefore = allocations ? allocations() : 0;
    const uint64_t callsBefore = pathSyscalls();
    const uint64_t entersBefore = RingWaiter::enterCalls();
    const uint64_t writesBefore = gWrites.load();
    // Descriptor numbers are reused between runs: their sockets are looked at afresh.
    for (auto& d : gDomains)
        d.store(0, std::memory_order_relaxed);
    uint64_t sidesBefore[kSides];
    for (int i = 0; i < kSides; ++i)
        sidesBefore[i] = gSideCalls[i].load();
    const long switchesBefore = voluntarySwitches();
    const double cpuBefore = processCpuMicros();
    uint64_t done = 0;
    for (auto _ : state) {
        if (!complete()) {
            state.SkipWithError("socket closed");
            break;
        }
        ++done;
        submit();
    }
    uint64_t allocAfter = allocations ? allocations() : 0;
    const uint64_t callsAfter = pathSyscalls();
    const uint64_t entersAfter = RingWaiter::enterCalls();
    const uint64_t writesAfter = gWrites.load();
    uint64_t sidesAfter[kSides];
    for (int i = 0; i < kSides; ++i)
        sidesAfter[i] = gSideCalls[i].load();
    const long switchesAfter = voluntarySwitches();
    const double cpuAfter = processCpuMicros();
    // Drain; whatever does not come back within a second is unanswered.
    timeval tv {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    while (outstanding && complete()) {
    }
    tv = {0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double q) { return latencies.empty() ? 0.0 : latencies[size_t(q * double(latencies.size() - 1))]; };
    state.SetItemsProcessed(int64_t(done));
    state.SetBytesProcessed(int64_t(done) * int64_t(size));
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["errors"] = double(errors);
    state.counters["unanswered"] = double(outstanding);
    state.counters["syscalls_per_urb"] = done ? double(callsAfter - callsBefore) / double(done) : 0;
    state.counters["ring_enters_per_urb"] = done ? double(entersAfter - entersBefore) / double(done) : 0;
    state.counters["writes_per_urb"] = done ? double(writesAfter - writesBefore) / double(done) : 0;
    static const char* const sideNames[kSides] = {"tcp_reads_per_urb", "tcp_writes_per_urb", "unix_reads_per_urb",
                                                   "unix_writes_per_urb"};
    for (int i = 0; i < kSides; ++i)
        state.counters[sideNames[i]] = done ? double(sidesAfter[i] - sidesBefore[i]) / double(done) : 0;
    state.counters["csw_per_urb"] = done ? double(switchesAfter - switchesBefore) / double(done) : 0;
    state.counters["process_cpu_us_per_urb"] = done ? (cpuAfter - cpuBefore) / double(done) : 0;
    gHarnessThread = false;
    if (allocations)
        state.counters["allocs_per_urb"] = done ? double(allocAfter - allocBefore) / double(done) : 0;
}

// A bind acknowledgement for a device with bulk in endpoint 0x81 and bulk out endpoint
// 0x02 (connection 1, address 5); waits until the driver has attached it.
void attachBenchDevice(LinuxClientDriver& driver, const int& kernelFd)
{
    std::vector<uint8_t> desc = {18, 1, 0, 2, 0xff, 0, 0, 64, 0x09, 0x12, 0x34, 0x56, 0, 1, 1, 2, 3, 1,
                                 9, 2, 32, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 0xff, 0, 0, 0,
                                 7, 5, 0x81, 2, 0, 2, 0, 7, 5, 0x02, 2, 0, 2, 0};
    Message ack = Message::create(MSG_BIND_ACK, 5 + 65553 + 1);
    ack.header().address = 5;
    ack.data()[37] = 2;
    std::memcpy(ack.data() + 38, desc.data(), desc.size());
    driver.driverTxPut(ack.release(), 1);
    for (int i = 0; i < 1000 && (driver.attachedPort(1, 5) == 0 || kernelFd < 0); ++i)
        usleep(1000);
}

// Runs the application's queued events until pred holds (10 s at most).
bool pumpUntil(const std::function<bool()>& pred)
{
    for (int i = 0; i < 5000; ++i) {
        wxTheApp->ProcessPendingEvents();
        if (pred())
            return true;
        usleep(2000);
    }
    return false;
}

// The daemon's way to the server: the connection manager, as the application hands it to
// the driver.
class ManagerSink : public ServerSink {
public:
    explicit ManagerSink(ConnectionManager& m) : manager(m) {}
    bool queueMsg(uint16_t connectionId, Message msg) override { return manager.queueMsg(connectionId, msg); }
    // As the application's sink does: the driver's run of requests in one call.
    size_t queueMsgs(uint16_t connectionId, Message* msgs, size_t count) override
    {
        return manager.queueMsgs(connectionId, msgs, count);
    }
    size_t queueMsgsParked(uint16_t connectionId, Message* msgs, size_t count, TxParker& parker) override
    {
        return manager.queueMsgsParked(connectionId, msgs, count, parker);
    }
    bool serverVersion(uint16_t, ServerVersion& out) override
    {
        out = {4, 9, 0};
        return true;
    }

private:
    ConnectionManager& manager;
};

// The real driver behind the real connection: requests cross the connection's transmit
// side, replies its receiving thread and protocol handler.
void runDaemon(benchmark::State& state, uint32_t direction)
{
    const uint32_t size = uint32_t(state.range(0));
    const int depth = int(state.range(1));
    auto [linkClient, linkServer] = loopbackTcpPair(true);
    std::thread server(serverThreadRoutine, linkServer);
    MemorySettingsApplication app;
    app.set("/General/ClientId", "bench");
    std::atomic<ClientDriver*> driverPtr {nullptr};
    auto manager = std::make_unique<ConnectionManager>(&app, [&]() -> ClientDriver* { return driverPtr.load(); });
    auto vhci = std::make_shared<FakeVhci>();
    int kernelFd = -1;
    uint32_t devid = 0;
    vhci->takeSocket = [&](int fd, uint32_t id, int) {
        kernelFd = fd;
        devid = id;
    };
    ClientDriverSeams seams;
    seams.server = std::make_shared<ManagerSink>(*manager);
    seams.vhci = vhci;
    seams.kernel = KernelVersion {6, 1};
    seams.listenerName = "qx_usbip_bench_" + std::to_string(::getpid());
    auto driver = std::make_unique<LinuxClientDriver>(nullptr, seams);
    bool ready = driver->start();
    driverPtr = driver.get();
    if (ready) {
        LookupStateChangePayload found;
        found.transport = std::make_shared<TCPTransport>(linkClient, &app, "127.0.0.1", 7575, false);
        found.name = "bench";
        postEvent(EVT_SERVER_FOUND, found);
        ready = pumpUntil([&] {
            bool handler = false;
            manager->forEachConnection([&](Connection& c) { handler = handler || c.getProtocolHandler(); });
            return handler;
        });
    }
    if (!ready) {
        state.SkipWithError("connection did not log in");
    } else {
        attachBenchDevice(*driver, kernelFd);
        if (kernelFd < 0)
            state.SkipWithError("device did not attach");
        else
            runKernelSide(state, kernelFd, devid, size, depth, [] { return gAllocations.load(); }, direction);
    }
    driver->stop();
    struct Stopped : wxEvtHandler {
        bool done = false;
        void onDone(wxThreadEvent&) { done = true; }
    } stopped;
    wxTheApp->Bind(wxEVT_THREAD, &Stopped::onDone, &stopped, EVT_SHUTDOWN_COMPLETE);
    postEvent(EVT_STOP_CONNECTIONS);
    pumpUntil([&] { return stopped.done; });
    wxTheApp->Unbind(wxEVT_THREAD, &Stopped::onDone, &stopped, EVT_SHUTDOWN_COMPLETE);
    ::shutdown(linkServer, SHUT_RDWR);
    server.join();
    driverPtr = nullptr;
    manager.reset();
    driver.reset();
    wxTheApp->ProcessPendingEvents();
    if (kernelFd >= 0)
        ::close(kernelFd);
    ::close(linkServer);
}

// The real driver, attached through the fake vhci_hcd.
void runDriver(benchmark::State& state, uint32_t direction)
{
    const uint32_t size = uint32_t(state.range(0));
    const int depth = int(state.range(1));
    auto [linkClient, linkServer] = loopbackTcpPair(true);
    std::thread server(serverThreadRoutine, linkServer);
    auto sink = std::make_shared<LoopbackSink>(linkClient);
    auto vhci = std::make_shared<FakeVhci>();
    int kernelFd = -1;
    uint32_t devid = 0;
    vhci->takeSocket = [&](int fd, uint32_t id, int) {
        kernelFd = fd;
        devid = id;
    };
    ClientDriverSeams seams;
    seams.server = sink;
    seams.vhci = vhci;
    seams.kernel = KernelVersion {6, 1};
    seams.listenerName = "qx_usbip_bench_" + std::to_string(::getpid());
    auto driver = std::make_unique<LinuxClientDriver>(nullptr, seams);
    if (!driver->start()) {
        state.SkipWithError("driver did not start");
        return;
    }
    std::thread reader([&] { sink->readerThreadRoutine(driver.get()); });

    attachBenchDevice(*driver, kernelFd);
    if (kernelFd < 0) {
        state.SkipWithError("device did not attach");
    } else {
        runKernelSide(state, kernelFd, devid, size, depth, [] { return gAllocations.load(); }, direction);
    }
    driver->stop();
    ::shutdown(linkClient, SHUT_RDWR);
    ::shutdown(linkServer, SHUT_RDWR);
    reader.join();
    server.join();
    driver.reset();
    if (kernelFd >= 0)
        ::close(kernelFd);
    ::close(linkClient);
    ::close(linkServer);
}

// The same hops through a forwarder that only copies bytes.
void runRelay(benchmark::State& state, uint32_t direction)
{
    const uint32_t size = uint32_t(state.range(0));
    const int depth = int(state.range(1));
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    auto [linkClient, linkServer] = loopbackTcpPair(true);
    std::thread server(rawServerThreadRoutine, linkServer, size);
    auto pump = [](int from, int to) {
        std::vector<uint8_t> buf(256 * 1024);
        for (;;) {
            ssize_t r = ::recv(from, buf.data(), buf.size(), 0);
            if (r <= 0 || !writeAll(to, buf.data(), size_t(r)))
                return;
        }
    };
    std::thread up(pump, pair[1], linkClient);
    std::thread down(pump, linkClient, pair[1]);
    runKernelSide(state, pair[0], 4, size, depth, nullptr, direction);
    ::shutdown(pair[0], SHUT_RDWR);
    ::shutdown(pair[1], SHUT_RDWR);
    ::shutdown(linkClient, SHUT_RDWR);
    ::shutdown(linkServer, SHUT_RDWR);
    up.join();
    down.join();
    server.join();
    for (int fd : {pair[0], pair[1], linkClient, linkServer})
        ::close(fd);
}

// One second of requests per row; QX_BENCH_ITERATIONS=n instead: one run of exactly n, for
// instruction counts (callgrind) divided by the requests, where two such counts make the
// set-up and the end cancel out.
void timing(benchmark::internal::Benchmark* b)
{
    b->UseRealTime()->Unit(benchmark::kMicrosecond);
    if (const char* n = std::getenv("QX_BENCH_ITERATIONS"); n && std::atoll(n) > 0)
        b->Iterations(std::atoll(n));
    else
        b->MinTime(1.0);
}

void args(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"size", "depth"});
    for (int size : {64, 512, 16384, 65536})
        b->Args({size, 1})->Args({size, 8});
    timing(b);
}

void BM_Relay(benchmark::State& state)
{
    runRelay(state, usbip::kDirIn);
}
void BM_Driver(benchmark::State& state)
{
    runDriver(state, usbip::kDirIn);
}
void BM_Daemon(benchmark::State& state)
{
    runDaemon(state, usbip::kDirIn);
}
BENCHMARK(BM_Relay)->Apply(args);
BENCHMARK(BM_Driver)->Apply(args);
BENCHMARK(BM_Daemon)->Apply(args);

// Bulk out: the rows the device's in rows have at depth 1 and 8 (64 B: the request's own
// cost, with hardly any data).
void outArgs(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"size", "depth"});
    for (int size : {64, 512, 16384})
        b->Args({size, 1})->Args({size, 8});
    b->Args({65536, 8});
    timing(b);
}
void BM_RelayOut(benchmark::State& state)
{
    runRelay(state, usbip::kDirOut);
}
void BM_DriverOut(benchmark::State& state)
{
    runDriver(state, usbip::kDirOut);
}
void BM_DaemonOut(benchmark::State& state)
{
    runDaemon(state, usbip::kDirOut);
}
BENCHMARK(BM_RelayOut)->Apply(outArgs);
BENCHMARK(BM_DriverOut)->Apply(outArgs);
BENCHMARK(BM_DaemonOut)->Apply(outArgs);

}  // namespace

int main(int argc, char** argv)
{
    wxApp::SetInstance(new wxAppConsole());
    int wxArgc = 1;
    char name[] = "qx-usbip-bench";
    char* wxArgv[] = {name, nullptr};
    wxInitializer init(wxArgc, wxArgv);
    wxLog::EnableLogging(false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
