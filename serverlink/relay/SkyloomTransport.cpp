/*
 * Carries a relay connection as a byte stream over ENet, on a UDP socket that was punched
 * beforehand. connect() wraps the socket in an ENet host, waits for the peer, starts the service
 * thread and, for a secure link, runs the TLS handshake. Incoming packets go from the service
 * thread through pushReceived() into a queue, from which takeQueued() serves both plain reads and
 * the TLS library. Outgoing data ends in send(), called directly or from TLS through bioSend().
 * Where locks nest, the order is sslLock, hostLock, queueLock; taking them the other way round
 * could deadlock.
 */
#include "serverlink/relay/SkyloomTransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/x509_crt.h>
#include <wx/log.h>

#include "core/Utilities.h"

namespace {
// Limits the wait for the ENet connect event, whichever side opens the channel.
constexpr enet_uint32 kConnectWaitMs = 3000;
constexpr int kMtu = 900;
// 256 KiB requested for each direction; the kernel may grant less under its own limits.
constexpr int kSocketBuffer = 262144;
// Between packets the service thread sleeps in poll(); ENet's own timers (resends, pings)
// are far coarser than this.
constexpr int kServicePollMs = 20;
// A TLS step that hears nothing from the peer for this long fails.
constexpr int kTlsWaitMs = 10000;

// Shared by all transports of the process, so ENet is initialised once however many are made.
std::once_flag enetInitOnce;

// ENet keeps the host in network byte order but the port in host order, so only the port is
// converted: port bytes 0x1F 0x90 become 8080. An address that is not IPv4 gives host 0 and port
// 0.
ENetAddress toEnetAddress(const sockaddr_storage& a)
{
    ENetAddress out {};
    if (a.ss_family == AF_INET) {
        auto& in = reinterpret_cast<const sockaddr_in&>(a);
        out.host = in.sin_addr.s_addr;
        out.port = ntohs(in.sin_port);
    }
    return out;
}

// Steady clock, so a change of the system time cannot stretch or cut a deadline.
int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
}
}

// Does no network work. The TLS contexts are initialised even for a link without TLS, so freeSSL()
// can free them whatever happened in between.
SkyloomTransport::SkyloomTransport(Application* app, const wxString& h, int p, bool s, int32_t limit,
                                   const SkyloomRelayData& data)
    : Transport(app, h, p, s), relay(data)
{
    compressionLimit = limit;
    transportId = relay.peerId;
    std::call_once(enetInitOnce, [] { enet_initialize(); });
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&conf);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    sslInitialised = true;
}

// The service thread must be joined before the host and the queue go: it uses the host and pushes
// into the queue. After the join nothing else pushes, so the queue is emptied without its lock.
// Null entries are end markers and own nothing.
SkyloomTransport::~SkyloomTransport()
{
    freeSSL();
    stopRequested = true;
    if (serviceThread.joinable())
        serviceThread.join();
    {
        std::lock_guard<std::mutex> guard(hostLock);
        destroyHost();
    }
    // A transport that never got a host still owns the punched socket.
    if (relay.socket >= 0)
        ::close(relay.socket);
    for (ENetPacket* packet : receivedQueue)
        if (packet)
            enet_packet_destroy(packet);
    if (pendingPacket)
        enet_packet_destroy(pendingPacket);
}

wxString SkyloomTransport::peerIdText() const
{
    // 16 bytes need at most 22 Base58 characters, so 32 leaves room for the terminator.
    char text[32] = "";
    base58Encode(relay.peerId.data(), relay.peerId.size(), text, sizeof(text));
    return wxString::FromUTF8(text);
}

// Has to finish before any other host use. On failure relay.socket keeps its value and the
// destructor closes it.
bool SkyloomTransport::createHost()
{
    if (relay.socket < 0)
        return false;
    // The host is made without a socket of its own binding; the punched socket takes the
    // place of the one ENet opened, so the peer sees the address it punched to.
    ENetHost* host = enet_host_create(nullptr, 1, 1, 0, 0);
    if (!host)
        return false;
    enet_socket_destroy(host->socket);
    host->socket = relay.socket;
    // Ownership passes to the host, whose destruction closes the socket. The -1 keeps the
    // destructor from closing the same descriptor again and makes a second createHost() fail.
    relay.socket = -1;
    // The options ENet set went with its own socket, so they are set again. Non-blocking matters
    // most: ENet reads until nothing is left, and a blocking socket would hang it there with
    // hostLock held.
    enet_socket_set_option(host->socket, ENET_SOCKOPT_NONBLOCK, 1);
    enet_socket_set_option(host->socket, ENET_SOCKOPT_BROADCAST, 1);
    enet_socket_set_option(host->socket, ENET_SOCKOPT_RCVBUF, kSocketBuffer);
    enet_socket_set_option(host->socket, ENET_SOCKOPT_SNDBUF, kSocketBuffer);
    // Asks the kernel for the bound address, as ENet did not bind this socket itself. The address
    // from the rendezvous is the fallback when the query fails or the socket is not IPv4.
    sockaddr_in own {};
    socklen_t ownLength = sizeof(own);
    if (::getsockname(host->socket, reinterpret_cast<sockaddr*>(&own), &ownLength) == 0 && own.sin_family == AF_INET) {
        host->address.host = own.sin_addr.s_addr;
        host->address.port = ntohs(own.sin_port);
    } else {
        host->address = toEnetAddress(relay.localAddress);
    }
    host->mtu = kMtu;
    host->maximumPacketSize = kMaximumPacketSize;
    host->maximumWaitingData = kMaximumPacketSize;
    enetHost = host;
    return true;
}

// May be called repeatedly. enetPeer points into the host's memory, so both pointers are cleared
// together; send() then sees null and returns 0.
void SkyloomTransport::destroyHost()
{
    if (enetHost)
        enet_host_destroy(enetHost);  // closes the socket
    enetHost = nullptr;
    enetPeer = nullptr;
}

// Drives ENet itself, so it must run before the service thread starts, and the caller must not
// hold hostLock. Returns true with enetPeer set, or false on timeout, ENet error or close.
bool SkyloomTransport::waitForConnect(bool acceptOnlyPeerAddress)
{
    const ENetAddress expected = toEnetAddress(relay.peerAddress);
    const int64_t deadline = nowMs() + kConnectWaitMs;
    std::unique_lock<std::mutex> guard(hostLock);
    while (!closing) {
        int64_t left = deadline - nowMs();
        if (left <= 0)
            return false;
        ENetEvent event;
        // Short slices so a close during the wait is seen quickly.
        int rc = enet_host_service(enetHost, &event, static_cast<enet_uint32>(std::min<int64_t>(left, 100)));
        if (rc < 0)
            return false;
        // A slice passed without an event; the loop checks closing and the deadline again. With 40
        // ms left the next slice is 40 ms, not 100.
        if (rc == 0)
            continue;
        if (event.type == ENET_EVENT_TYPE_CONNECT) {
            // Only the peer the rendezvous punched to may open the channel.
            if (acceptOnlyPeerAddress
                && (event.peer->address.host != expected.host || event.peer->address.port != expected.port)) {
                // The host has a single peer slot. Without the reset a stranger would keep it and
                // the expected peer could not connect.
                enet_peer_reset(event.peer);
                continue;
            }
            enetPeer = event.peer;
            return true;
        }
        if (event.type == ENET_EVENT_TYPE_RECEIVE)
            enet_packet_destroy(event.packet);
    }
    return false;
}

// Returns an empty string on success, otherwise the text to show. A timeout destroys the host
// here; after a TLS failure the service thread keeps running until close() or the destructor stops
// it.
wxString SkyloomTransport::connect()
{
    if (!createHost()) {
        lastError = ENOMEM;
        return wxString::Format("Connection to Skyloom peer %s could not be set up", peerIdText());
    }
    bool connected;
    if (relay.waitForPeer) {
        connected = waitForConnect(true);
        if (!connected) {
            std::lock_guard<std::mutex> guard(hostLock);
            destroyHost();
            return wxString::Format("(Client Mode) Connection to Skyloom peer %s timed out", peerIdText());
        }
    } else {
        ENetPeer* peer;
        {
            std::lock_guard<std::mutex> guard(hostLock);
            ENetAddress address = toEnetAddress(relay.peerAddress);
            // This only queues the connect request; it goes out when waitForConnect() services the
            // host.
            peer = enet_host_connect(enetHost, &address, 1, 0);
        }
        // No address check is needed: this outgoing connect already holds the only peer slot.
        connected = peer && waitForConnect(false);
        if (!connected) {
            std::lock_guard<std::mutex> guard(hostLock);
            if (peer && enetHost)
                enet_peer_reset(peer);
            destroyHost();
            return wxString::Format("(Server Mode) Connection to Skyloom peer %s timed out", peerIdText());
        }
    }
    // Started only now, because waitForConnect() was servicing the host until here, and before
    // TLS, because the handshake reads packets this thread queues.
    serviceThread = std::thread([this] { serviceThreadRoutine(); });
    if (secure)
        return connectSkyloomSSL();
    return wxString();
}

// Logs and returns the same text. The sign is written by the format and the code made positive, so
// -26880 shows as -0x6900.
wxString SkyloomTransport::sslError(const char* step, int code)
{
    const wxString text = wxString::Format("Skyloom SSL Error -0x%04x %s when connecting, %s",
                                           static_cast<unsigned>(std::abs(code)), step,
                                           SSLCredentials::errorText(code));
    wxLogMessage("%s", text);
    return text;
}

// The configuration is completed before mbedtls_ssl_setup(), since the context keeps a pointer to
// it and must not see it change afterwards.
wxString SkyloomTransport::connectSkyloomSSL()
{
    wxString error = credentials.load(application, SSLCredentials::Kind::Skyloom, host, port, closing);
    if (!error.empty())
        return error;
    int rc = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
    if (rc != 0)
        return sslError("calling ssl entropy seed", rc);
    rc = mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                     MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc != 0)
        return sslError("setting ssl config defaults", rc);
    mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
    mbedtls_ssl_conf_ca_chain(&conf, credentials.caChain(), nullptr);
    if (credentials.hasClientCertificate()) {
        rc = mbedtls_ssl_conf_own_cert(&conf, credentials.clientChain(), credentials.clientKey());
        if (rc != 0)
            return sslError("calling ssl setup", rc);
    }
    {
        std::lock_guard<std::mutex> guard(sslLock);
        rc = mbedtls_ssl_setup(&ssl, &conf);
        if (rc == 0)
            mbedtls_ssl_set_bio(&ssl, this, bioSend, bioRecv, nullptr);
    }
    if (rc != 0)
        return sslError("calling ssl setup", rc);
    // Each pass steps the handshake under sslLock and waits outside it. The 10 s limit restarts
    // with each wait, so a slow but responsive peer may take longer in total. If the stream ends,
    // the null marker ends the wait at once and the next step fails.
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(sslLock);
            rc = mbedtls_ssl_handshake(&ssl);
        }
        if (rc == 0)
            break;
        if (rc == MBEDTLS_ERR_SSL_WANT_WRITE)
            continue;
        if (rc != MBEDTLS_ERR_SSL_WANT_READ)
            return sslError("during SSL handshake", rc);
        if (!waitQueued(kTlsWaitMs))
            return sslError("during SSL handshake", MBEDTLS_ERR_SSL_TIMEOUT);
    }
    // Opens recvSSL(), sendSSL(), the certificate query and the close notify in close(), which all
    // check this flag.
    handshakeDone = true;
    return wxString();
}

// With a 1500-byte packet and reads of 1000, the first call returns 1000 and keeps the packet at
// offset 1000; the second returns 500 and frees it. A read never joins two packets.
int SkyloomTransport::takeQueued(void* buffer, size_t length)
{
    if (!pendingPacket) {
        std::lock_guard<std::mutex> guard(queueLock);
        if (receivedQueue.empty())
            return -1;
        ENetPacket* packet = receivedQueue.front();
        // The end marker is left at the front, so every later read reports the end too.
        if (!packet)
            return 0;
        receivedQueue.pop_front();
        // Bytes leave the count when the packet is taken, not when it is read out; the packet in
        // progress is outside the queue limit.
        queuedBytes -= packet->dataLength;
        pendingPacket = packet;
        pendingOffset = 0;
    }
    size_t n = std::min(length, pendingPacket->dataLength - pendingOffset);
    std::memcpy(buffer, pendingPacket->data + pendingOffset, n);
    pendingOffset += n;
    if (pendingOffset >= pendingPacket->dataLength) {
        enet_packet_destroy(pendingPacket);
        pendingPacket = nullptr;
        pendingOffset = 0;
    }
    return static_cast<int>(n);
}

// The predicate is tested before sleeping, so a packet queued just earlier is not missed. Closing
// wins even when packets are waiting.
bool SkyloomTransport::waitQueued(int timeoutMs)
{
    std::unique_lock<std::mutex> guard(queueLock);
    return queueWake.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                              [this] { return !receivedQueue.empty() || closing; })
        && !closing;
}

wxString SkyloomTransport::getPeerCertificateInfo()
{
    // Held while the certificate is formatted, because the pointer belongs to the TLS context that
    // freeSSL() frees under the same lock.
    std::lock_guard<std::mutex> lock(sslLock);
    if (!handshakeDone)
        return wxString();
    return SSLCredentials::certificateInfo(mbedtls_ssl_get_peer_cert(&ssl));
}

// The flag makes a second call, such as the destructor's, do nothing. The context goes first
// because it refers to the configuration, which in turn refers to the credentials and the random
// generator.
void SkyloomTransport::freeSSL()
{
    std::lock_guard<std::mutex> guard(sslLock);
    if (!sslInitialised)
        return;
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    credentials.release();
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    sslInitialised = false;
    handshakeDone = false;
}

// Takes ownership of the packet. Once the end is queued, later packets are freed and further ends
// ignored, so at most one null is queued and it is last. With 60,000,000 bytes queued, a packet of
// 10,000,000 passes the limit of 67,108,864: it is dropped and the end takes its place, while
// packets queued before it can still be read.
void SkyloomTransport::pushReceived(ENetPacket* packet)
{
    {
        std::lock_guard<std::mutex> guard(queueLock);
        if (queueEnded) {
            if (packet)
                enet_packet_destroy(packet);
            return;
        }
        if (packet && queuedBytes + packet->dataLength > kReceiveQueueLimit) {
            // The reader is not keeping up with what the peer sends: end the stream rather
            // than buffer without bound.
            wxLogMessage("Connection %d relay receive queue over %zu bytes, closing", getLink().connectionId,
                         kReceiveQueueLimit);
            enet_packet_destroy(packet);
            packet = nullptr;
        }
        if (packet)
            queuedBytes += packet->dataLength;
        else
            queueEnded = true;
        receivedQueue.push_back(packet);
    }
    queueWake.notify_one();
}

void SkyloomTransport::serviceThreadRoutine()
{
    int fd = -1;
    {
        std::lock_guard<std::mutex> guard(hostLock);
        // Copied so poll() can use it without the lock. It stays open during the loop, as only
        // this thread destroys the host while it runs.
        fd = enetHost ? enetHost->socket : -1;
    }
    bool failed = false;
    while (!stopRequested && !failed) {
        {
            // Never wait inside the lock: senders queue and flush between passes.
            std::lock_guard<std::mutex> guard(hostLock);
            ENetEvent event;
            int rc;
            // Timeout 0 handles whatever is ready and returns. A disconnect queues the end of the
            // stream but does not leave the loop.
            while ((rc = enet_host_service(enetHost, &event, 0)) > 0) {
                if (event.type == ENET_EVENT_TYPE_RECEIVE)
                    pushReceived(event.packet);
                else if (event.type == ENET_EVENT_TYPE_DISCONNECT)
                    pushReceived(nullptr);
            }
            failed = rc < 0;
        }
        if (failed || stopRequested)
            break;
        pollfd p {fd, POLLIN, 0};
        ::poll(&p, 1, kServicePollMs);
    }
    // A host error brings no disconnect event, so a waiting reader has to be given the end here.
    if (failed)
        pushReceived(nullptr);
    std::lock_guard<std::mutex> guard(hostLock);
    destroyHost();
}

// Returns the full length, 0 once the host is gone, or -1 when the packet is too large, the peer
// is not connected or ENet refuses it. The buffer is copied into the packet and may be reused on
// return.
int SkyloomTransport::send(const void* buffer, size_t length, bool)
{
    if (length > kMaximumPacketSize)
        return -1;
    std::lock_guard<std::mutex> guard(hostLock);
    if (!enetPeer || !enetHost)
        return 0;
    if (enetPeer->state != ENET_PEER_STATE_CONNECTED)
        return -1;
    ENetPacket* packet = enet_packet_create(buffer, length, ENET_PACKET_FLAG_RELIABLE);
    if (!packet)
        return -1;
    if (enet_peer_send(enetPeer, 0, packet) != 0) {
        // ENet owns a packet only after a successful enet_peer_send(); a refused one must be freed
        // here.
        enet_packet_destroy(packet);
        return -1;
    }
    // Otherwise the packet would wait for the service thread's next pass, up to 20 ms away.
    enet_host_flush(enetHost);
    return static_cast<int>(length);
}

int SkyloomTransport::recv(void* buffer, size_t length)
{
    // The packets are read as one byte stream: a read takes what the current packet still
    // holds, up to length, whatever way the peer cut its data into packets.
    for (;;) {
        int n = takeQueued(buffer, length);
        if (n >= 0)
            return n;
        std::unique_lock<std::mutex> guard(queueLock);
        // closing need not be tested: close() queues the end marker, which satisfies this
        // condition.
        queueWake.wait(guard, [this] { return !receivedQueue.empty(); });
    }
}

// bioRecv() never blocks, so sslLock is held only briefly and sendSSL() can run while this thread
// waits for data. Returns the bytes read, 0 at the end, or a negative TLS error also kept in
// lastError.
int SkyloomTransport::recvSSL(void* buffer, size_t length)
{
    for (;;) {
        if (closing || !handshakeDone) {
            lastError = MBEDTLS_ERR_SSL_CONN_EOF;
            return 0;
        }
        int rc;
        {
            std::lock_guard<std::mutex> guard(sslLock);
            rc = mbedtls_ssl_read(&ssl, static_cast<unsigned char*>(buffer), length);
        }
        if (rc > 0)
            return rc;
        if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
            // Only this thread reads: wait for the next packet outside the lock.
            std::unique_lock<std::mutex> guard(queueLock);
            queueWake.wait(guard, [this] { return !receivedQueue.empty() || closing; });
            continue;
        }
        if (rc == 0 || rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY)
            return 0;
        lastError = rc;
        return rc;
    }
}

// May return less than length, since one call writes at most one TLS record; the caller sends the
// rest. A retry has to repeat the same buffer and length, as the library requires, and this loop
// does.
int SkyloomTransport::sendSSL(const void* buffer, size_t length)
{
    for (;;) {
        if (closing || !handshakeDone) {
            lastError = MBEDTLS_ERR_SSL_CONN_EOF;
            return 0;
        }
        int rc;
        {
            std::lock_guard<std::mutex> guard(sslLock);
            rc = mbedtls_ssl_write(&ssl, static_cast<const unsigned char*>(buffer), length);
        }
        if (rc >= 0)
            return rc;
        if (rc == MBEDTLS_ERR_SSL_WANT_WRITE || rc == MBEDTLS_ERR_SSL_WANT_READ)
            continue;  // packets are queued, never refused for lack of room
        lastError = rc;
        return rc;
    }
}

int SkyloomTransport::bioSend(void* transport, const unsigned char* buffer, size_t length)
{
    int n = static_cast<SkyloomTransport*>(transport)->send(buffer, length, false);
    // Both 0 and -1 from send() become a hard error, so the TLS call fails instead of retrying on
    // a dead link.
    return n > 0 ? n : MBEDTLS_ERR_NET_SEND_FAILED;
}

int SkyloomTransport::bioRecv(void* transport, unsigned char* buffer, size_t length)
{
    int n = static_cast<SkyloomTransport*>(transport)->takeQueued(buffer, length);
    // An end of stream passes through as 0, which the library takes as end of file.
    return n < 0 ? MBEDTLS_ERR_SSL_WANT_READ : n;
}

// The close notify goes first, while the service thread still keeps the host alive, and the
// exchange limits it to one. TLS memory stays until freeSSL().
int SkyloomTransport::close()
{
    if (secure && handshakeDone && !closeNotified.exchange(true)) {
        std::lock_guard<std::mutex> guard(sslLock);
        mbedtls_ssl_close_notify(&ssl);  // one packet, queued and flushed at once
    }
    // Set before pushReceived() takes queueLock and notifies, so a reader it wakes already sees
    // the flag.
    closing = true;
    pushReceived(nullptr);
    stopRequested = true;
    // A thread cannot join itself, hence the id check.
    if (serviceThread.joinable() && serviceThread.get_id() != std::this_thread::get_id())
        serviceThread.join();
    return 0;
}

// 128 is the size of sockaddr_storage on Linux. A buffer sized for IPv4 alone, 16 bytes, gets -1.
// The address is the one from the rendezvous, so it is available before connect().
int SkyloomTransport::getPeerName(sockaddr* address, socklen_t* addressLength)
{
    if (!address || !addressLength || *addressLength < 128)
        return -1;
    std::memcpy(address, &relay.peerAddress, 128);
    *addressLength = 128;
    return 0;
}
