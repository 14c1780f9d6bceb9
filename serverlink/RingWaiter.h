#pragma once
// One receive thread's io_uring: the read of its device socket and a send parked with it
// (the requests read last time, on their way to the server) go to the kernel in one system
// call, which then sleeps until the next requests come. Used by that thread alone, except
// kick().
//
// Where io_uring cannot be had (an old kernel, a seccomp filter, io_uring_disabled) ok() is
// false and the thread reads with recv as before.

#include <liburing.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>

#include "core/TxParker.h"

class RingWaiter : public TxParker {
public:
    RingWaiter();
    // A send still running is waited for and ended first: its owner's transmit side is
    // held until then.
    ~RingWaiter() override;
    RingWaiter(const RingWaiter&) = delete;
    RingWaiter& operator=(const RingWaiter&) = delete;

    bool ok() const { return ready_; }
    // Waits for a parked send to end and ends it (the owner's transmit side is free again);
    // after a grace period the owner is asked to fail the stream.
    void finishSend();
    // Like recv(fd, buf, len, flags) (-1 with errno on failure), submitted with the parked
    // send; returns once the read has completed, having ended the send if its completion
    // was seen meanwhile. buf is the kernel's until then. pollFirst: the socket is known
    // to have been empty a moment ago, so the kernel waits for data before trying (no
    // failed attempt first); ignored where the kernel cannot.
    ssize_t recv(int fd, void* buf, size_t len, int flags = 0, bool pollFirst = false);
    // The same into several buffers in order (like recvmsg without flags): what the kernel
    // holds fills them as far as it goes. parts is the kernel's until it returns.
    ssize_t recvv(int fd, iovec* parts, int count, bool pollFirst = false);
    // A send is parked (queued or running): the owner's transmit side is still this
    // thread's, so its next wait must be through the ring to see the send end.
    bool sendParked() const { return owner_ != nullptr; }

    void parkSend(ParkedSendOwner& owner, int fd, const msghdr* header) override;
    void kick() override;

    // Whether waiters made from now on may use io_uring (the fallback is forced with false;
    // QX_IO_URING=0 in the environment sets false at start).
    static void setEnabled(bool enabled);
    static bool enabled();
    // Whether a thread with a ring uses it only while requests come in runs, and plain
    // calls while they come one at a time (QX_IO_URING=ring in the environment: always
    // through the ring); and whether a read after one that emptied the socket waits for
    // data before trying (QX_IO_URING_POLL_FIRST=0: never). Both read by readers made later.
    static void setAdaptive(bool adaptive);
    static bool adaptive();
    static void setPollFirst(bool pollFirst);
    static bool pollFirst();
    // io_uring_enter calls made by every waiter of the process so far: liburing makes them
    // without the C library's wrappers, so a count of system calls adds these.
    static uint64_t enterCalls();

private:
    enum Tag : uint64_t { kSend = 1, kRecv, kKick0, kKick1 };
    io_uring_sqe* nextSqe();
    void armKicks();
    // Submits what is queued and waits for at least wait completions; false (errno) on a
    // failure of the call itself.
    bool enter(unsigned wait);
    void reapAll();
    void endSend(long result);
    // Submits the read prepare() describes (with whatever send is parked) and waits for it.
    template <typename Prepare>
    ssize_t receive(int fd, Prepare prepare);

    io_uring ring_ {};
    bool ready_ = false;
    bool pollFirstOk_ = false;  // the kernel knows IORING_RECVSEND_POLL_FIRST
    int kickFd_ = -1;
    uint64_t kickValue_[2] = {};
    ParkedSendOwner* owner_ = nullptr;  // set while a send is parked (queued or running)
    bool sendQueued_ = false;           // its entry has not reached the kernel yet
    int kicksArmed_ = 0;
    bool recvRunning_ = false;
    bool recvDone_ = false;
    long recvResult_ = 0;
    msghdr recvHeader_ {};  // recvv's, the kernel's while its read runs
};
