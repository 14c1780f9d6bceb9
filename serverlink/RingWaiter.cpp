#include "serverlink/RingWaiter.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
std::atomic<uint64_t> gEnterCalls {0};

bool environmentIs(const char* name, const char* value)
{
    const char* v = std::getenv(name);
    return v && std::strcmp(v, value) == 0;
}
std::atomic<bool> gEnabled {!environmentIs("QX_IO_URING", "0")};
std::atomic<bool> gAdaptive {!environmentIs("QX_IO_URING", "ring")};
std::atomic<bool> gPollFirst {!environmentIs("QX_IO_URING_POLL_FIRST", "0")};

// How long a thread that goes away waits for its send before the stream is failed.
constexpr auto kFinishGrace = std::chrono::seconds(1);
// In flight at most: the send, the read, two kick reads.
constexpr unsigned kEntries = 8;
// A kick adds this much to the semaphore eventfd: one per armed kick read, so a kick
// completes two entries and by itself satisfies a wait for two.
constexpr uint64_t kKickValue = 2;

// The thread sanitizer learns of the order a socket gives (what one thread did before it
// sent is seen by the thread that received the bytes) from the C library's calls on the
// descriptor, and the ring's transfers happen in the kernel out of its sight. In that
// build alone, a call of no bytes on the same descriptor tells it.
#if defined(__SANITIZE_THREAD__)
void sanitizerSeesSend(int fd)
{
    const ssize_t r = ::write(fd, "", 0);
    (void)r;
}
void sanitizerSeesReceive(int fd)
{
    char none;
    const ssize_t r = ::read(fd, &none, 0);
    (void)r;
}
#else
void sanitizerSeesSend(int) {}
void sanitizerSeesReceive(int) {}
#endif

bool probeOps(io_uring& ring)
{
    io_uring_probe* probe = io_uring_get_probe_ring(&ring);
    if (!probe)
        return false;
    const bool ok = io_uring_opcode_supported(probe, IORING_OP_SENDMSG)
                    && io_uring_opcode_supported(probe, IORING_OP_RECV)
                    && io_uring_opcode_supported(probe, IORING_OP_RECVMSG)
                    && io_uring_opcode_supported(probe, IORING_OP_READ);
    io_uring_free_probe(probe);
    return ok;
}
}  // namespace

void RingWaiter::setEnabled(bool enabled)
{
    gEnabled.store(enabled);
}

bool RingWaiter::enabled()
{
    return gEnabled.load();
}

void RingWaiter::setAdaptive(bool adaptive)
{
    gAdaptive.store(adaptive);
}

bool RingWaiter::adaptive()
{
    return gAdaptive.load();
}

void RingWaiter::setPollFirst(bool pollFirst)
{
    gPollFirst.store(pollFirst);
}

bool RingWaiter::pollFirst()
{
    return gPollFirst.load();
}

uint64_t RingWaiter::enterCalls()
{
    return gEnterCalls.load(std::memory_order_relaxed);
}

RingWaiter::RingWaiter()
{
    if (!enabled())
        return;
    // Completions are run by this thread when it waits, not by interrupts of its work;
    // kernels before 6.1 refuse the flags and get the plain ring.
    io_uring_params params {};
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    int r = io_uring_queue_init_params(kEntries, &ring_, &params);
    // The deferred completions came with 6.1, after the read flag that waits for data
    // first (5.19): a kernel that takes the one knows the other.
    pollFirstOk_ = r == 0;
    if (r == -EINVAL) {
        params = {};
        r = io_uring_queue_init_params(kEntries, &ring_, &params);
    }
    if (r < 0)
        return;  // ENOSYS, EPERM (seccomp, io_uring_disabled), ENOMEM: the plain path
    // Without fast poll a waiting socket read would take a kernel worker thread.
    if (!(params.features & IORING_FEAT_FAST_POLL) || !probeOps(ring_)) {
        io_uring_queue_exit(&ring_);
        return;
    }
    kickFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_SEMAPHORE);
    if (kickFd_ < 0) {
        io_uring_queue_exit(&ring_);
        return;
    }
    ready_ = true;
}

RingWaiter::~RingWaiter()
{
    if (!ready_)
        return;
    finishSend();
    io_uring_queue_exit(&ring_);
    ::close(kickFd_);
}

void RingWaiter::finishSend()
{
    // The owner's transmit side stays ours until the send has ended: wait for it, and
    // once the grace period is over have the owner fail its stream, which ends the send.
    const auto deadline = std::chrono::steady_clock::now() + kFinishGrace;
    bool failing = false;
    while (owner_) {
        if (!failing && std::chrono::steady_clock::now() >= deadline) {
            failing = true;
            owner_->failParkedSend();
        }
        sendQueued_ = false;
        __kernel_timespec slice {0, 100 * 1000 * 1000};
        io_uring_cqe* cqe = nullptr;
        gEnterCalls.fetch_add(1, std::memory_order_relaxed);
        const int r = io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, failing ? nullptr : &slice, nullptr);
        // A ring that cannot even wait any more after the stream was failed: the send is
        // taken as not sent (the failed stream takes nothing more anyway).
        if (r < 0 && failing && r != -ETIME && r != -EINTR && r != -EAGAIN && r != -EBUSY)
            endSend(r);
        reapAll();
    }
}

io_uring_sqe* RingWaiter::nextSqe()
{
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    if (!sqe) {
        // Never with at most four in flight in eight entries; submit and take one anyway.
        io_uring_submit(&ring_);
        gEnterCalls.fetch_add(1, std::memory_order_relaxed);
        sqe = io_uring_get_sqe(&ring_);
    }
    return sqe;
}

void RingWaiter::armKicks()
{
    while (kicksArmed_ < 2) {
        io_uring_sqe* sqe = nextSqe();
        const int slot = kicksArmed_ == 0 ? 0 : 1;
        io_uring_prep_read(sqe, kickFd_, &kickValue_[slot], sizeof(kickValue_[slot]), 0);
        io_uring_sqe_set_data64(sqe, slot == 0 ? kKick0 : kKick1);
        ++kicksArmed_;
    }
}

void RingWaiter::parkSend(ParkedSendOwner& owner, int fd, const msghdr* header)
{
    sanitizerSeesSend(fd);
    io_uring_sqe* sqe = nextSqe();
    // The kernel finishes a send the socket takes only in part itself, as a blocking
    // write would; the completion comes when all is taken (or the stream failed).
    io_uring_prep_sendmsg(sqe, fd, header, MSG_WAITALL | MSG_NOSIGNAL);
    io_uring_sqe_set_data64(sqe, kSend);
    owner_ = &owner;
    sendQueued_ = true;
    armKicks();
}

void RingWaiter::kick()
{
    const uint64_t value = kKickValue;
    ssize_t r;
    do {
        r = ::write(kickFd_, &value, sizeof(value));
    } while (r < 0 && errno == EINTR);
}

bool RingWaiter::enter(unsigned wait)
{
    sendQueued_ = false;
    gEnterCalls.fetch_add(1, std::memory_order_relaxed);
    const int r = io_uring_submit_and_wait(&ring_, wait);
    if (r < 0) {
        errno = -r;
        return false;
    }
    return true;
}

void RingWaiter::endSend(long result)
{
    ParkedSendOwner* owner = owner_;
    owner_ = nullptr;
    if (owner)
        owner->endParkedSend(result);
}

void RingWaiter::reapAll()
{
    // Every completion is taken before the next wait, so the count waited for is exact.
    unsigned head;
    unsigned seen = 0;
    io_uring_cqe* cqe;
    long sendResult = 0;
    bool sendEnded = false;
    io_uring_for_each_cqe(&ring_, head, cqe)
    {
        ++seen;
        switch (io_uring_cqe_get_data64(cqe)) {
        case kSend:
            sendEnded = true;
            sendResult = cqe->res;
            break;
        case kRecv:
            recvRunning_ = false;
            recvDone_ = true;
            recvResult_ = cqe->res;
            break;
        case kKick0:
        case kKick1:
            --kicksArmed_;
            break;
        default:
            break;
        }
    }
    io_uring_cq_advance(&ring_, seen);
    if (sendEnded)
        endSend(sendResult);
}

ssize_t RingWaiter::recv(int fd, void* buf, size_t len, int flags, bool pollFirst)
{
    const bool first = pollFirst && pollFirstOk_;
    return receive(fd, [&](io_uring_sqe* sqe) {
        io_uring_prep_recv(sqe, fd, buf, len, flags);
        if (first)
            sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
    });
}

ssize_t RingWaiter::recvv(int fd, iovec* parts, int count, bool pollFirst)
{
    const bool first = pollFirst && pollFirstOk_;
    recvHeader_ = {};
    recvHeader_.msg_iov = parts;
    recvHeader_.msg_iovlen = size_t(count);
    return receive(fd, [&](io_uring_sqe* sqe) {
        io_uring_prep_recvmsg(sqe, fd, &recvHeader_, 0);
        if (first)
            sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
    });
}

template <typename Prepare>
ssize_t RingWaiter::receive(int fd, Prepare prepare)
{
    for (;;) {
        io_uring_sqe* sqe = nextSqe();
        prepare(sqe);
        io_uring_sqe_set_data64(sqe, kRecv);
        recvRunning_ = true;
        recvDone_ = false;
        while (!recvDone_) {
            if (owner_ && kicksArmed_ < 2)
                armKicks();
            // With a send just parked: its completion comes at once when the socket takes
            // it, so the call sleeps on until the read completes or a kick comes (a kick
            // completes two entries). Otherwise the first of them ends the wait.
            const unsigned wait = sendQueued_ ? 2 : 1;
            if (!enter(wait)) {
                const int err = errno;
                reapAll();
                if (err == EINTR || err == EAGAIN || err == EBUSY)
                    continue;  // interrupted, or completions to take first
                if (recvDone_)
                    break;
                // The call itself fails: the reader ends as on a failed read; a send still
                // queued or running is seen to by finishSend.
                errno = err;
                return -1;
            }
            reapAll();
        }
        if (recvResult_ == -EINTR || recvResult_ == -ECANCELED)
            continue;  // nothing was read: read again
        sanitizerSeesReceive(fd);
        if (recvResult_ < 0) {
            errno = int(-recvResult_);
            return -1;
        }
        return ssize_t(recvResult_);
    }
}
