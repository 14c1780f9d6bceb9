/*
 * Shares one descriptor among copies through a Holder, whose mutex lets just one caller of release
 * obtain it.
 */
#include "core/SharedFd.h"

#include <unistd.h>

SharedFd::SharedFd(int fd) : holder_(fd >= 0 ? std::make_shared<Holder>(fd) : nullptr) {}

SharedFd::Holder::~Holder()
{
    if (fd >= 0)
        ::close(fd);
}

int SharedFd::get() const
{
    if (!holder_)
        return -1;
    std::lock_guard<std::mutex> lock(holder_->mutex);
    return holder_->fd;
}

int SharedFd::release() const
{
    if (!holder_)
        return -1;
    std::lock_guard<std::mutex> lock(holder_->mutex);
    int fd = holder_->fd;
    // Tells later callers and the Holder's destructor that nothing is left to close.
    holder_->fd = -1;
    return fd;
}
