// The receive thread's ring against real sockets: a parked send and the next read in one
// call, kicks, sends the socket takes only bit by bit, either end closing while a send is
// parked, and the forced fallback.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "serverlink/RingWaiter.h"
#include "tests/support/LoopbackPair.h"

namespace {

using namespace std::chrono_literals;

struct RecordingOwner : ParkedSendOwner {
    void endParkedSend(long r) override
    {
        result = r;
        thread = std::this_thread::get_id();
        ends.fetch_add(1);
    }
    // As a connection does: its stream is shut.
    void failParkedSend() override
    {
        fails.fetch_add(1);
        if (stream >= 0)
            ::shutdown(stream, SHUT_RDWR);
    }
    int stream = -1;
    std::atomic<int> fails {0};
    long result = 0;
    std::thread::id thread;
    std::atomic<int> ends {0};
};

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char(i * 131 + i / 251);
    return s;
}

// What the server end receives until the stream ends (or limit bytes), reading in small
// pieces with a pause between them when slow.
std::string drain(int fd, size_t limit, bool slow)
{
    std::string got;
    char buf[4096];
    while (got.size() < limit) {
        ssize_t r = ::recv(fd, buf, slow ? 1024 : sizeof(buf), 0);
        if (r <= 0)
            break;
        got.append(buf, size_t(r));
        if (slow && got.size() % (256 * 1024) < 1024)
            std::this_thread::sleep_for(2ms);
    }
    return got;
}

class RingWaiterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, dev), 0);
        std::tie(client, server) = loopbackTcpPair(true);
        ring = std::make_unique<RingWaiter>();
        if (!ring->ok())
            GTEST_SKIP() << "io_uring is not available here";
    }
    void TearDown() override
    {
        ring.reset();
        for (int fd : {dev[0], dev[1], client, server})
            if (fd >= 0)
                ::close(fd);
    }
    void park(const std::string& bytes)
    {
        part = {const_cast<char*>(bytes.data()), bytes.size()};
        header = {};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        ring->parkSend(owner, client, &header);
    }
    // A small send buffer and receive window: a large send goes out bit by bit.
    void narrow()
    {
        int small = 32 * 1024;
        ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        ::setsockopt(server, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    }
    int dev[2] = {-1, -1};
    int client = -1, server = -1;
    std::unique_ptr<RingWaiter> ring;
    RecordingOwner owner;
    iovec part {};
    msghdr header {};
};

TEST_F(RingWaiterTest, AParkedSendAndTheNextReadTakeOneCall)
{
    // Whether the kernel's next request is there already or comes while the thread
    // sleeps, the send and the wait for it are one system call.
    struct Case {
        const char* name;
        std::chrono::milliseconds requestAfter;
    } cases[] = {{"request waiting", 0ms}, {"request comes later", 80ms}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        owner.ends = 0;
        const std::string out = pattern(3000);
        if (c.requestAfter == 0ms) {
            ASSERT_EQ(::send(dev[1], "REQ", 3, 0), 3);
        }
        std::thread kernel([&] {
            if (c.requestAfter > 0ms) {
                std::this_thread::sleep_for(c.requestAfter);
                ::send(dev[1], "REQ", 3, 0);
            }
        });
        const uint64_t before = RingWaiter::enterCalls();
        park(out);
        EXPECT_TRUE(ring->sendParked());
        char in[16] = {};
        const ssize_t n = ring->recv(dev[0], in, sizeof(in));
        const uint64_t calls = RingWaiter::enterCalls() - before;
        kernel.join();
        EXPECT_FALSE(ring->sendParked()) << "the send's end was seen with the read";
        ASSERT_EQ(n, 3);
        EXPECT_EQ(std::string(in, 3), "REQ");
        EXPECT_EQ(calls, 1u);
        EXPECT_EQ(owner.ends.load(), 1);
        EXPECT_EQ(owner.result, long(out.size()));
        EXPECT_EQ(owner.thread, std::this_thread::get_id());
        EXPECT_EQ(drain(server, out.size(), false), out);
    }
}

TEST_F(RingWaiterTest, AKickEndsTheParkWhileTheReadStillWaits)
{
    // Another sender wants the stream while no request comes: the parked thread ends the
    // send at once, and its read stays in flight into the same buffer.
    const std::string out = pattern(500);
    std::atomic<bool> endedBeforeRequest {false};
    std::thread other([&] {
        std::this_thread::sleep_for(50ms);
        ring->kick();
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (owner.ends.load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        endedBeforeRequest = owner.ends.load() == 1;
        ::send(dev[1], "NEXT", 4, 0);
    });
    park(out);
    char in[16] = {};
    const ssize_t n = ring->recv(dev[0], in, sizeof(in));
    other.join();
    EXPECT_TRUE(endedBeforeRequest) << "the kick did not end the parked send";
    ASSERT_EQ(n, 4);
    EXPECT_EQ(std::string(in, 4), "NEXT");
    EXPECT_EQ(owner.result, long(out.size()));
    EXPECT_EQ(drain(server, out.size(), false), out);
}

TEST_F(RingWaiterTest, ASendTheSocketTakesBitByBitArrivesWholeAndInOrder)
{
    // Far more than the socket holds, to a reader that takes its time: the kernel finishes
    // the send itself and reports all of it once.
    narrow();
    const std::string out = pattern(2 << 20);
    std::string got;
    std::thread reader([&] { got = drain(server, out.size(), true); });
    ASSERT_EQ(::send(dev[1], "R", 1, 0), 1);
    park(out);
    char in[8];
    ASSERT_EQ(ring->recv(dev[0], in, sizeof(in)), 1);
    ring->finishSend();
    reader.join();
    EXPECT_EQ(owner.ends.load(), 1);
    EXPECT_EQ(owner.result, long(out.size()));
    ASSERT_EQ(got.size(), out.size());
    EXPECT_TRUE(got == out) << "bytes arrived changed or out of order";
}

TEST_F(RingWaiterTest, EitherEndClosingWhileASendIsParkedEndsBoth)
{
    // The device socket shut down (a detach), or the server's stream shut down (a close)
    // while the send cannot go out: the read ends, and so does the send, which reports
    // what the socket took (all of it, or less when the stream went away under it).
    struct Case {
        const char* name;
        bool stalled;      // the server does not read a send larger than the buffers
        bool closeStream;  // the connection closes, not the device
    } cases[] = {{"device closes, send done", false, false},
                 {"device closes, server closes the stalled send", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        owner.ends = 0;
        if (c.stalled)
            narrow();
        const std::string out = pattern(c.stalled ? (8 << 20) : 700);
        std::thread closer([&] {
            std::this_thread::sleep_for(60ms);
            ::shutdown(dev[0], SHUT_RDWR);
            if (c.closeStream) {
                std::this_thread::sleep_for(60ms);
                ring->kick();  // what the connection's close does before shutting down
                ::shutdown(client, SHUT_RDWR);
            }
        });
        park(out);
        char in[8];
        const auto t0 = std::chrono::steady_clock::now();
        const ssize_t n = ring->recv(dev[0], in, sizeof(in));
        ring->finishSend();
        closer.join();
        EXPECT_EQ(n, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
        EXPECT_EQ(owner.ends.load(), 1);
        if (c.stalled) {
            EXPECT_LT(owner.result, long(out.size()));
        } else {
            EXPECT_EQ(owner.result, long(out.size()));
        }
    }
}

TEST_F(RingWaiterTest, AThreadLeavingWithASendThePeerDoesNotTakeFailsTheStream)
{
    // The device went away while the server reads nothing: the thread does not wait for
    // the server for ever, but after a grace period has the stream failed, which ends the
    // send; a send that ends in time is never failed.
    struct Case {
        const char* name;
        bool peerReads;
    } cases[] = {{"the server reads", true}, {"the server reads nothing", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        narrow();
        owner.ends = 0;
        owner.fails = 0;
        owner.stream = client;
        const std::string out = pattern(8 << 20);
        std::string got;
        std::thread reader;
        if (c.peerReads)
            reader = std::thread([&] { got = drain(server, out.size(), false); });
        ASSERT_EQ(::send(dev[1], "R", 1, 0), 1);
        std::thread devicesGone([&] {
            std::this_thread::sleep_for(50ms);
            ring->kick();  // what the device socket's shutdown does
        });
        park(out);
        char in[8];
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(ring->recv(dev[0], in, sizeof(in)), 1);
        ring->finishSend();
        const auto took = std::chrono::steady_clock::now() - t0;
        devicesGone.join();
        if (reader.joinable())
            reader.join();
        EXPECT_EQ(owner.ends.load(), 1);
        if (c.peerReads) {
            EXPECT_EQ(owner.fails.load(), 0);
            EXPECT_EQ(owner.result, long(out.size()));
            EXPECT_TRUE(got == out);
        } else {
            EXPECT_EQ(owner.fails.load(), 1);
            EXPECT_LT(owner.result, long(out.size()));
            EXPECT_GE(took, 900ms);
            EXPECT_LT(took, 3s);
        }
    }
}

TEST_F(RingWaiterTest, AReadThatWaitsForDataFirstGetsWhatComesHoweverItComes)
{
    // After a read that emptied the socket, the next may have the kernel wait for data
    // before it tries: the data there already, coming while it waits, the socket closed,
    // into one buffer or several, a send parked with it or not.
    struct Case {
        const char* name;
        std::chrono::milliseconds after;  // the kernel end writes (or closes) after this
        bool close;
        bool parts;
        bool send;
    } cases[] = {
        {"data there", 0ms, false, false, true},  {"data later", 40ms, false, false, false},
        {"data later, parts", 40ms, false, true, true}, {"data there, parts", 0ms, false, true, false},
        {"closed while waiting", 40ms, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        owner.ends = 0;
        const std::string out = pattern(900);
        auto kernelEnd = [&] {
            if (c.close)
                ::shutdown(dev[1], SHUT_WR);
            else
                ::send(dev[1], "REQUEST", 7, 0);
        };
        if (c.after == 0ms)
            kernelEnd();
        std::thread kernel([&] {
            if (c.after > 0ms) {
                std::this_thread::sleep_for(c.after);
                kernelEnd();
            }
        });
        if (c.send)
            park(out);
        char a[3] = {}, b[16] = {};
        iovec parts[2] = {{a, sizeof(a)}, {b, sizeof(b)}};
        const ssize_t n = c.parts ? ring->recvv(dev[0], parts, 2, true) : ring->recv(dev[0], b, sizeof(b), 0, true);
        kernel.join();
        if (c.close) {
            EXPECT_EQ(n, 0);
        } else {
            ASSERT_EQ(n, 7);
            EXPECT_EQ(c.parts ? std::string(a, 3) + std::string(b, 4) : std::string(b, 7), "REQUEST");
        }
        if (c.send) {
            ring->finishSend();
            EXPECT_EQ(owner.ends.load(), 1);
            EXPECT_EQ(drain(server, out.size(), false), out);
        }
    }
}

TEST(RingWaiterFallback, ForcedOffTheWaiterIsNotUsable)
{
    RingWaiter::setEnabled(false);
    RingWaiter off;
    RingWaiter::setEnabled(true);
    EXPECT_FALSE(off.ok());
}

}  // namespace
