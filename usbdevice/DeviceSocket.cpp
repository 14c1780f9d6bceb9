#include "usbdevice/DeviceSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

DeviceSocket::~DeviceSocket()
{
    ::close(fd_);
}

int DeviceSocket::writeRecord(iovec* parts, int count)
{
    return write(parts, count, false, false);
}

int DeviceSocket::tryWriteRecord(iovec*& parts, int& count)
{
    return write(parts, count, true, false);
}

int DeviceSocket::finishRecord(iovec* parts, int count)
{
    return write(parts, count, false, true);
}

int DeviceSocket::write(iovec*& parts, int& count, bool noWait, bool resume)
{
    std::unique_lock<std::mutex> lock(writeLock_, std::defer_lock);
    if (!noWait) {
        lock.lock();
    } else if (!lock.try_lock() || (recordOpen_ && !closed_)) {
        return EAGAIN;  // another writer is busy with this socket: nothing written
    }
    // A record left half written belongs to the one who finishes it: nobody cuts in.
    if (!resume)
        recordDone_.wait(lock, [&] { return !recordOpen_ || closed_; });
    auto end = [&](int result) {
        if (recordOpen_) {
            recordOpen_ = false;
            recordDone_.notify_all();
        }
        return result;
    };
    if (closed_)
        return end(EBADF);
    msghdr msg {};
    while (count > 0) {
        msg.msg_iov = parts;
        msg.msg_iovlen = size_t(count);
        ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | (noWait ? MSG_DONTWAIT : 0));
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (noWait && (errno == EAGAIN || errno == EWOULDBLOCK))
                return EAGAIN;  // parts and count say what is left; recordOpen_ once begun
            int err = errno;
            ::shutdown(fd_, SHUT_RDWR);
            return end(err);
        }
        size_t left = size_t(sent);
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
        // A zero-length tail part would otherwise end the loop with nothing to send.
        while (count > 0 && parts->iov_len == 0) {
            ++parts;
            --count;
        }
        // Only a record left half written is opened for others to wait on: one written
        // whole in a single call needs no wake-up at its end.
        if (noWait && sent > 0 && count > 0)
            recordOpen_ = true;
    }
    return end(0);
}

int DeviceSocket::writeRecord(const void* data, size_t len)
{
    iovec part {const_cast<void*>(data), len};
    return writeRecord(&part, 1);
}

void DeviceSocket::setWaker(TxParker* waker)
{
    std::lock_guard<std::mutex> lock(wakerLock_);
    waker_ = waker;
}

void DeviceSocket::wake()
{
    std::lock_guard<std::mutex> lock(wakerLock_);
    if (waker_)
        waker_->kick();
}

void DeviceSocket::shutdown()
{
    // Not the write lock: this must wake a writer that blocks while holding it. The
    // descriptor stays valid for the object's whole life.
    ::shutdown(fd_, SHUT_RDWR);
    wake();
}

void DeviceSocket::close()
{
    ::shutdown(fd_, SHUT_RDWR);
    wake();
    std::lock_guard<std::mutex> lock(writeLock_);
    closed_ = true;
    recordDone_.notify_all();
}
