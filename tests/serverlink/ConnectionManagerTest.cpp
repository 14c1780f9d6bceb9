// The connection manager and its connections against loopback peers that speak the frames
// by hand: ids and duplicates, delivery by id, refusal while blocked, closes racing the
// login, closing while the server does not read, and the shutdown chain.
#include <lz4.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "core/EventBus.h"
#include "core/Events.h"
#include "core/RequestPayloads.h"
#include "serverlink/Connection.h"
#include "serverlink/ConnectionManager.h"
#include "serverlink/MessageCatalogue.h"
#include "serverlink/RingWaiter.h"
#include "serverlink/TCPTransport.h"
#include "tests/support/EventSink.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackPair.h"
#include "tests/support/MemorySettingsApplication.h"
#include "tests/support/WxTestEnvironment.h"
#include "tests/serverlink/ProtocolTestSupport.h"

namespace {

// The server end: reads and writes whole frames, written from the wire layout.
struct Peer {
    explicit Peer(int socket) : fd(socket) {}
    ~Peer()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool readExact(void* buf, size_t n)
    {
        size_t got = 0;
        while (got < n) {
            ssize_t r = ::recv(fd, static_cast<char*>(buf) + got, n - got, 0);
            if (r <= 0)
                return false;
            got += r;
        }
        return true;
    }
    // The next message (header and payload), empty at the end of the stream.
    std::string readMessage()
    {
        uint32_t sizes[2];
        if (!readExact(sizes, 8))
            return {};
        std::string body(sizes[0] ? sizes[0] : sizes[1], '\0');
        if (!readExact(body.data(), body.size()))
            return {};
        if (!sizes[0])
            return body;
        std::string out(sizes[1], '\0');
        LZ4_decompress_safe(body.data(), out.data(), sizes[0], sizes[1]);
        return out;
    }
    void sendMessage(uint8_t type, const std::string& payload)
    {
        std::string msg(33, '\0');
        msg[0] = static_cast<char>(type);
        uint32_t len = payload.size();
        std::memcpy(&msg[29], &len, 4);
        msg += payload;
        uint32_t sizes[2] = {0, static_cast<uint32_t>(msg.size())};
        std::string frame(reinterpret_cast<char*>(sizes), 8);
        frame += msg;
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    }
    void sendLoginAck(uint8_t version = 8)
    {
        std::string payload(187, '\0');
        payload[0] = static_cast<char>(version);
        std::memcpy(&payload[129], "PEER-SERIAL", 11);
        sendMessage(1, payload);
    }
    // True when the other side closed (end of stream) within the time.
    bool seesEnd(int ms)
    {
        pollfd p {fd, POLLIN, 0};
        for (;;) {
            if (::poll(&p, 1, ms) != 1)
                return false;
            char c[4096];
            ssize_t r = ::recv(fd, c, sizeof(c), 0);
            if (r <= 0)
                return true;
        }
    }
    int fd;
};

struct EventRecorder : wxEvtHandler {
    EventRecorder()
    {
        wxTheApp->Bind(wxEVT_THREAD, &EventRecorder::onConnection, this, EVT_CONNECTION_CHANGED);
        wxTheApp->Bind(wxEVT_THREAD, &EventRecorder::onDone, this, EVT_SHUTDOWN_COMPLETE);
    }
    ~EventRecorder() override
    {
        wxTheApp->Unbind(wxEVT_THREAD, &EventRecorder::onConnection, this, EVT_CONNECTION_CHANGED);
        wxTheApp->Unbind(wxEVT_THREAD, &EventRecorder::onDone, this, EVT_SHUTDOWN_COMPLETE);
    }
    void onConnection(wxThreadEvent& e)
    {
        e.Skip();
        if (auto c = payloadOf<ConnectionEvent>(e)) {
            states[c->connectionId].push_back(c->state);
            last[c->connectionId] = *c;
        }
    }
    void onDone(wxThreadEvent&) { shutdownComplete = true; }
    int closedCount(uint16_t id)
    {
        int n = 0;
        for (int s : states[id])
            n += s == kConnectionClosed;
        return n;
    }
    std::map<uint16_t, std::vector<int>> states;
    std::map<uint16_t, ConnectionEvent> last;
    bool shutdownComplete = false;
};

class ConnectionManagerTest : public WxLoopTest {
protected:
    void SetUp() override
    {
        WxLoopTest::SetUp();
        app.set("/General/ClientId", "unit");
        app.set("/Transport/PingInterval", "1");
        manager = std::make_unique<ConnectionManager>(&app, [this]() -> ClientDriver* { return driver.load(); });
        recorder = std::make_unique<EventRecorder>();
    }
    void TearDown() override
    {
        postEvent(EVT_STOP_CONNECTIONS);
        EXPECT_TRUE(pumpUntil([&] { return recorder->shutdownComplete; }, std::chrono::seconds(10)));
        manager.reset();
        recorder.reset();
        WxLoopTest::TearDown();
    }
    // Hands the manager an already connected transport; returns the server end.
    std::unique_ptr<Peer> found(const wxString& name, const wxString& host, int port)
    {
        auto [client, server] = loopbackTcpPair();
        LookupStateChangePayload payload;
        payload.transport = std::make_shared<TCPTransport>(client, &app, host, port, false);
        payload.name = name;
        postEvent(EVT_SERVER_FOUND, payload);
        pumpPending();
        return std::make_unique<Peer>(server);
    }
    // Called by a thread about to park a run on a connection found a moment ago: a run is
    // parked only while nobody else sends (its threads may not run yet, the login and first
    // ping may be going out), else it waits in the queue. Small runs are tried until one is
    // parked, and let go out: the transmit side is then free, and with pings set far apart
    // the next run is parked too. False when none could be.
    bool waitUntilParkable(RingWaiter& ring, uint16_t id)
    {
        for (int attempt = 0; attempt < 500; ++attempt) {
            Message probe[1] = {Message::create(MSG_BULK_TRANSFER, 64)};
            manager->queueMsgsParked(id, probe, 1, ring);
            if (ring.sendParked()) {
                ring.finishSend();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    MemorySettingsApplication app;
    std::atomic<ClientDriver*> driver {nullptr};  // what the connections hand driver messages to
    std::unique_ptr<ConnectionManager> manager;
    std::unique_ptr<EventRecorder> recorder;
};
}

TEST_F(ConnectionManagerTest, IdsDuplicatesDeliveryAndBlocking)
{
    auto a = found("a", "10.0.0.1", 7575);
    EXPECT_EQ(manager->getConnectionName(1), "a");
    // Login first: the server sees our login record before anything else.
    std::string login = a->readMessage();
    ASSERT_EQ(login.size(), 165u);
    EXPECT_EQ(login[0], 0);
    EXPECT_EQ(std::string(login.data() + 33, 5), std::string("unit\0", 5));

    auto sameName = found("a", "10.0.0.9", 1);
    auto sameAddress = found("other", "10.0.0.1", 7575);
    EXPECT_TRUE(sameName->seesEnd(1000));  // refused transports close their socket
    EXPECT_TRUE(sameAddress->seesEnd(1000));
    auto d = found("d", "10.0.0.2", 7575);
    EXPECT_EQ(manager->connectionCount(), 2u);
    EXPECT_EQ(manager->getConnectionName(2), "d");
    EXPECT_EQ(manager->getConnectionName(7), "");

    Message msg = buildCustomEvent("hello");
    EXPECT_FALSE(manager->queueMsg(7, msg));
    EXPECT_TRUE(msg);  // still ours
    EXPECT_TRUE(manager->queueMsg(2, msg));
    EXPECT_FALSE(msg);
    std::string got;
    do {
        got = d->readMessage();
    } while (!got.empty() && got[0] != MSG_CUSTOM_EVENT);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.substr(33), std::string("hello\0", 6));

    postEvent(EVT_BLOCK_NEW_CONNECTIONS);
    pumpPending();
    auto blocked = found("e", "10.0.0.3", 7575);
    EXPECT_TRUE(blocked->seesEnd(1000));
    postEvent(EVT_UNBLOCK_NEW_CONNECTIONS);
    pumpPending();
    auto accepted = found("e", "10.0.0.3", 7575);
    EXPECT_EQ(manager->connectionCount(), 3u);
    EXPECT_EQ(manager->getConnectionName(3), "e");

    // An accepted transport goes straight to connected: no connecting state.
    ASSERT_TRUE(pumpUntil([&] { return !recorder->states[1].empty(); }));
    EXPECT_EQ(recorder->states[1].front(), kConnectionConnected);

    // The login acknowledgement replaces the found name with the server serial.
    a->sendLoginAck();
    ASSERT_TRUE(pumpUntil([&] { return manager->getConnectionName(1) == "PEER-SERIAL"; }));
    ASSERT_TRUE(pumpUntil([&] { return recorder->last[1].state == kConnectionLoggedIn; }));
}

TEST_F(ConnectionManagerTest, CloseRacingTheLoginAcknowledgementNeverHangs)
{
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        auto [client, server] = loopbackTcpPair();
        auto peer = std::make_unique<Peer>(server);
        std::thread acker([&] {
            if (!peer->readMessage().empty())
                peer->sendLoginAck();
        });
        LookupStateChangePayload payload;
        payload.transport = std::make_shared<TCPTransport>(client, &app, "10.1.0.1", 1000 + round, false);
        payload.name = wxString::Format("race%d", round);
        postEvent(EVT_SERVER_FOUND, payload);
        pumpPending();
        const uint16_t id = static_cast<uint16_t>(round + 1);
        std::this_thread::sleep_for(std::chrono::microseconds((round % 8) * 250));
        postIntEvent(EVT_CLOSE_CONNECTION, id);
        postIntEvent(EVT_CLOSE_CONNECTION, id);  // a second request runs no second disconnect
        pumpPending();
        ASSERT_TRUE(pumpUntil([&] { return recorder->closedCount(id) > 0; }, std::chrono::seconds(5)));
        acker.join();
        pumpUntil([] { return false; }, std::chrono::milliseconds(20));
        EXPECT_EQ(recorder->closedCount(id), 1);
        EXPECT_EQ(manager->getConnectionName(id), "");
        Message late = buildHeaderOnly(MSG_PING);
        EXPECT_FALSE(manager->queueMsg(id, late));  // removed once closed
    }
}

TEST_F(ConnectionManagerTest, ClosingIsQuickWhileTheServerDoesNotRead)
{
    auto peer = found("slow", "10.2.0.1", 7575);
    // Far more than the socket buffers hold: the transmit thread ends up blocked in send.
    // Random bytes do not compress, whatever the compression limit; one block made once
    // serves every message (filling each anew cost seconds in the sanitizer builds).
    std::mt19937 rng(1);
    std::vector<uint32_t> noise((1 << 20) / sizeof(uint32_t));
    for (uint32_t& word : noise)
        word = rng();
    for (int i = 0; i < 64; ++i) {
        Message m = Message::create(MSG_BULK_TRANSFER, 1 << 20);
        std::memcpy(m.payload(), noise.data(), m.payloadLength());
        ASSERT_TRUE(manager->queueMsg(1, m));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = std::chrono::steady_clock::now();
    postIntEvent(EVT_CLOSE_CONNECTION, -1);
    ASSERT_TRUE(pumpUntil([&] { return recorder->closedCount(1) == 1; }, std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_TRUE(peer->seesEnd(1000));
}

// A server that never reads cannot make the transmit queue grow without end: past its byte
// bound the connection closes itself with a log line, and later messages are refused.
TEST_F(ConnectionManagerTest, TransmitQueueIsBoundedByBytes)
{
    LineLogCapture log;
    // Sent raw, so the socket buffers fill up after a few messages whatever they hold.
    app.set("/Transport/CompressionLimit", "2147483647");
    auto peer = found("deaf", "10.2.0.2", 7575);
    const size_t count = Connection::kMaxQueuedTxBytes / (1 << 20) + 16;
    for (size_t i = 0; i < count; ++i) {
        Message m = Message::create(MSG_BULK_TRANSFER, 1 << 20);
        std::memset(m.payload(), int(i), 64);
        manager->queueMsg(1, m);
    }
    ASSERT_TRUE(pumpUntil([&] { return recorder->closedCount(1) == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(log.count("the server does not read what is sent to it"), 1u);
    EXPECT_TRUE(peer->seesEnd(1000));
}

// Ping acknowledgements count only as answers to our own pings: a flood of them reaches
// the main thread as at most one latency report per ping sent.
TEST_F(ConnectionManagerTest, UnaskedPingAcknowledgementsAreIgnored)
{
    EventSink latency({EVT_CONNECTION_LATENCY});
    auto peer = found("pinger", "10.2.0.3", 7575);
    ASSERT_FALSE(peer->readMessage().empty());  // the login
    peer->sendLoginAck();
    ASSERT_TRUE(pumpUntil([&] { return recorder->last[1].state == kConnectionLoggedIn; }));
    for (int i = 0; i < 2000; ++i)
        peer->sendMessage(MSG_PING_ACK, "");
    pumpUntil([] { return false; }, std::chrono::milliseconds(1500));
    // The ping interval is one second: two pings at most were asked in this time.
    EXPECT_LE(latency.count(EVT_CONNECTION_LATENCY), 3u);
}

TEST_F(ConnectionManagerTest, ShutdownWithoutConnectionsCompletesAtOnce)
{
    // TearDown runs the chain; here only its timing matters.
    const auto t0 = std::chrono::steady_clock::now();
    postEvent(EVT_STOP_CONNECTIONS);
    postEvent(EVT_STOP_CONNECTIONS);  // a second request starts no second shutdown
    ASSERT_TRUE(pumpUntil([&] { return recorder->shutdownComplete; }, std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    recorder->shutdownComplete = false;
    // The manager has unbound: a repeated stop changes nothing and completes nothing.
    postEvent(EVT_STOP_CONNECTIONS);
    pumpUntil([] { return false; }, std::chrono::milliseconds(100));
    recorder->shutdownComplete = true;
}

// Each connection the main thread removes wakes the shutdown: with logged-in servers it
// ends as soon as they are closed, not at the next look a fixed interval later.
TEST_F(ConnectionManagerTest, ShutdownEndsAsSoonAsItsConnectionsAreGone)
{
    auto first = found("first", "10.6.0.1", 7575);
    auto second = found("second", "10.6.0.2", 7575);
    for (auto* peer : {first.get(), second.get()}) {
        ASSERT_FALSE(peer->readMessage().empty());
        peer->sendLoginAck();
    }
    ASSERT_TRUE(pumpUntil([&] {
        return recorder->last[1].state == kConnectionLoggedIn && recorder->last[2].state == kConnectionLoggedIn;
    }));
    const auto t0 = std::chrono::steady_clock::now();
    postEvent(EVT_STOP_CONNECTIONS);
    ASSERT_TRUE(pumpUntil([&] { return recorder->shutdownComplete; }, std::chrono::seconds(10)));
    // A fixed look every 300 ms took at least that long.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
    EXPECT_EQ(recorder->closedCount(1), 1);
    EXPECT_EQ(recorder->closedCount(2), 1);
}

TEST_F(ConnectionManagerTest, AConnectInProgressDoesNotHoldUpTheShutdown)
{
    // A listener whose queue is full: further connects get no answer and wait.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(listener, 0);
    socklen_t len = sizeof(a);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    LookupStateChangePayload payload;
    payload.transport = std::make_shared<TCPTransport>(-1, &app, "127.0.0.1", ntohs(a.sin_port), false);
    payload.name = "silent";
    postEvent(EVT_SERVER_FOUND, payload);
    ASSERT_TRUE(pumpUntil([&] {
        return !recorder->states[1].empty() && recorder->states[1].back() == kConnectionConnecting;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = std::chrono::steady_clock::now();
    postEvent(EVT_STOP_CONNECTIONS);
    ASSERT_TRUE(pumpUntil([&] { return recorder->shutdownComplete; }, std::chrono::seconds(10)));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_EQ(recorder->closedCount(1), 1);
    for (int fd : fillers)
        ::close(fd);
    ::close(listener);
}

TEST_F(ConnectionManagerTest, TransferRepliesReachTheDriverInArrivalOrder)
{
    RecordingDriver recording;
    driver = &recording;
    auto peer = found("usb", "10.3.0.1", 7575);
    ASSERT_FALSE(peer->readMessage().empty());  // the login
    peer->sendLoginAck();
    ASSERT_TRUE(pumpUntil([&] { return recorder->last[1].state == kConnectionLoggedIn; }));

    // Transfer replies of every kind, with other driver messages (an unlink answer, an
    // unbind acknowledgement) between them: everything arrives, and the transfer replies
    // in the order the server sent them. Some bulk replies are larger than the read-ahead
    // takes in one go, so bodies straddle reads with the frames behind them.
    const uint8_t kinds[] = {MSG_BULK_TRANSFER_ACK, MSG_CTRL_TRANSFER_ACK, MSG_CLEAR_HALT_ACK, MSG_ISO_TRANSFER_ACK};
    auto largeData = [](uint32_t i) { return i % 8 == 0 ? 70000 + i * 100 : 0; };
    std::vector<uint32_t> sent;
    size_t others = 0;
    for (uint32_t i = 1; i <= 400; ++i) {
        const uint8_t type = kinds[i % 4];
        std::string payload(type == MSG_BULK_TRANSFER_ACK || type == MSG_CLEAR_HALT_ACK ? 4 : 16, '\0');
        for (uint32_t j = 0; j < largeData(i); ++j)
            payload += static_cast<char>(i + j * 7);
        std::string msg(33, '\0');
        msg[0] = static_cast<char>(type);
        std::memcpy(&msg[5], &i, 4);
        uint32_t len = payload.size();
        std::memcpy(&msg[29], &len, 4);
        msg += payload;
        uint32_t sizes[2] = {0, static_cast<uint32_t>(msg.size())};
        std::string frame(reinterpret_cast<char*>(sizes), 8);
        ASSERT_EQ(::send(peer->fd, (frame + msg).data(), frame.size() + msg.size(), MSG_NOSIGNAL),
                  ssize_t(frame.size() + msg.size()));
        sent.push_back(i);
        if (i % 50 == 0) {
            peer->sendMessage(i % 100 ? MSG_UNLINK_ACK : MSG_UNBIND_ACK, std::string(4, '\0'));
            ++others;
        }
    }
    ASSERT_TRUE(pumpUntil([&] { return recording.count() >= sent.size() + others; }));
    std::vector<uint32_t> got;
    {
        std::lock_guard<std::mutex> lock(recording.mutex);
        for (auto& m : recording.received) {
            EXPECT_EQ(m.header().address, 0u);
            if (!ProtocolHandler::isTransferReply(m.type()))
                continue;
            const uint32_t i = m.header().sequenceNumber;
            got.push_back(i);
            if (largeData(i)) {
                ASSERT_EQ(m.payloadLength(), 4 + largeData(i)) << i;
            }
            for (uint32_t j = 0; j < largeData(i); ++j)
                ASSERT_EQ(m.payload()[4 + j], uint8_t(i + j * 7)) << i << " byte " << j;
        }
    }
    EXPECT_EQ(got, sent);
    driver = nullptr;
}

namespace {
uint32_t mixedSize(int i)
{
    return i % 3 == 0 ? 64 : i % 3 == 1 ? 200000 : 4000;
}

// Sender t's message i: random or zero bytes, numbered t * 1000 + i.
Message mixedMessage(int t, int i)
{
    Message m = Message::create(MSG_BULK_TRANSFER, mixedSize(i));
    m.header().sequenceNumber = uint32_t(t * 1000 + i);
    std::mt19937 rng(uint32_t(t * 1000 + i));
    for (uint32_t j = 0; j + 4 <= m.payloadLength(); j += 4)
        writeField<uint32_t>(m, kHeaderSize + j, i % 2 ? rng() : 0u);
    return m;
}

// Reads until every sender's messages came: each whole, none lost or doubled, each
// sender's in its order.
void expectMixedMessagesInOrder(Peer& peer, int senders, int each)
{
    std::vector<int> next(size_t(senders), 0);
    int seen = 0;
    while (seen < senders * each) {
        std::string got = peer.readMessage();
        ASSERT_FALSE(got.empty()) << "stream ended after " << seen << " frames";
        if (static_cast<uint8_t>(got[0]) != MSG_BULK_TRANSFER)
            continue;  // login, pings
        uint32_t seq;
        std::memcpy(&seq, got.data() + 5, 4);
        const int t = int(seq / 1000), i = int(seq % 1000);
        ASSERT_LT(t, senders);
        ASSERT_EQ(i, next[size_t(t)]) << "sender " << t;
        ++next[size_t(t)];
        ++seen;
        Message expected = mixedMessage(t, i);
        ASSERT_EQ(got.size(), expected.size());
        ASSERT_EQ(std::memcmp(got.data() + kHeaderSize, expected.data() + kHeaderSize, expected.payloadLength()), 0)
            << "frame " << seq;
    }
}
}  // namespace

TEST_F(ConnectionManagerTest, FramesFromSeveralThreadsArriveWholeAndInOrderWhileTheServerLagsBehind)
{
    // Senders write themselves while the link is idle, queue behind each other while it is
    // busy, and leave the rest of a frame the socket took only in part to the transmit
    // thread: nothing may be lost, cut, doubled or reordered within one sender, whatever
    // mix of compressible and incompressible frames goes out.
    auto peer = found("lag", "10.3.0.1", 7575);
    constexpr int kThreads = 3;
    constexpr int kEach = 40;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                Message m = mixedMessage(t, i);
                ASSERT_TRUE(manager->queueMsg(1, m));
                // One sender pauses: it finds the link idle with the socket filling up
                // and gets a frame in only in part.
                if (t == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
    }
    // The server reads only after a while: the socket fills up meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    expectMixedMessagesInOrder(*peer, kThreads, kEach);
    for (auto& s : senders)
        s.join();
}

// A device's receive thread hands its runs of requests to its ring, to go out with its
// next wait, while other threads send on the same connection: they kick it, and all
// frames still arrive whole and in each sender's order, the parked ones included, while
// the server lags behind (parked sends the socket takes only in part).
TEST_F(ConnectionManagerTest, ParkedSendsAndOtherSendersShareTheStreamInOrder)
{
    auto peer = found("parked", "10.3.0.2", 7575);
    constexpr int kOthers = 2;
    constexpr int kEach = 40;
    int dev[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, dev), 0);
    std::atomic<bool> ringUsed {true};
    std::thread parkedSender([&] {
        RingWaiter ring;
        ringUsed = ring.ok();
        for (int i = 0; i < kEach && ring.ok(); i += 2) {
            Message run[2] = {mixedMessage(kOthers, i), mixedMessage(kOthers, i + 1)};
            EXPECT_EQ(manager->queueMsgsParked(1, run, 2, ring), 2u);
            char request;
            ASSERT_EQ(ring.recv(dev[0], &request, 1), 1);
        }
    });
    std::thread kernel([&] {
        for (int i = 0; i < kEach; i += 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ::send(dev[1], "r", 1, MSG_NOSIGNAL);
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < kOthers; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                Message m = mixedMessage(t, i);
                ASSERT_TRUE(manager->queueMsg(1, m));
                std::this_thread::sleep_for(std::chrono::milliseconds(1 + t));
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    kernel.join();
    if (!ringUsed) {
        parkedSender.join();
        for (auto& s : senders)
            s.join();
        ::close(dev[0]);
        ::close(dev[1]);
        GTEST_SKIP() << "io_uring is not available here";
    }
    expectMixedMessagesInOrder(*peer, kOthers + 1, kEach);
    parkedSender.join();
    for (auto& s : senders)
        s.join();
    ::close(dev[0]);
    ::close(dev[1]);
}

// A close while a parked send cannot go out (the server does not read) ends that send,
// so the close completes and the parked thread goes on; nothing waits for the peer.
TEST_F(ConnectionManagerTest, ClosingWhileASendIsParkedEndsTheSendAndTheClose)
{
    app.set("/Transport/CompressionLimit", "2147483647");
    app.set("/Transport/PingInterval", "60");  // nothing but the test's runs is sent meanwhile
    auto peer = found("deaf-parked", "10.3.0.3", 7575);
    int dev[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, dev), 0);
    std::atomic<int> stage {0};  // 1 parked, 2 read returned, 3 send ended
    std::atomic<bool> ringUsed {true};
    std::atomic<bool> wasParked {false};
    std::thread parkedSender([&] {
        RingWaiter ring;
        ringUsed = ring.ok();
        if (!ring.ok())
            return;
        std::vector<Message> run;
        for (int i = 0; i < 16; ++i) {
            run.push_back(Message::create(MSG_BULK_TRANSFER, 1 << 20));
            std::memset(run.back().payload(), i, 64);
        }
        if (waitUntilParkable(ring, 1))
            manager->queueMsgsParked(1, run.data(), run.size(), ring);
        wasParked = ring.sendParked();
        stage = 1;
        char request;
        EXPECT_EQ(ring.recv(dev[0], &request, 1), 1);
        stage = 2;
        ring.finishSend();
        stage = 3;
    });
    ASSERT_TRUE(pumpUntil([&] { return stage.load() >= 1 || !ringUsed; }, std::chrono::seconds(15)));
    if (!ringUsed) {
        parkedSender.join();
        ::close(dev[0]);
        ::close(dev[1]);
        GTEST_SKIP() << "io_uring is not available here";
    }
    EXPECT_TRUE(wasParked) << "the run was queued, not parked";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto t0 = std::chrono::steady_clock::now();
    postIntEvent(EVT_CLOSE_CONNECTION, 1);
    ASSERT_TRUE(pumpUntil([&] { return recorder->closedCount(1) == 1; }, std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
    // The parked thread still waits for its device; its send is over.
    EXPECT_LT(stage.load(), 2);
    ::send(dev[1], "r", 1, MSG_NOSIGNAL);
    parkedSender.join();
    EXPECT_EQ(stage.load(), 3);
    EXPECT_TRUE(peer->seesEnd(1000));
    ::close(dev[0]);
    ::close(dev[1]);
}

// A device's receive thread that leaves (its device detached) while the server takes
// nothing of its parked send does not wait for the server for ever: after a grace period
// the connection is closed, with one log line, and the thread goes.
TEST_F(ConnectionManagerTest, AThreadLeavingWithASendTheServerDoesNotTakeClosesTheConnection)
{
    LineLogCapture log;
    app.set("/Transport/CompressionLimit", "2147483647");
    app.set("/Transport/PingInterval", "60");  // nothing but the test's runs is sent meanwhile
    auto peer = found("deaf-leaving", "10.3.0.4", 7575);
    int dev[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, dev), 0);
    std::atomic<bool> ringUsed {true};
    std::atomic<bool> gone {false};
    std::atomic<bool> wasParked {false};
    RingWaiter* parked = nullptr;
    std::atomic<bool> parkedReady {false};
    std::thread parkedSender([&] {
        RingWaiter ring;
        ringUsed = ring.ok();
        parked = &ring;
        if (ring.ok()) {
            std::vector<Message> run;
            for (int i = 0; i < 16; ++i)
                run.push_back(Message::create(MSG_BULK_TRANSFER, 1 << 20));
            if (waitUntilParkable(ring, 1))
                manager->queueMsgsParked(1, run.data(), run.size(), ring);
            wasParked = ring.sendParked();
        }
        parkedReady = true;
        if (ring.ok()) {
            char request;
            EXPECT_EQ(ring.recv(dev[0], &request, 1), 0);  // the device went away
            ring.finishSend();
        }
        gone = true;
        while (parkedReady)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_TRUE(pumpUntil([&] { return parkedReady.load(); }, std::chrono::seconds(15)));
    if (ringUsed) {
        EXPECT_TRUE(wasParked) << "the run was queued, not parked";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::shutdown(dev[0], SHUT_RDWR);
        parked->kick();  // what the device socket's shutdown does
        // About a second when all goes well (the grace period, then the close); the rest
        // is room for a loaded machine.
        EXPECT_TRUE(pumpUntil([&] { return gone && recorder->closedCount(1) == 1; }, std::chrono::seconds(15)));
        EXPECT_EQ(log.count("the server does not read what is sent to it"), 1u);
    }
    parkedReady = false;
    parkedSender.join();
    ::close(dev[0]);
    ::close(dev[1]);
    if (!ringUsed)
        GTEST_SKIP() << "io_uring is not available here";
}

namespace {
// Holds the replies of a run as the real driver may: lent ones only by the pointer it was
// given, until the run ends (a hand-over without `more`, or driverTxFlush). At that moment
// their bytes must still be the ones lent; then the run is recorded in order.
class LendCheckingDriver : public RecordingDriver {
public:
    void driverTxPutLent(const uint8_t* message, uint32_t size, uint16_t connectionId, bool more) override
    {
        std::lock_guard<std::mutex> lock(runMutex);
        run.push_back({message, size, std::string(reinterpret_cast<const char*>(message), size), Message(), connectionId});
        ++lent;
        if (!more)
            endRun();
    }
    void driverTxPutBatch(uint8_t* message, uint16_t connectionId, bool more) override
    {
        std::lock_guard<std::mutex> lock(runMutex);
        run.push_back({nullptr, 0, {}, Message::adopt(message), connectionId});
        if (!more)
            endRun();
    }
    void driverTxFlush() override
    {
        std::lock_guard<std::mutex> lock(runMutex);
        endRun();
    }
    std::atomic<size_t> lent {0};
    std::atomic<size_t> damaged {0};

private:
    struct Held {
        const uint8_t* bytes;
        uint32_t size;
        std::string copy;
        Message owned;
        uint16_t connectionId;
    };
    void endRun()
    {
        for (Held& h : run) {
            if (h.bytes) {
                damaged += std::memcmp(h.bytes, h.copy.data(), h.size) != 0;
                h.owned = Message::copyOf(reinterpret_cast<const uint8_t*>(h.copy.data()), h.size);
            }
            driverTxPut(h.owned.release(), h.connectionId);
        }
        run.clear();
    }
    std::mutex runMutex;
    std::vector<Held> run;
};
}  // namespace

TEST_F(ConnectionManagerTest, LentRepliesStayIntactUntilTheirRunEndsWhateverTheReadsCut)
{
    // Bulk replies of every size come in pieces cut anywhere, so a frame is often partly
    // read behind the ones just passed on, and some bodies span several reads: the lent
    // replies of a run must hold their bytes until the run ends, and every reply arrives
    // whole and in order (the largest ones and other messages in blocks of their own).
    LendCheckingDriver checking;
    driver = &checking;
    auto peer = found("usb", "10.3.0.1", 7575);
    ASSERT_FALSE(peer->readMessage().empty());  // the login
    peer->sendLoginAck();
    ASSERT_TRUE(pumpUntil([&] { return recorder->last[1].state == kConnectionLoggedIn; }));

    const uint32_t dataSizes[] = {0, 60, 16384, 100000, 7, 300000, 512, 65536};
    std::string stream;
    std::vector<uint32_t> sent;
    for (uint32_t i = 1; i <= 160; ++i) {
        const uint32_t dataSize = dataSizes[i % 8];
        std::string msg(33 + 4 + dataSize, '\0');
        msg[0] = static_cast<char>(MSG_BULK_TRANSFER_ACK);
        std::memcpy(&msg[5], &i, 4);
        const uint32_t len = 4 + dataSize;
        std::memcpy(&msg[29], &len, 4);
        std::memcpy(&msg[33], &dataSize, 4);
        for (uint32_t j = 0; j < dataSize; ++j)
            msg[37 + j] = static_cast<char>(i * 13 + j * 7);
        uint32_t sizes[2] = {0, static_cast<uint32_t>(msg.size())};
        stream += std::string(reinterpret_cast<char*>(sizes), 8) + msg;
        sent.push_back(i);
        if (i % 40 == 0) {
            std::string unlinkAck(33 + 4, '\0');
            unlinkAck[0] = static_cast<char>(MSG_UNLINK_ACK);
            unlinkAck[29] = 4;
            uint32_t s2[2] = {0, static_cast<uint32_t>(unlinkAck.size())};
            stream += std::string(reinterpret_cast<char*>(s2), 8) + unlinkAck;
        }
    }
    std::mt19937 rng(25);
    for (size_t pos = 0; pos < stream.size();) {
        const size_t piece = std::min(stream.size() - pos, size_t(1 + rng() % 90000));
        ASSERT_EQ(::send(peer->fd, stream.data() + pos, piece, MSG_NOSIGNAL), ssize_t(piece));
        pos += piece;
        if (rng() % 4 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    ASSERT_TRUE(pumpUntil([&] { return checking.count() >= sent.size() + 4; }));
    EXPECT_EQ(checking.damaged.load(), 0u);
    EXPECT_GE(checking.lent.load(), sent.size() / 2);  // all but the 300000-byte ones fit the buffer
    std::vector<uint32_t> got;
    {
        std::lock_guard<std::mutex> lock(checking.mutex);
        for (auto& m : checking.received) {
            if (m.type() != MSG_BULK_TRANSFER_ACK)
                continue;
            const uint32_t i = m.header().sequenceNumber;
            got.push_back(i);
            const uint32_t dataSize = dataSizes[i % 8];
            ASSERT_EQ(m.payloadLength(), 4 + dataSize) << i;
            size_t wrong = 0;
            for (uint32_t j = 0; j < dataSize; ++j)
                wrong += m.payload()[4 + j] != uint8_t(i * 13 + j * 7);
            ASSERT_EQ(wrong, 0u) << "reply " << i;
        }
    }
    EXPECT_EQ(got, sent);
    // The receiving thread ends its last run after the last reply was recorded: the
    // connection is gone before the driver is.
    postEvent(EVT_STOP_CONNECTIONS);
    EXPECT_TRUE(pumpUntil([&] { return recorder->shutdownComplete; }, std::chrono::seconds(10)));
    driver = nullptr;
}

// A server that closes its stream is gone: its connection closes at once (its devices
// detach with it), not after the ping time-out.
TEST_F(ConnectionManagerTest, TheServerClosingItsStreamClosesTheConnectionAtOnce)
{
    app.set("/Transport/PingTimeout", "30");
    auto peer = found("leaving", "10.4.0.1", 7575);
    ASSERT_FALSE(peer->readMessage().empty());  // the login
    peer->sendLoginAck();
    ASSERT_TRUE(pumpUntil([&] { return recorder->last[1].state == kConnectionLoggedIn; }));
    const auto t0 = std::chrono::steady_clock::now();
    peer.reset();
    ASSERT_TRUE(pumpUntil([&] { return recorder->closedCount(1) == 1; }, std::chrono::seconds(10)));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_TRUE(pumpUntil([&] { return manager->connectionCount() == 0; }));
}

// The manager going away with connections still open (the last shutdown step posted out
// of turn) closes them itself rather than freeing running threads or waiting for ever.
TEST_F(ConnectionManagerTest, AManagerGoingAwayClosesItsOpenConnections)
{
    auto quiet = found("quiet", "10.5.0.1", 7575);
    auto loggedIn = found("loggedin", "10.5.0.2", 7575);
    ASSERT_FALSE(loggedIn->readMessage().empty());
    loggedIn->sendLoginAck();
    ASSERT_TRUE(pumpUntil([&] { return recorder->last[2].state == kConnectionLoggedIn; }));
    postIntEvent(EVT_CLOSE_CONNECTION, 1);  // one close already under way on its own thread
    pumpPending();
    const auto t0 = std::chrono::steady_clock::now();
    manager.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_TRUE(quiet->seesEnd(1000));
    EXPECT_TRUE(loggedIn->seesEnd(1000));
    // A fresh manager for the fixture's own shutdown.
    manager = std::make_unique<ConnectionManager>(&app, [this]() -> ClientDriver* { return driver.load(); });
}
