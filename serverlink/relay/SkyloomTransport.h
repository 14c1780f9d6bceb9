#pragma once
// The transport of a server met through the relay service: ENet (one peer, one channel of
// reliable packets) on the UDP socket the rendezvous punched. A service thread drives ENet
// and queues the packets it receives; the receive thread reads them as one byte stream.
// Every frame part is sent as its own packet and flushed at once. With a CA file set, TLS
// runs over the packets (one record a packet); the receiving and transmitting threads share
// its context under sslLock and wait for packets outside it.

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <enet/enet.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>

#include "serverlink/SSLCredentials.h"
#include "serverlink/Transport.h"

struct SkyloomRelayData {
    int socket = -1;  // owned by the transport from construction
    sockaddr_storage peerAddress {};
    sockaddr_storage localAddress {};
    std::array<uint8_t, 16> peerId {};
    bool waitForPeer = false;
};

class SkyloomTransport : public Transport {
public:
    // A packet above this never goes out (ENet's own limit is set to the same).
    static constexpr size_t kMaximumPacketSize = 33554432;
    // Received but unread bytes beyond this end the stream: a peer cannot grow memory.
    static constexpr size_t kReceiveQueueLimit = 2 * kMaximumPacketSize;

    SkyloomTransport(Application* application, const wxString& host, int port, bool secure, int32_t compressionLimit,
                     const SkyloomRelayData& relay);
    ~SkyloomTransport() override;

    wxString getName() const override { return "SkyloomTransport"; }
    bool isClosed() override { return true; }
    wxString connect() override;
    int close() override;
    wxString getPeerCertificateInfo() override;
    void freeSSL() override;
    int getLastError() override { return lastError; }
    int recv(void* buffer, size_t length) override;
    int recvSome(void* buffer, size_t length) override { return recv(buffer, length); }
    int recvSSL(void* buffer, size_t length) override;
    int send(const void* buffer, size_t length, bool more) override;
    int sendSSL(const void* buffer, size_t length) override;
    int getPeerName(sockaddr* address, socklen_t* addressLength) override;

    // The packet sends and byte-stream reads the TLS layer uses as its I/O; the read never
    // blocks (it asks the library to come back when a packet is there).
    static int bioSend(void* transport, const unsigned char* buffer, size_t length);
    static int bioRecv(void* transport, unsigned char* buffer, size_t length);

    // The peer's relay id in Base58, as the connect texts show it.
    wxString peerIdText() const;

private:
    void serviceThreadRoutine();
    bool createHost();
    void destroyHost();  // hostLock held
    bool waitForConnect(bool acceptOnlyPeerAddress);
    void pushReceived(ENetPacket* packet);  // null: the stream ended
    wxString connectSkyloomSSL();
    wxString sslError(const char* step, int code);
    // Takes what the current packet still holds without waiting; 0 at the end of the
    // stream, -1 when nothing is queued.
    int takeQueued(void* buffer, size_t length);
    // Waits until a packet (or the end) is queued; false after timeoutMs or on close.
    bool waitQueued(int timeoutMs);

    SkyloomRelayData relay;
    std::atomic<int> lastError {0};
    std::atomic<bool> closing {false};

    std::mutex hostLock;  // every ENet call on the host and its peer
    ENetHost* enetHost = nullptr;
    ENetPeer* enetPeer = nullptr;
    std::atomic<bool> stopRequested {false};
    std::thread serviceThread;

    std::mutex queueLock;
    std::condition_variable queueWake;
    std::deque<ENetPacket*> receivedQueue;  // null entry: end of stream
    size_t queuedBytes = 0;
    bool queueEnded = false;  // queueLock
    // Receive thread only: the packet being read and how far.
    ENetPacket* pendingPacket = nullptr;
    size_t pendingOffset = 0;

    std::mutex sslLock;
    bool sslInitialised = false;
    std::atomic<bool> handshakeDone {false};
    std::atomic<bool> closeNotified {false};
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    SSLCredentials credentials;
};
