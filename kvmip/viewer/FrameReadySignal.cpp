#include "kvmip/viewer/FrameReadySignal.h"

#include <glib-unix.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

FrameReadySignal::FrameReadySignal(wxEvtHandler& owner, std::function<void()> handler)
    : owner(owner), handler(std::move(handler))
{
    fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return;
    // The default context is the one the toolkit's loops run on the GUI thread.
    watchId = g_unix_fd_add(fd, G_IO_IN, [](int readable, GIOCondition condition, gpointer self) -> gboolean {
        return handleReadable(readable, condition, self);
    }, this);
    if (watchId == 0) {
        close(fd);
        fd = -1;
    }
}

FrameReadySignal::~FrameReadySignal()
{
    // Removing the watch on the GUI thread means no handler call after this.
    if (watchId != 0)
        g_source_remove(watchId);
    if (fd >= 0)
        close(fd);
}

void FrameReadySignal::raise()
{
    if (pending.exchange(true, std::memory_order_acq_rel))
        return;
    if (watchId == 0) {
        owner.CallAfter([this] { take(); });
        return;
    }
    // Cannot fill the counter: it is read back to zero before the next write.
    const uint64_t one = 1;
    ssize_t n;
    do {
        n = write(fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

int FrameReadySignal::handleReadable(int fd, unsigned, void* self)
{
    uint64_t count = 0;
    ssize_t n;
    do {
        n = read(fd, &count, sizeof count);
    } while (n < 0 && errno == EINTR);
    static_cast<FrameReadySignal*>(self)->take();
    return G_SOURCE_CONTINUE;
}

void FrameReadySignal::take()
{
    // Cleared before the handler runs: a frame handed over while it draws is signalled anew.
    pending.store(false, std::memory_order_release);
    if (handler)
        handler();
}
