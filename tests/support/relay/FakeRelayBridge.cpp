// The server's end of a relay path, for tests: runs ENet on a UDP socket that a fake peer
// punched (inherited as --fd) and carries the byte stream to and from a TCP fake server.
// Frames from the server go out as the server would send them over the relay: the 8-byte
// prefix as one packet, the body as the next. Written for the tests alone; it shares no
// code with the client.
//
// With --cert/--key the bridge is the TLS server over the ENet packets (one record a packet),
// as a server with a CA file configured would be.
//
//   qx_fake_relay_bridge --fd N --peer IP:PORT --mode connect|wait --tcp IP:PORT
//                        [--cert server.pem --key server.key]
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
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

namespace {
// Stays -1 until main() has connected. toServer is written before that socket exists, so it
// fetches the descriptor through tcpSocket() at each send.
int tcpFd = -1;
int tcpSocket()
{
    return tcpFd;
}

// Splits at the last colon and takes a dotted IPv4 address only; a host name gives false. The port
// must start with a number, or std::stoi throws.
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
    // Built byte by byte, so alignment does not matter: 10 27 00 00 in hex gives 10000. The top
    // byte is cast first because shifting it as an int could reach the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}

// The TLS server's I/O: records out as packets, bytes in from the packets received.
struct TlsLink {
    ENetPeer* peer = nullptr;
    std::vector<uint8_t> in;
};

int tlsSend(void* context, const unsigned char* data, size_t length)
{
    auto* link = static_cast<TlsLink*>(context);
    // ENet copies the data into the packet, so mbedTLS may reuse its buffer at once. The full
    // length is returned, so there are no partial writes to resume.
    enet_peer_send(link->peer, 0, enet_packet_create(data, length, ENET_PACKET_FLAG_RELIABLE));
    return static_cast<int>(length);
}

int tlsRecv(void* context, unsigned char* data, size_t length)
{
    auto* link = static_cast<TlsLink*>(context);
    // An empty buffer is no error: WANT_READ sends the handshake or read back to the main loop,
    // which fetches more packets.
    if (link->in.empty())
        return MBEDTLS_ERR_SSL_WANT_READ;
    size_t n = std::min(length, link->in.size());
    std::memcpy(data, link->in.data(), n);
    link->in.erase(link->in.begin(), link->in.begin() + n);
    return static_cast<int>(n);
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
    std::string peerText, mode = "wait", tcpText, certPath, keyPath;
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
        else if (key == "--cert")
            certPath = argv[i + 1];
        else if (key == "--key")
            keyPath = argv[i + 1];
    }
    sockaddr_in peer {}, server {};
    if (fd < 0 || !parseAddress(peerText, peer) || !parseAddress(tcpText, server)) {
        std::fprintf(stderr, "usage: --fd N --peer IP:PORT --mode connect|wait --tcp IP:PORT\n");
        return 2;
    }
    enet_initialize();
    ENetHost* host = enet_host_create(nullptr, 1, 1, 0, 0);
    // The host comes with a socket of its own, which is closed in favour of the inherited one. The
    // non-blocking mode ENet works with has to be set anew on the replacement.
    enet_socket_destroy(host->socket);
    host->socket = fd;
    enet_socket_set_option(fd, ENET_SOCKOPT_NONBLOCK, 1);
    host->mtu = 900;
    // 32 MiB each. Without TLS a frame body travels as one packet, so it has to fit within this.
    host->maximumPacketSize = 33554432;
    host->maximumWaitingData = 33554432;

    ENetPeer* link = nullptr;
    if (mode == "connect") {
        ENetAddress a {};
        // ENet keeps the host in network byte order but the port in host order, so only the port
        // is converted.
        a.host = peer.sin_addr.s_addr;
        a.port = ntohs(peer.sin_port);
        enet_host_connect(host, &a, 1, 0);
    }
    long long deadline = nowMs() + 5000;
    ENetEvent event;
    // Both modes meet here: the CONNECT event comes whether this side asked for the connection or
    // the peer did.
    while (!link && nowMs() < deadline) {
        if (enet_host_service(host, &event, 50) > 0 && event.type == ENET_EVENT_TYPE_CONNECT)
            link = event.peer;
    }
    if (!link) {
        std::fprintf(stderr, "relay bridge: no ENet connection\n");
        return 1;
    }
    const bool tls = !certPath.empty();
    TlsLink tlsLink;
    tlsLink.peer = link;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt cert;
    mbedtls_pk_context key;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    bool handshaken = false;
    // Without a certificate these structures stay uninitialised, so each later use must be guarded
    // by tls.
    if (tls) {
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_config_init(&conf);
        mbedtls_x509_crt_init(&cert);
        mbedtls_pk_init(&key);
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) != 0
            || mbedtls_x509_crt_parse_file(&cert, certPath.c_str()) != 0
            || mbedtls_pk_parse_keyfile(&key, keyPath.c_str(), nullptr) != 0
            || mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                           MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
            std::fprintf(stderr, "relay bridge: TLS set-up failed\n");
            return 1;
        }
        mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
        mbedtls_ssl_conf_own_cert(&conf, &cert, &key);
        mbedtls_ssl_setup(&ssl, &conf);
        mbedtls_ssl_set_bio(&ssl, &tlsLink, tlsSend, tlsRecv, nullptr);
    }
    auto toServer = [&](const uint8_t* data, size_t left) {
        while (left > 0) {
            ssize_t n = ::send(tcpSocket(), data, left, MSG_NOSIGNAL);
            // The socket is non-blocking, so a full send buffer shows as EAGAIN. The call waits
            // for room and retries, and ENet is not serviced meanwhile.
            if (n < 0 && errno == EAGAIN) {
                pollfd w {tcpSocket(), POLLOUT, 0};
                ::poll(&w, 1, 100);
                continue;
            }
            if (n <= 0)
                return false;
            data += n;
            left -= n;
        }
        return true;
    };
    auto toClient = [&](const uint8_t* data, size_t length) {
        if (!tls) {
            enet_peer_send(link, 0, enet_packet_create(data, length, ENET_PACKET_FLAG_RELIABLE));
            return;
        }
        // One write may take only part of the data, up to a record's limit: with 16384 bytes a
        // record, a 40000-byte body goes out as 16384, 16384 and 7232.
        while (length > 0) {
            int n = mbedtls_ssl_write(&ssl, data, length);
            if (n <= 0)
                return;
            data += n;
            length -= n;
        }
    };
    int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(tcp, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) {
        std::perror("relay bridge: connect");
        return 1;
    }
    int one = 1;
    ::setsockopt(tcp, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ::fcntl(tcp, F_SETFL, O_NONBLOCK);

    tcpFd = tcp;
    std::vector<uint8_t> fromServer;
    bool running = true;
    while (running) {
        // The 10 ms limit keeps ENet serviced when nothing arrives, as its resends and pings
        // depend on that.
        pollfd p[2] = {{fd, POLLIN, 0}, {tcp, POLLIN, 0}};
        ::poll(p, 2, 10);
        while (enet_host_service(host, &event, 0) > 0) {
            if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                const uint8_t* data = event.packet->data;
                size_t length = event.packet->dataLength;
                if (!tls) {
                    // The send comes first in the expression so that it happens even when running
                    // is already false, and the && keeps a false from being undone.
                    running = toServer(data, length) && running;
                } else {
                    tlsLink.in.insert(tlsLink.in.end(), data, data + length);
                }
                // ENet hands received packets over to the caller, which must free them.
                enet_packet_destroy(event.packet);
            } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
                running = false;
            }
        }
        uint8_t buffer[65536];
        if (tls && !handshaken) {
            int rc = mbedtls_ssl_handshake(&ssl);
            if (rc == 0)
                handshaken = true;
            else if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE)
                running = false;
        }
        // Reads until mbedTLS asks for more, because bytes it has already taken in would not wake
        // poll(). Other results, a close by the client included, end the bridge.
        while (tls && handshaken) {
            int n = mbedtls_ssl_read(&ssl, buffer, sizeof(buffer));
            if (n > 0) {
                running = toServer(buffer, n) && running;
                continue;
            }
            if (n != MBEDTLS_ERR_SSL_WANT_READ)
                running = false;
            break;
        }
        for (;;) {
            ssize_t n = ::recv(tcp, buffer, sizeof(buffer), 0);
            if (n > 0) {
                fromServer.insert(fromServer.end(), buffer, buffer + n);
                continue;
            }
            // Clearing running does not leave the pass, so complete frames already read are still
            // sent below.
            if (n == 0)
                running = false;
            break;
        }
        size_t at = 0;
        while (fromServer.size() - at >= 8) {
            uint32_t compressed = le32(&fromServer[at]), plain = le32(&fromServer[at + 4]);
            // The body is as long as the first size, or as the second when the first is 0. A
            // prefix of 0 and 100 makes a frame of 108 bytes, one of 40 and 100 a frame of 48. An
            // incomplete frame waits in fromServer for the next pass.
            size_t body = compressed ? compressed : plain;
            if (fromServer.size() - at < 8 + body)
                break;
            toClient(&fromServer[at], 8);
            toClient(&fromServer[at + 8], body);
            at += 8 + body;
        }
        fromServer.erase(fromServer.begin(), fromServer.begin() + at);
        enet_host_flush(host);
    }
    enet_peer_disconnect_now(link, 0);
    // This also closes fd, which became the host's socket above.
    enet_host_destroy(host);
    ::close(tcp);
    return 0;
}
