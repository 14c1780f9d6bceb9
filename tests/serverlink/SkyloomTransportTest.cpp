// The relay transport against a real ENet peer on loopback: both ways of opening the
// channel, who may open it, reads across packet boundaries, close and the limits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <enet/enet.h>

#include "core/Utilities.h"
#include "serverlink/relay/SkyloomTransport.h"
#include "tests/support/MemorySettingsApplication.h"
#include "tests/support/WxTestEnvironment.h"

namespace {
int boundUdpSocket(sockaddr_storage& address)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in in {};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return fd;
}

sockaddr_storage fromEnet(const ENetAddress& a)
{
    sockaddr_storage s {};
    auto* in = reinterpret_cast<sockaddr_in*>(&s);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = a.host;
    in->sin_port = htons(a.port);
    return s;
}

ENetAddress toEnet(const sockaddr_storage& s)
{
    auto& in = reinterpret_cast<const sockaddr_in&>(s);
    ENetAddress a {};
    a.host = in.sin_addr.s_addr;
    a.port = ntohs(in.sin_port);
    return a;
}

// The server's side: an ENet host of its own on loopback, serviced on its own thread.
class EnetPeer {
public:
    EnetPeer()
    {
        enet_initialize();
        ENetAddress a {};
        enet_address_set_host(&a, "127.0.0.1");
        a.port = 0;
        host = enet_host_create(&a, 2, 1, 0, 0);
        host->maximumPacketSize = 64 << 20;
        host->maximumWaitingData = 64 << 20;
        sockaddr_in own {};
        socklen_t l = sizeof(own);
        ::getsockname(host->socket, reinterpret_cast<sockaddr*>(&own), &l);
        address.host = own.sin_addr.s_addr;
        address.port = ntohs(own.sin_port);
    }
    ~EnetPeer()
    {
        stop();
        enet_host_destroy(host);
    }
    void connectTo(const sockaddr_storage& to)
    {
        ENetAddress a = toEnet(to);
        std::lock_guard<std::mutex> g(lock);
        enet_host_connect(host, &a, 1, 0);
    }
    void run()
    {
        thread = std::thread([this] {
            while (!stopping) {
                std::lock_guard<std::mutex> g(lock);
                ENetEvent e;
                while (enet_host_service(host, &e, 1) > 0) {
                    if (e.type == ENET_EVENT_TYPE_CONNECT)
                        peer = e.peer, connected = true;
                    else if (e.type == ENET_EVENT_TYPE_RECEIVE) {
                        received.insert(received.end(), e.packet->data, e.packet->data + e.packet->dataLength);
                        ++packets;
                        enet_packet_destroy(e.packet);
                    } else if (e.type == ENET_EVENT_TYPE_DISCONNECT)
                        connected = false;
                }
            }
        });
    }
    void stop()
    {
        stopping = true;
        if (thread.joinable())
            thread.join();
    }
    void sendPacket(const std::vector<uint8_t>& bytes)
    {
        std::lock_guard<std::mutex> g(lock);
        enet_peer_send(peer, 0, enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
        enet_host_flush(host);
    }
    size_t receivedSize()
    {
        std::lock_guard<std::mutex> g(lock);
        return received.size();
    }

    ENetHost* host = nullptr;
    ENetPeer* peer = nullptr;
    ENetAddress address {};
    std::atomic<bool> connected {false};
    std::atomic<bool> stopping {false};
    std::mutex lock;
    std::vector<uint8_t> received;
    int packets = 0;
    std::thread thread;
};

template <class F>
bool waitFor(F f, int ms = 5000)
{
    for (int i = 0; i < ms / 5; ++i) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return f();
}

class SkyloomTransportTest : public WxLoopTest {
protected:
    std::unique_ptr<SkyloomTransport> make(EnetPeer& peer, bool waitForPeer)
    {
        SkyloomRelayData relay;
        relay.socket = boundUdpSocket(relay.localAddress);
        relay.peerAddress = fromEnet(peer.address);
        relay.peerId.fill(0x42);
        relay.waitForPeer = waitForPeer;
        localAddress = relay.localAddress;
        return std::make_unique<SkyloomTransport>(&app, "127.0.0.1", peer.address.port, false, 384, relay);
    }
    MemorySettingsApplication app;
    sockaddr_storage localAddress {};
};
}

TEST_F(SkyloomTransportTest, ServerModeOpensTheChannelAndCarriesPacketsBothWays)
{
    EnetPeer peer;
    peer.run();
    auto t = make(peer, false);
    ASSERT_EQ(t->connect(), "");
    ASSERT_TRUE(waitFor([&] { return peer.connected.load(); }));
    EXPECT_EQ(t->getName(), "SkyloomTransport");
    EXPECT_TRUE(t->isClosed());  // the connection always calls connect

    std::vector<uint8_t> body(5000);
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(t->send(body.data(), body.size(), false), 5000);
    ASSERT_TRUE(waitFor([&] { return peer.receivedSize() == body.size(); }));
    EXPECT_EQ(peer.received, body);

    // A packet of 100 bytes read as 8 and 92; then reads that cross packet boundaries.
    std::vector<uint8_t> hundred(100, 0xAB), ten(10, 0xCD);
    peer.sendPacket(hundred);
    peer.sendPacket(ten);
    uint8_t buffer[200];
    EXPECT_EQ(t->recv(buffer, 8), 8);
    EXPECT_EQ(t->recv(buffer, 92), 92);
    EXPECT_EQ(buffer[91], 0xAB);
    EXPECT_EQ(t->recv(buffer, 200), 10);
    peer.sendPacket(hundred);
    EXPECT_EQ(t->recv(buffer, 8), 8);
    // More than the rest of the packet: the rest, not an error (the peer may cut its
    // stream into packets any way it likes).
    EXPECT_EQ(t->recv(buffer, 50), 50);
    EXPECT_EQ(t->recv(buffer, 200), 42);

    t->close();
    uint8_t b;
    EXPECT_EQ(t->recv(&b, 1), 0);
    EXPECT_EQ(t->send("x", 1, false), 0);
}

TEST_F(SkyloomTransportTest, ClientModeTakesOnlyThePunchedPeer)
{
    EnetPeer expected, intruder;
    auto t = make(expected, true);
    intruder.run();
    expected.run();
    std::atomic<bool> connected {false};
    std::string error;
    std::thread connecting([&] {
        error = t->connect().ToStdString();
        connected = true;
    });
    intruder.connectTo(localAddress);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    expected.connectTo(localAddress);
    connecting.join();
    EXPECT_EQ(error, "");
    ASSERT_TRUE(waitFor([&] { return expected.connected.load(); }));
    const char text[] = "hello";
    EXPECT_EQ(t->send(text, 5, false), 5);
    ASSERT_TRUE(waitFor([&] { return expected.receivedSize() == 5; }));
    EXPECT_EQ(intruder.receivedSize(), 0u);
    t->close();
}

TEST_F(SkyloomTransportTest, ClientModeTimesOutWithThePeerIdInBase58)
{
    EnetPeer silent;
    auto t = make(silent, true);
    auto started = std::chrono::steady_clock::now();
    const wxString error = t->connect();
    auto took = std::chrono::steady_clock::now() - started;
    char id[40];
    std::array<uint8_t, 16> peerId;
    peerId.fill(0x42);
    base58Encode(peerId.data(), peerId.size(), id, sizeof(id));
    EXPECT_EQ(error, wxString::Format("(Client Mode) Connection to Skyloom peer %s timed out", id));
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    EXPECT_LT(took, std::chrono::milliseconds(5000));
}

TEST_F(SkyloomTransportTest, ReadsQueuedBeforeTheEndComeFirstAndCloseWakesABlockedReader)
{
    EnetPeer peer;
    peer.run();
    auto t = make(peer, false);
    ASSERT_EQ(t->connect(), "");
    ASSERT_TRUE(waitFor([&] { return peer.connected.load(); }));
    peer.sendPacket(std::vector<uint8_t>(3, 1));
    {
        std::lock_guard<std::mutex> g(peer.lock);
        enet_peer_disconnect_later(peer.peer, 0);
        enet_host_flush(peer.host);
    }
    uint8_t buffer[8];
    EXPECT_EQ(t->recv(buffer, 8), 3);
    EXPECT_EQ(t->recv(buffer, 8), 0);
    t->close();

    EnetPeer second;
    second.run();
    auto u = make(second, false);
    ASSERT_EQ(u->connect(), "");
    std::atomic<int> result {-2};
    std::thread reader([&] { result = u->recv(buffer, 8); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(result.load(), -2);
    u->close();
    reader.join();
    EXPECT_EQ(result.load(), 0);
}

TEST_F(SkyloomTransportTest, LimitsAndPeerName)
{
    EnetPeer peer;
    auto t = make(peer, false);
    std::vector<uint8_t> huge(SkyloomTransport::kMaximumPacketSize + 1);
    EXPECT_EQ(t->send(huge.data(), huge.size(), false), -1);
    EXPECT_EQ(t->send("x", 1, false), 0);  // never connected
    sockaddr_storage out {};
    socklen_t length = 64;
    EXPECT_EQ(t->getPeerName(reinterpret_cast<sockaddr*>(&out), &length), -1);
    length = 128;
    EXPECT_EQ(t->getPeerName(reinterpret_cast<sockaddr*>(&out), &length), 0);
    EXPECT_EQ(reinterpret_cast<sockaddr_in&>(out).sin_port, htons(peer.address.port));
}

TEST_F(SkyloomTransportTest, ATransportThatNeverConnectedClosesItsSocket)
{
    EnetPeer peer;
    int fd;
    {
        SkyloomRelayData relay;
        relay.socket = fd = boundUdpSocket(relay.localAddress);
        relay.peerAddress = fromEnet(peer.address);
        SkyloomTransport t(&app, "127.0.0.1", 1, false, 384, relay);
        EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}
