// The reverse listeners on real loopback sockets: naming, silent peers, stop, port
// problems and transient accept failures.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/EventBus.h"
#include "core/Events.h"
#include "core/RequestPayloads.h"
#include "serverlink/ReverseLookupService.h"
#include "serverlink/TLSTransport.h"
#include "tests/support/LoopbackPair.h"
#include "tests/support/MemorySettingsApplication.h"
#include "tests/support/WxTestEnvironment.h"

namespace {
// The flags are copied when the event arrives, because the transport's state can change later.
// Holding the shared pointer keeps the transport alive until the entry is cleared.
struct Found {
    wxString name, host;
    bool secure;
    bool closed;
    std::shared_ptr<Transport> transport;
};

// Binds to wxTheApp, so the application must exist before the recorder and outlive it. The
// destructor unbinds with the same arguments; otherwise the application would go on calling a
// destroyed object.
struct FoundRecorder : wxEvtHandler {
    FoundRecorder() { wxTheApp->Bind(wxEVT_THREAD, &FoundRecorder::handle, this, EVT_SERVER_FOUND); }
    ~FoundRecorder() override { wxTheApp->Unbind(wxEVT_THREAD, &FoundRecorder::handle, this, EVT_SERVER_FOUND); }
    void handle(wxThreadEvent& e)
    {
        auto p = payloadOf<LookupStateChangePayload>(e);
        ASSERT_TRUE(p && p->transport);
        found.push_back({p->name, p->transport->getHost(), p->transport->isSecure(), p->transport->isClosed(),
                         p->transport});
    }
    std::vector<Found> found;
};

// Borrows a port number the kernel chose for a loopback pair and closes both ends. Nothing
// reserves the number afterwards, so callers put it to use straight away.
int freePort()
{
    auto [a, b] = loopbackTcpPair();
    sockaddr_in addr {};
    socklen_t len = sizeof(addr);
    ::getsockname(b, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(a);
    ::close(b);
    return ntohs(addr.sin_port);
}

// A client socket connected to 127.0.0.1:port (it sends nothing).
int connectTo(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Gives the caller a descriptor to close, or -1 with the socket already closed. The kernel
    // completes the connection from the listen queue, so success does not mean that the listener
    // has accepted it.
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 ? fd : (::close(fd), -1);
}

bool hasIPv6Passive()
{
    addrinfo hints {};
    // AI_ADDRCONFIG limits the result to address families configured on this host, so the lookup
    // fails where IPv6 is not set up. No socket is opened, and the port text only has to be a
    // valid number.
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_INET6;
    addrinfo* list = nullptr;
    const bool ok = ::getaddrinfo(nullptr, "7573", &hints, &list) == 0 && list;
    if (list)
        ::freeaddrinfo(list);
    return ok;
}

class ReverseLookupTest : public WxLoopTest {
protected:
    // The service receives a pointer to the fixture's app, so it has to be destroyed before the
    // fixture; the tests keep it in a local variable. No test calls start() after construction, so
    // enable() must come before make().
    std::unique_ptr<ReverseLookupService> make(bool secure, bool preferIPv6 = false)
    {
        if (secure)
            return std::make_unique<SSLReverseLookupService>(&app, preferIPv6);
        return std::make_unique<ReverseLookupService>(&app, preferIPv6);
    }
    void enable(bool secure, int port)
    {
        // The plain and the secure listener have separate keys, which lets a test switch on both
        // at once.
        app.set(secure ? "/General/SSLReverseLookup" : "/General/ReverseLookup", "1");
        app.set(secure ? "/General/SSLReverseLookupPort" : "/General/ReverseLookupPort", wxString::Format("%d", port));
    }
    MemorySettingsApplication app;
    FoundRecorder recorder;
};
}

TEST(ReverseLookupNames, PeerName)
{
    // The prefix of an IPv4-mapped address is removed, other IPv6 text is put in upper case, and
    // plain IPv4 is left as it is.
    EXPECT_EQ(ReverseLookupService::peerName("::ffff:192.168.1.20"), "192.168.1.20");
    EXPECT_EQ(ReverseLookupService::peerName("fe80::abcd"), "FE80::ABCD");
    EXPECT_EQ(ReverseLookupService::peerName("10.0.0.1"), "10.0.0.1");
}

TEST_F(ReverseLookupTest, SilentPeersDoNotHoldUpOthers)
{
    for (bool secure : {false, true}) {
        const char* word = secure ? "SSLReverseLookupService" : "ReverseLookupService";
        const int port = freePort();
        enable(secure, port);
        LogCapture log;
        auto service = make(secure);
        // Connecting before the listener is up would be refused, hence the wait. The space after
        // the number keeps port 4000 from matching a message about port 40001.
        ASSERT_TRUE(pumpUntil([&] { return log.contains(wxString::Format("%s listening on port %d ", word, port)); }));
        // Two peers that say nothing, then a third: all three are offered at once.
        const int silent1 = connectTo(port), silent2 = connectTo(port), third = connectTo(port);
        ASSERT_GE(third, 0);
        ASSERT_TRUE(pumpUntil([&] { return recorder.found.size() == 3; })) << word;
        for (const auto& f : recorder.found) {
            EXPECT_EQ(f.name, "127.0.0.1");
            EXPECT_EQ(f.host, "127.0.0.1");
            EXPECT_EQ(f.secure, secure);
            // A TLS peer is still to be shaken hands with, on the connection's own thread.
            EXPECT_EQ(f.closed, secure);
            EXPECT_EQ(dynamic_cast<TLSTransport*>(f.transport.get()) != nullptr, secure);
        }
        const auto t0 = std::chrono::steady_clock::now();
        service->stop();
        // All three peers are still connected and silent, so this bound shows that stop() does not
        // wait for them.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
        EXPECT_TRUE(pumpUntil([&] { return log.contains(wxString::Format("%s stopped", word)); }));
        // Releases the transports and lets the next pass count to three from zero.
        recorder.found.clear();
        for (int fd : {silent1, silent2, third})
            ::close(fd);
        app.set(secure ? "/General/SSLReverseLookup" : "/General/ReverseLookup", "0");
    }
}

TEST_F(ReverseLookupTest, StartStopAndPortProblems)
{
    const int port = freePort();
    enable(false, port);
    LogCapture log;
    auto service = make(false);
    ASSERT_TRUE(pumpUntil([&] { return log.contains("ReverseLookupService listening on port"); }));
    // A second listener on the same port cannot bind.
    enable(true, port);
    // The secure service is built on the port the plain one already holds, so its first start
    // fails at the bind.
    auto clash = make(true);
    EXPECT_TRUE(pumpUntil([&] { return log.contains("Failed to initialize the SSLReverseLookupService due to an error"); }));
    clash->stop();
    // Port 0 makes the lookup fail.
    app.set("/General/SSLReverseLookupPort", "0");
    // The changed port takes effect without building a new service, since start() follows the
    // change of setting.
    clash->start();
    EXPECT_TRUE(pumpUntil([&] { return log.contains("trying to getaddrinfo for SSL reverse socket server"); }));
    // One failure comes from the port clash and the other from port 0.
    EXPECT_EQ(log.count("Failed to initialize the SSLReverseLookupService due to an error"), 2);
    // Off and on again listens again.
    service->stop();
    service->start();
    // The first message dates from construction and the second from the restart. The text would
    // also match the name SSLReverseLookupService, but that service never got as far as listening
    // here.
    EXPECT_TRUE(pumpUntil([&] { return log.count("ReverseLookupService listening on port") == 2; }));
    const int peer = connectTo(port);
    EXPECT_TRUE(pumpUntil([&] { return recorder.found.size() == 1; }));
    ::close(peer);
}

TEST_F(ReverseLookupTest, DualStackNamesIPv4PeersPlainly)
{
    if (!hasIPv6Passive())
        GTEST_SKIP() << "no IPv6 address configured here";
    const int port = freePort();
    enable(false, port);
    LogCapture log;
    auto service = make(false, true);
    ASSERT_TRUE(pumpUntil(
        [&] { return log.contains(wxString::Format("ReverseLookupService listening on port %d (IPv6 dual-stack)", port)); }));
    const int peer = connectTo(port);
    ASSERT_TRUE(pumpUntil([&] { return recorder.found.size() == 1; }));
    EXPECT_EQ(recorder.found[0].name, "127.0.0.1");
    ::close(peer);
}

TEST_F(ReverseLookupTest, RunningOutOfDescriptorsDoesNotEndTheListener)
{
    const int port = freePort();
    enable(false, port);
    LogCapture log;
    auto service = make(false);
    ASSERT_TRUE(pumpUntil([&] { return log.contains("ReverseLookupService listening on port"); }));
    // Every descriptor number is taken when the connection arrives (the client's socket
    // is made before; connecting takes no new one).
    const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(peer, 0);
    rlimit saved {};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    // dup returns the lowest free number, so all numbers below it are in use. If 0 to 11 are open
    // it returns 12, and a limit of 12 then leaves no number for accept to use. Descriptors that
    // are already open keep working.
    const int next = ::dup(0);
    ::close(next);
    rlimit tight = saved;
    // Only the soft limit is lowered; the untouched hard limit is what allows the old value to be
    // restored.
    tight.rlim_cur = static_cast<rlim_t>(next);
    ::setrlimit(RLIMIT_NOFILE, &tight);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // The result is stored and checked later because a failing ASSERT here would leave the test
    // with the limit still lowered. On Linux, error 24 is EMFILE, too many open files.
    const bool refused = pumpUntil([&] { return log.contains("Error 24 for reverse socket accept"); });
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(refused);
    // The refused connection stays in the kernel's queue, so the same peer is found once
    // descriptors are available again. The longer wait leaves the listener time to try again.
    EXPECT_TRUE(pumpUntil([&] { return recorder.found.size() == 1; }, std::chrono::seconds(5)));
    EXPECT_FALSE(log.contains("ReverseLookupService stopped"));
    ::close(peer);
}
