// A device socket's end wakes its receive thread's waiter: a read that waits together
// with a send the server does not take would not return on the socket's end alone.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "usbdevice/DeviceSocket.h"

namespace {

struct CountingWaker : TxParker {
    void parkSend(ParkedSendOwner&, int, const msghdr*) override {}
    void kick() override { kicks.fetch_add(1); }
    std::atomic<int> kicks {0};
};

TEST(DeviceSocketWaker, ShutdownAndCloseKickTheWaiterUntilItLeaves)
{
    struct Case {
        const char* name;
        void (*end)(DeviceSocket&);
    } cases[] = {{"shutdown", [](DeviceSocket& s) { s.shutdown(); }}, {"close", [](DeviceSocket& s) { s.close(); }}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        CountingWaker waker;
        {
            DeviceSocket socket(fds[0]);
            socket.setWaker(&waker);
            c.end(socket);
            EXPECT_EQ(waker.kicks.load(), 1);
            // Once the thread has let go of it, nothing reaches the waiter any more.
            socket.setWaker(nullptr);
            c.end(socket);
            EXPECT_EQ(waker.kicks.load(), 1);
            char byte;
            EXPECT_EQ(::recv(fds[0], &byte, 1, 0), 0) << "the socket's end is there as before";
        }
        ::close(fds[1]);
    }
}

}  // namespace
