#pragma once
// One device's USB/IP socket, shared by the receive thread that reads it and the threads
// that write replies to it. Writes hold the socket's own lock, so records never interleave.
// The descriptor is closed only when the last holder lets go, so its number cannot be
// handed out to another device while a late reply may still be written to it; and once
// the device is gone (close()), nothing more is written at all.

#include <sys/uio.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "core/TxParker.h"

class DeviceSocket {
public:
    explicit DeviceSocket(int fd) : fd_(fd) {}
    ~DeviceSocket();
    DeviceSocket(const DeviceSocket&) = delete;
    DeviceSocket& operator=(const DeviceSocket&) = delete;

    // Writes one whole record (gathered parts), continuing after partial writes. Returns 0,
    // or the error number; after a hard error the socket is shut down, since a record cut
    // in two would leave the kernel reading garbage. EBADF when already closed.
    int writeRecord(iovec* parts, int count);
    // Writes what the socket takes at once, never waiting (not for another writer either).
    // EAGAIN when some is left: parts and count then
    // describe the rest, and once part of the record went out no other writer gets in
    // until finishRecord() has written the rest (or the socket failed or was closed).
    int tryWriteRecord(iovec*& parts, int& count);
    // Writes the rest of a record that tryWriteRecord() left, waiting as writeRecord does.
    int finishRecord(iovec* parts, int count);
    int writeRecord(const void* data, size_t len);
    // Wakes a reader or writer blocked on the socket (a reader then sees the end of the
    // stream, a writer an error).
    void shutdown();
    // Ends the socket's use: later writes fail with EBADF; the descriptor itself is closed
    // with the last holder.
    void close();
    // For reading only; the receive thread that owns the reading side uses it.
    int fd() const { return fd_; }
    // The receive thread's waiter, kicked by shutdown() and close(): a read that waits
    // together with a send the server does not take returns only when kicked. Set and
    // cleared (null) by the receive thread.
    void setWaker(TxParker* waker);

private:
    int write(iovec*& parts, int& count, bool noWait, bool resume);

    std::mutex writeLock_;
    std::condition_variable recordDone_;
    bool recordOpen_ = false;  // a record is half written; its finisher is elsewhere
    int fd_;
    bool closed_ = false;
    std::mutex wakerLock_;
    TxParker* waker_ = nullptr;
    void wake();
};
