// Relay path throughput next to plain TCP on loopback, in the same run: a one-way 64 MiB
// transfer in 64 KiB sends, and 64-byte round trips. The relay side is the real
// SkyloomTransport against an ENet peer on its own thread; not a ctest.
//
//   build/tests/qx-relay-bench [megabytes] [round trips]
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <enet/enet.h>

#include "serverlink/relay/SkyloomTransport.h"
#include "tests/support/LoopbackPair.h"
#include "tests/support/MemorySettingsApplication.h"

namespace {
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// The server's end: counts what arrives, or echoes every packet.
struct EnetPeer {
    explicit EnetPeer(bool echo) : echo(echo)
    {
        // The port stays 0, so the system picks a free one; getsockname() below reads it back for
        // relayTo().
        ENetAddress a {};
        enet_address_set_host(&a, "127.0.0.1");
        host = enet_host_create(&a, 1, 1, 0, 0);
        // Both limits go up to 64 MiB (64 << 20 = 67108864 bytes), far above the 64 KiB packets of
        // the bulk run.
        host->maximumPacketSize = 64 << 20;
        host->maximumWaitingData = 64 << 20;
        sockaddr_in own {};
        socklen_t l = sizeof(own);
        ::getsockname(host->socket, reinterpret_cast<sockaddr*>(&own), &l);
        address = own;
        thread = std::thread([this] {
            while (!stop) {
                ENetEvent e;
                // Waits up to 1 ms for an event and drains what is queued before stop is looked at
                // again, so an idle peer notices stop after about a millisecond.
                while (enet_host_service(host, &e, 1) > 0) {
                    if (e.type == ENET_EVENT_TYPE_CONNECT)
                        peer = e.peer;
                    if (e.type != ENET_EVENT_TYPE_RECEIVE)
                        continue;
                    received += e.packet->dataLength;
                    // this-> is needed: the plain name would mean the constructor's parameter,
                    // which the lambda does not capture.
                    if (this->echo) {
                        enet_peer_send(peer, 0, enet_packet_create(e.packet->data, e.packet->dataLength,
                                                                   ENET_PACKET_FLAG_RELIABLE));
                        // Sends the echo now instead of at the next service call, which would add
                        // to the measured round trip.
                        enet_host_flush(host);
                    }
                    // A received packet belongs to the receiver. The echo above carries its own
                    // copy of the data, so freeing this one does not touch it.
                    enet_packet_destroy(e.packet);
                }
            }
        });
    }
    ~EnetPeer()
    {
        // The thread uses host until it ends, so it is stopped and joined before the host is
        // destroyed.
        stop = true;
        thread.join();
        enet_host_destroy(host);
    }
    bool echo;
    ENetHost* host;
    ENetPeer* peer = nullptr;
    sockaddr_in address {};
    // Payload bytes so far, added up on the peer's thread and polled by main() to find the end of
    // the bulk run.
    std::atomic<size_t> received {0};
    std::atomic<bool> stop {false};
    std::thread thread;
};

// Connects a transport to the peer over a UDP socket bound to a loopback port of the system's
// choosing. An empty result from connect() counts as success; otherwise the caller gets null.
std::unique_ptr<SkyloomTransport> relayTo(Application& app, const EnetPeer& peer)
{
    SkyloomRelayData relay;
    relay.socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(relay.socket, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    std::memcpy(&relay.peerAddress, &peer.address, sizeof(peer.address));
    auto t = std::make_unique<SkyloomTransport>(&app, "127.0.0.1", ntohs(peer.address.sin_port), false, 384, relay);
    if (!t->connect().empty())
        return nullptr;
    return t;
}

// Both values are rates, so a ratio below 1 means the relay is slower: 500 against 2000 prints
// 0.25.
void row(const char* what, double relay, double tcp, const char* unit)
{
    std::printf("| %-28s | %10.1f %-5s | %10.1f %-5s | %5.2f |\n", what, relay, unit, tcp, unit, relay / tcp);
}
}

int main(int argc, char** argv)
{
    const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    const int roundTrips = argc > 2 ? std::atoi(argv[2]) : 5000;
    // The default 64 gives 67108864 bytes, which is 1024 sends of 65536.
    const size_t total = megabytes << 20;
    const size_t chunk = 65536;
    std::vector<uint8_t> data(chunk, 0x5A);
    MemorySettingsApplication app;
    // Has to come before the first EnetPeer, which creates its ENet host directly.
    enet_initialize();

    // One-way bulk.
    double relayBulk = 0, tcpBulk = 0;
    {
        // Declared before t and so destroyed after it: the peer's thread still serves its end
        // while the transport closes.
        EnetPeer peer(false);
        auto t = relayTo(app, peer);
        if (!t) {
            std::fprintf(stderr, "relay connect failed\n");
            return 1;
        }
        auto start = Clock::now();
        for (size_t sent = 0; sent < total; sent += chunk)
            if (t->send(data.data(), chunk, false) != static_cast<int>(chunk))
                return 1;
        // The clock runs until the peer has counted the whole total, so data still under way after
        // the last send is timed too.
        while (peer.received < total)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        relayBulk = megabytes / seconds(start);
        t->close();
    }
    {
        auto [client, server] = loopbackTcpPair(true);
        // The init-capture gives the lambda its own copy of the descriptor, since C++17 does not
        // let a structured binding be captured by name.
        std::thread sink([server = server, total] {
            std::vector<uint8_t> buffer(1 << 20);
            size_t got = 0;
            while (got < total) {
                ssize_t n = ::recv(server, buffer.data(), buffer.size(), 0);
                if (n <= 0)
                    break;
                got += n;
            }
        });
        auto start = Clock::now();
        for (size_t sent = 0; sent < total;) {
            ssize_t n = ::send(client, data.data(), chunk, 0);
            if (n <= 0)
                return 1;
            // TCP may take only part of a chunk, so progress follows the returned count, not the
            // chunk size.
            sent += n;
        }
        // Joined before the time is taken, so the TCP figure also ends at the receiver.
        sink.join();
        tcpBulk = megabytes / seconds(start);
        ::close(client);
        ::close(server);
    }

    // 64-byte round trips.
    double relayRtt = 0, tcpRtt = 0;
    uint8_t small[64] = {1}, back[64];
    {
        EnetPeer peer(true);
        auto t = relayTo(app, peer);
        if (!t)
            return 1;
        auto start = Clock::now();
        for (int i = 0; i < roundTrips; ++i) {
            t->send(small, sizeof(small), false);
            size_t got = 0;
            // A reply may arrive in pieces. The next send waits for all 64 bytes, so only one
            // message is under way at a time.
            while (got < sizeof(back)) {
                int n = t->recv(back + got, sizeof(back) - got);
                if (n <= 0)
                    return 1;
                got += n;
            }
        }
        // A rate, not a time: 5000 trips in 0.5 s give 10000 per second, or 100 µs each.
        relayRtt = roundTrips / seconds(start);
        t->close();
    }
    {
        auto [client, server] = loopbackTcpPair(true);
        std::thread echo([server = server, roundTrips] {
            uint8_t b[64];
            for (int i = 0; i < roundTrips; ++i) {
                // MSG_WAITALL holds recv() back until all 64 bytes are there, which does the work
                // of the relay side's inner loop.
                if (::recv(server, b, sizeof(b), MSG_WAITALL) != 64 || ::send(server, b, 64, 0) != 64)
                    break;
            }
        });
        auto start = Clock::now();
        for (int i = 0; i < roundTrips; ++i) {
            ::send(client, small, sizeof(small), 0);
            ::recv(client, back, sizeof(back), MSG_WAITALL);
        }
        tcpRtt = roundTrips / seconds(start);
        echo.join();
        ::close(client);
        ::close(server);
    }

    std::printf("| %-28s | %16s | %16s | %5s |\n", "", "relay (ENet)", "TCP", "ratio");
    row("one-way bulk, 64 KiB sends", relayBulk, tcpBulk, "MB/s");
    row("64-byte round trips", relayRtt, tcpRtt, "/s");
    return 0;
}
