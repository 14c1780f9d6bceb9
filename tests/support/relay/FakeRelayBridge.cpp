// The server's end of a relay path, for tests: runs ENet on a UDP socket that a fake peer
// punched (inherited as --fd) and carries the byte stream to and from a TCP fake server.
// Frames from the server go out as the server would send them over the relay: the 8-byte
// prefix as one packet, the body as the next. Written for the tests alone; it shares no
// code with the client.
//
//   qx_fake_relay_bridge --fd N --peer IP:PORT --mode connect|wait --tcp IP:PORT
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <enet/enet.h>

namespace {
bool parseAddress(const std::string& text, sockaddr_in& out)
{
    auto colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<uint16_t>(std::stoi(text.substr(colon + 1))));
    return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

uint32_t le32(const uint8_t* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}

long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
}
}

int main(int argc, char** argv)
{
    int fd = -1;
    std::string peerText, mode = "wait", tcpText;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        if (key == "--fd")
            fd = std::atoi(argv[i + 1]);
        else if (key == "--peer")
            peerText = argv[i + 1];
        else if (key == "--mode")
            mode = argv[i + 1];
        else if (key == "--tcp")
            tcpText = argv[i + 1];
    }
    sockaddr_in peer {}, server {};
    if (fd < 0 || !parseAddress(peerText, peer) || !parseAddress(tcpText, server)) {
        std::fprintf(stderr, "usage: --fd N --peer IP:PORT --mode connect|wait --tcp IP:PORT\n");
        return 2;
    }
    enet_initialize();
    ENetHost* host = enet_host_create(nullptr, 1, 1, 0, 0);
    enet_socket_destroy(host->socket);
    host->socket = fd;
    enet_socket_set_option(fd, ENET_SOCKOPT_NONBLOCK, 1);
    host->mtu = 900;
    host->maximumPacketSize = 33554432;
    host->maximumWaitingData = 33554432;

    ENetPeer* link = nullptr;
    if (mode == "connect") {
        ENetAddress a {};
        a.host = peer.sin_addr.s_addr;
        a.port = ntohs(peer.sin_port);
        enet_host_connect(host, &a, 1, 0);
    }
    long long deadline = nowMs() + 5000;
    ENetEvent event;
    while (!link && nowMs() < deadline) {
        if (enet_host_service(host, &event, 50) > 0 && event.type == ENET_EVENT_TYPE_CONNECT)
            link = event.peer;
    }
    if (!link) {
        std::fprintf(stderr, "relay bridge: no ENet connection\n");
        return 1;
    }
    int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(tcp, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) {
        std::perror("relay bridge: connect");
        return 1;
    }
    int one = 1;
    ::setsockopt(tcp, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ::fcntl(tcp, F_SETFL, O_NONBLOCK);

    std::vector<uint8_t> fromServer;
    bool running = true;
    while (running) {
        pollfd p[2] = {{fd, POLLIN, 0}, {tcp, POLLIN, 0}};
        ::poll(p, 2, 10);
        while (enet_host_service(host, &event, 0) > 0) {
            if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                const uint8_t* data = event.packet->data;
                size_t left = event.packet->dataLength;
                while (left > 0) {
                    ssize_t n = ::send(tcp, data, left, MSG_NOSIGNAL);
                    if (n < 0 && errno == EAGAIN) {
                        pollfd w {tcp, POLLOUT, 0};
                        ::poll(&w, 1, 100);
                        continue;
                    }
                    if (n <= 0) {
                        running = false;
                        break;
                    }
                    data += n;
                    left -= n;
                }
                enet_packet_destroy(event.packet);
            } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
                running = false;
            }
        }
        uint8_t buffer[65536];
        for (;;) {
            ssize_t n = ::recv(tcp, buffer, sizeof(buffer), 0);
            if (n > 0) {
                fromServer.insert(fromServer.end(), buffer, buffer + n);
                continue;
            }
            if (n == 0)
                running = false;
            break;
        }
        size_t at = 0;
        while (fromServer.size() - at >= 8) {
            uint32_t compressed = le32(&fromServer[at]), plain = le32(&fromServer[at + 4]);
            size_t body = compressed ? compressed : plain;
            if (fromServer.size() - at < 8 + body)
                break;
            enet_peer_send(link, 0, enet_packet_create(&fromServer[at], 8, ENET_PACKET_FLAG_RELIABLE));
            enet_peer_send(link, 0, enet_packet_create(&fromServer[at + 8], body, ENET_PACKET_FLAG_RELIABLE));
            at += 8 + body;
        }
        fromServer.erase(fromServer.begin(), fromServer.begin() + at);
        enet_host_flush(host);
    }
    enet_peer_disconnect_now(link, 0);
    enet_host_destroy(host);
    ::close(tcp);
    return 0;
}
