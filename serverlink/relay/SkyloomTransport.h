#pragma once
// The transport of a server met through the relay service: ENet (one peer, one channel of
// reliable packets) on the UDP socket the rendezvous punched. A service thread drives ENet
// and queues the packets it receives; the receive thread reads them as one byte stream.
// Every frame part is sent as its own packet and flushed at once.

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <enet/enet.h>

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
    wxString getPeerCertificateInfo() override { return wxString(); }
    void freeSSL() override {}
    int getLastError() override { return lastError; }
    int recv(void* buffer, size_t length) override;
    int recvSome(void* buffer, size_t length) override { return recv(buffer, length); }
    int recvSSL(void* buffer, size_t length) override;
    int send(const void* buffer, size_t length, bool more) override;
    int sendSSL(const void* buffer, size_t length) override;
    int getPeerName(sockaddr* address, socklen_t* addressLength) override;

    // The byte-stream reads and packet sends the TLS layer uses as its I/O.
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
};
