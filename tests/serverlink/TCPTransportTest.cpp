#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <lz4.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>
#include <thread>

#include "serverlink/TCPTransport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MemorySettingsApplication.h"
#include "tests/support/WxTestEnvironment.h"

namespace {
// A listening loopback socket on a free port.
struct Listener {
    Listener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(fd, 4);
        socklen_t len = sizeof(a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    int accept() { return ::accept(fd, nullptr, nullptr); }
    int fd;
    int port;
};

// A port nobody listens on: bound, then closed.
int closedPort()
{
    Listener l;
    return l.port;
}
}

using TCPTransportTest = WxLoopTest;

TEST_F(TCPTransportTest, PortListDecidesTls)
{
    struct Case {
        int port;
        const char* list;
        bool tls;
    };
    const Case cases[] = {
        {7574, "7574", true},       {7575, "7574", false},     {8000, "7574,8000", true}, {7575, "abc,,7575", true},
        {7574, "abc,,7575", false}, {0, "", false},            {7574, "7574,", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TCPTransport::isPortInList(c.port, c.list), c.tls) << c.port << " in '" << c.list << "'";
}

TEST_F(TCPTransportTest, ConnectErrorTexts)
{
    LogCapture log;
    MemorySettingsApplication app;
    const int port = closedPort();
    TCPTransport refused(-1, &app, "127.0.0.1", port, false);
    EXPECT_EQ(refused.connect(), wxString::Format("Could not connect to 127.0.0.1:%d", port));
    EXPECT_TRUE(refused.isClosed());
    EXPECT_EQ(refused.close(), -1);  // nothing to touch

    TCPTransport mac(-1, &app, "00:11:22:33:44:55", 7575, false);
    EXPECT_EQ(mac.connect(), "Error 'MAC error' getaddrinfo failed for 00:11:22:33:44:55:7575");
    EXPECT_TRUE(log.contains("Looking up server by MAC not yet supported on this platform"));

    TCPTransport unknown(-1, &app, "nosuch%host.invalid", 7575, false);
    const wxString text = unknown.connect();
    EXPECT_TRUE(text.StartsWith("Error '")) << text;
    EXPECT_TRUE(text.EndsWith("' getaddrinfo failed for nosuch%%host.invalid:7575")) << text;
}

TEST_F(TCPTransportTest, ConnectsWithNoDelayAndCloseWakesAReader)
{
    MemorySettingsApplication app;
    Listener listener;
    TCPTransport t(-1, &app, "127.0.0.1", listener.port, false);
    ASSERT_EQ(t.connect(), "");
    EXPECT_FALSE(t.isClosed());
    int peer = listener.accept();
    ASSERT_GE(peer, 0);
    sockaddr_in name {};
    socklen_t len = sizeof(name);
    EXPECT_EQ(t.getPeerName(reinterpret_cast<sockaddr*>(&name), &len), ENOTCONN);  // no connection owns it yet

    std::atomic<int> result {1};
    std::thread reader([&] {
        char buf[8];
        result = t.recv(buf, sizeof(buf));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    t.close();
    reader.join();
    EXPECT_EQ(result.load(), 0);
    // The descriptor stays open until freeSSL: no thread can meet a reused number.
    EXPECT_FALSE(t.isClosed());
    t.freeSSL();
    EXPECT_TRUE(t.isClosed());
    ::close(peer);
}

TEST_F(TCPTransportTest, AnUnusedAcceptedTransportClosesItsSocket)
{
    MemorySettingsApplication app;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    delete new TCPTransport(pair[0], &app, "10.0.0.1", 7575, false);
    pollfd p {pair[1], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    char c;
    EXPECT_EQ(::recv(pair[1], &c, 1, 0), 0);  // end of stream: the server is not left hanging
    ::close(pair[1]);
}

// A lone message sent without waiting goes out as the same frame the gathering path makes
// (plain below the compression limit, compressed above it), and the message is released
// only when its frame went whole; a full socket takes nothing and leaves it with the caller.
TEST_F(TCPTransportTest, ALoneFrameSentWithoutWaitingIsTheGatheredFrameAndKeptWhenRefused)
{
    MemorySettingsApplication app;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    TCPTransport t(fds[0], &app, "127.0.0.1", 7575, false);
    t.setCompressionLimit(384);
    auto readFrame = [&](size_t size) {
        std::string got(size, '\0');
        size_t at = 0;
        while (at < size) {
            ssize_t r = ::recv(fds[1], &got[at], size - at, 0);
            if (r <= 0)
                break;
            at += size_t(r);
        }
        got.resize(at);
        return got;
    };
    struct Case {
        const char* name;
        uint32_t payload;
        bool compressed;
    } cases[] = {{"small", 53, false}, {"at the limit", 384 - kHeaderSize, false}, {"above the limit", 4000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Message msg = Message::create(MSG_BULK_TRANSFER, c.payload);
        ASSERT_TRUE(msg);
        msg.header().sequenceNumber = 77;
        for (uint32_t i = 0; i < c.payload; ++i)
            msg.payload()[i] = uint8_t(c.compressed ? 'a' : i * 7);
        const std::string body(reinterpret_cast<const char*>(msg.data()), msg.size());
        bool failed = true;
        ASSERT_EQ(t.trySendMsgs(&msg, 1, failed), 1u);
        EXPECT_FALSE(failed);
        EXPECT_FALSE(msg);  // released: its frame went whole
        EXPECT_FALSE(t.hasUnfinishedFrame());
        const std::string head = readFrame(8);
        ASSERT_EQ(head.size(), 8u);
        uint32_t sizes[2];
        std::memcpy(sizes, head.data(), 8);
        EXPECT_EQ(sizes[1], body.size());
        if (!c.compressed) {
            EXPECT_EQ(sizes[0], 0u);
            EXPECT_EQ(readFrame(body.size()), body);
        } else {
            ASSERT_GT(sizes[0], 0u);
            ASSERT_LT(sizes[0], body.size());
            const std::string packed = readFrame(sizes[0]);
            std::string unpacked(body.size(), '\0');
            EXPECT_EQ(LZ4_decompress_safe(packed.data(), &unpacked[0], int(packed.size()), int(unpacked.size())),
                      int(body.size()));
            EXPECT_EQ(unpacked, body);
        }
    }

    // A full socket: nothing taken, nothing kept, the message still the caller's.
    std::vector<char> filler(65536, 'x');
    while (::send(fds[0], filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
    }
    Message msg = Message::create(MSG_BULK_TRANSFER, 53);
    bool failed = true;
    EXPECT_EQ(t.trySendMsgs(&msg, 1, failed), 0u);
    EXPECT_FALSE(failed);
    EXPECT_TRUE(msg);
    EXPECT_FALSE(t.hasUnfinishedFrame());
    ::close(fds[1]);
}
