#pragma once
// One attempt to meet a server through the relay rendezvous service: register with the
// service (Curve25519 + Blowfish-CFB64 over 90-byte UDP datagrams), ask for the peer by
// relay id and pin, punch to the candidate addresses the service hands out and, when both
// sides have answered, hand the UDP socket over to the relay transport.
//
// Threads of one run: the protocol thread (rendezvousThreadRoutine) and, after the
// handshake, a sender, a receiver and a keep-alive thread, all joined by the protocol
// thread before it ends.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "serverlink/relay/RelayCrypto.h"

using RelayId = std::array<uint8_t, 16>;
using RelayPin = std::array<uint8_t, 4>;

// Datagram types.
enum RendezvousType : uint8_t {
    kRvRegister = 1,
    kRvRegisterAnswer = 2,
    kRvIdentify = 3,
    kRvIdentifyAnswer = 4,
    kRvKeepAlive = 5,
    kRvConnect = 6,
    kRvCandidates = 7,
    kRvPunch = 8,
    kRvPunchAnswer = 9,
    kRvKeepAliveAnswer = 10,
    kRvFinal = 11,
    kRvWrongPin = 12,
};

struct RendezvousEntry {
    RendezvousDatagram datagram {};
    sockaddr_storage destination {};
    RelayKey key {};
    bool end = false;
};

// The sender's queue. An end entry tells the sender to stop; the queue holds at most
// kLimit ordinary entries (a flood of candidate lists cannot grow it).
class RendezvousQueue {
public:
    static constexpr size_t kLimit = 64;
    // False when the queue is full (the entry is dropped).
    bool push(const RendezvousEntry& entry);
    void pushEnd();
    RendezvousEntry pop();  // waits while empty
    void clear();
    size_t size();

private:
    std::mutex mutex;
    std::condition_variable notEmpty;
    std::deque<RendezvousEntry> entries;
};

struct RendezvousContext;

// What an attempt tells its owner (the relay lookup).
class RendezvousCallbacks {
public:
    virtual ~RendezvousCallbacks() = default;
    virtual void skyloomRendezvous_wrongPin(const RelayId& id, const RelayPin& pin) = 0;
    virtual void skyloomRendezvous_logWriter(const std::string& text) = 0;
    virtual void skyloomRendezvous_connect(RendezvousContext& context) = 0;
    virtual void skyloomRendezvous_stop(RendezvousContext& context) = 0;
    // The socket belongs to the callee from here on.
    virtual void skyloomRendezvous_connectionAvailable(int socket, const sockaddr_storage& peerAddress,
                                                       const sockaddr_storage& localAddress, const RelayId& peerId,
                                                       const std::string& name, const RelayKey& ownKey,
                                                       const RelayKey& peerKey, uint8_t waitForPeer) = 0;
    virtual std::string skyloomRendezvous_role() = 0;
    virtual void skyloomRendezvous_onRegistered(RendezvousContext& context, const std::array<uint8_t, 4>& value,
                                                uint8_t status) = 0;
};

struct RendezvousContext {
    std::atomic<bool> stopRequested {false};
    std::atomic<bool> lost {false};
    std::atomic<bool> answerSent {false};
    std::atomic<bool> peerAnswered {false};
    uint8_t sideFlag = 0;
    int keepAliveInterval = 10;  // seconds
    RendezvousCallbacks* callbacks = nullptr;
    SharedRandom* random = nullptr;
    RendezvousIv iv = rendezvousIvFromText(kDefaultRendezvousIv, 8);
    RelayId ownId {};
    RelayPin ownPin {};
    std::array<uint8_t, 4> registrationValue {};
    RendezvousQueue sendQueue;
    int socket = -1;
    sockaddr_storage serviceAddress {};
    uint32_t sessionId = 0;  // as received (network order kept in memory)
    std::atomic<bool> punchHandled {false};
    std::atomic<uint8_t> waitForPeer {0};
    sockaddr_storage peerAddress {};
    sockaddr_storage localAddress {};
    std::array<uint8_t, 37> peerName {};
    RelayId peerId {};
    RelayKey peerKey {};
    RelayKey ownKey {};
    std::atomic<int64_t> lastHeardMs {0};
    std::string serviceHost;  // at most 254 bytes
    std::string servicePort;  // at most 8 bytes
    // The peer this attempt asked for: only its punches are taken.
    RelayId requestedPeerId {};
    RelayPin requestedPeerPin {};
};

// Thread bodies and steps of one run.
void rendezvousThreadRoutine(RendezvousContext& context);
bool rendezvousHandshake(RendezvousContext& context);
void rendezvousSenderThreadRoutine(RendezvousContext& context);
void rendezvousReceiverThreadRoutine(RendezvousContext& context);
void rendezvousKeepaliveThreadRoutine(RendezvousContext& context);
void rendezvousLog(RendezvousContext& context, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Datagram builders (plain text, before encryption) and the receiver's step for one
// decrypted datagram, exposed for the tests.
RendezvousDatagram rendezvousConnectRequest(const RendezvousContext& context, const RelayId& peerId,
                                            const RelayPin& peerPin);
void rendezvousHandleDatagram(RendezvousContext& context, const RendezvousDatagram& plain,
                              const sockaddr_storage& sender);
bool sameSocketAddress(const sockaddr_storage& a, const sockaddr_storage& b);
int64_t rendezvousNowMs();
