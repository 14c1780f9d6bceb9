// The rendezvous receiver's handling of each datagram kind: what it answers, and what it
// refuses to take from a sender that is not the service or the peer it asked for.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "serverlink/relay/Rendezvous.h"

namespace {
// The port is given in host order. Zeroing the whole storage first keeps the bytes beyond the IPv4
// part the same in each address built here.
sockaddr_storage address(const char* ip, uint16_t port)
{
    sockaddr_storage s {};
    auto* in = reinterpret_cast<sockaddr_in*>(&s);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &in->sin_addr);
    return s;
}

// Only the wrong-pin report is kept; the other notifications do nothing. The role returned here is
// the text the tests expect to find in an outgoing punch.
struct Recorder : RendezvousCallbacks {
    int wrongPins = 0;
    RelayId wrongId {};
    void skyloomRendezvous_wrongPin(const RelayId& id, const RelayPin&) override
    {
        ++wrongPins;
        wrongId = id;
    }
    void skyloomRendezvous_logWriter(const std::string&) override {}
    void skyloomRendezvous_connect(RendezvousContext&) override {}
    void skyloomRendezvous_stop(RendezvousContext&) override {}
    void skyloomRendezvous_connectionAvailable(int, const sockaddr_storage&, const sockaddr_storage&, const RelayId&,
                                               const std::string&, const RelayKey&, const RelayKey&, uint8_t) override
    {
    }
    std::string skyloomRendezvous_role() override { return "client"; }
    void skyloomRendezvous_onRegistered(RendezvousContext&, const std::array<uint8_t, 4>&, uint8_t) override {}
};

// Prepares a context that has already asked for one peer. Tests pass datagrams directly to
// rendezvousHandleDatagram and read the replies from the send queue, so nothing has to travel over
// the network. The ids and keys are filled with different bytes so that a field copied from the
// wrong place shows up.
class RendezvousReceiver : public ::testing::Test {
protected:
    void SetUp() override
    {
        c.callbacks = &recorder;
        c.serviceAddress = address("127.0.0.1", 17443);
        c.sessionId = 0x04030201;
        c.ownId.fill(0xA1);
        c.ownKey.fill(0x11);
        c.requestedPeerId.fill(0xB2);
        c.socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        // Port 0 lets the kernel pick a free port, so test runs do not collide.
        sockaddr_storage local = address("127.0.0.1", 0);
        ::bind(c.socket, reinterpret_cast<sockaddr*>(&local), sizeof(sockaddr_in));
    }
    void TearDown() override { ::close(c.socket); }

    // Lays out the common start of a datagram: the type in byte 0, the session in bytes 1 to 4 and
    // the id in bytes 5 to 20. The session is copied in host byte order, just as the tests compare
    // it with c.sessionId.
    RendezvousDatagram datagram(uint8_t type, uint32_t session, const RelayId& id)
    {
        RendezvousDatagram d {};
        d[0] = type;
        std::memcpy(d.data() + 1, &session, 4);
        std::memcpy(d.data() + 5, id.data(), 16);
        return d;
    }
    RendezvousDatagram punchFromPeer(uint32_t session, const RelayId& id)
    {
        RendezvousDatagram d = datagram(kRvPunch, session, id);
        std::memset(d.data() + 21, 0x22, 32);  // the peer's key
        // The name starts right after the key, which fills bytes 21 to 52. The datagram was
        // zero-filled, so the six letters are already terminated.
        std::memcpy(d.data() + 53, "server", 6);
        return d;
    }
    std::vector<RendezvousEntry> drain()
    {
        std::vector<RendezvousEntry> out;
        // The loop ends only at an end marker, so one is pushed first. Entries queued earlier come
        // out before it, and an empty queue gives an empty vector.
        c.sendQueue.pushEnd();
        for (;;) {
            RendezvousEntry e = c.sendQueue.pop();
            if (e.end)
                return out;
            out.push_back(e);
        }
    }

    Recorder recorder;
    RendezvousContext c;
    const sockaddr_storage peer = address("127.0.0.3", 4000);
    // Shares the peer's port and differs only in the IP address, so a check that compared ports
    // alone would let it through.
    const sockaddr_storage stranger = address("127.0.0.9", 4000);
};
}

TEST_F(RendezvousReceiver, CandidatesFromTheServiceAreEachPunchedAndStrangersAreIgnored)
{
    RendezvousDatagram candidates {};
    candidates[0] = kRvCandidates;
    // This kind carries a key in bytes 5 to 36, where the other kinds have an id.
    std::memset(candidates.data() + 5, 0x33, 32);
    const uint16_t port1 = htons(4001), port2 = htons(4002);
    const uint32_t ip1 = inet_addr("127.0.0.3"), ip2 = inet_addr("127.0.0.4");
    // Each candidate is a two-byte port followed by a four-byte address, both in network order.
    // The one at offset 43 is expected to be punched before the one at offset 37.
    std::memcpy(candidates.data() + 43, &port1, 2);
    std::memcpy(candidates.data() + 45, &ip1, 4);
    std::memcpy(candidates.data() + 37, &port2, 2);
    std::memcpy(candidates.data() + 39, &ip2, 4);

    rendezvousHandleDatagram(c, candidates, stranger);
    EXPECT_EQ(c.sendQueue.size(), 0u);
    rendezvousHandleDatagram(c, candidates, c.serviceAddress);
    rendezvousHandleDatagram(c, candidates, c.serviceAddress);
    auto sent = drain();
    ASSERT_EQ(sent.size(), 4u);  // every candidate list is answered, first candidate first
    EXPECT_TRUE(sameSocketAddress(sent[0].destination, address("127.0.0.3", 4001)));
    EXPECT_TRUE(sameSocketAddress(sent[1].destination, address("127.0.0.4", 4002)));
    const auto& punch = sent[0].datagram;
    EXPECT_EQ(punch[0], kRvPunch);
    EXPECT_EQ(std::memcmp(punch.data() + 1, &c.sessionId, 4), 0);
    EXPECT_EQ(std::memcmp(punch.data() + 5, c.ownId.data(), 16), 0);
    EXPECT_EQ(std::memcmp(punch.data() + 21, c.ownKey.data(), 32), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(punch.data() + 53), "client");
    RelayKey punchKey;
    punchKey.fill(0x33);
    // The entry is queued with the key from the candidate list (0x33), which is not the own key
    // (0x11) carried inside the punch.
    EXPECT_EQ(sent[0].key, punchKey);
}

TEST_F(RendezvousReceiver, OnlyTheFirstGenuinePunchIsAnswered)
{
    RelayId wrongId;
    wrongId.fill(0xEE);
    rendezvousHandleDatagram(c, punchFromPeer(c.sessionId, wrongId), peer);  // another server's punch
    // A punch with the wrong id must leave this flag clear, or the genuine punch that follows
    // would go unanswered.
    EXPECT_FALSE(c.punchHandled);
    // Session 0x99 differs from the context's own session, yet this punch is the one answered: the
    // requested peer id is what counts.
    rendezvousHandleDatagram(c, punchFromPeer(0x99, c.requestedPeerId), peer);  // numbered by the peer's session
    // Session and id are both right here, but a punch has already been handled, so there is no
    // second answer and peerAddress stays with the first sender.
    rendezvousHandleDatagram(c, punchFromPeer(c.sessionId, c.requestedPeerId), stranger);
    auto sent = drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sameSocketAddress(c.peerAddress, peer));
    EXPECT_TRUE(sameSocketAddress(sent[0].destination, peer));
    const auto& answer = sent[0].datagram;
    EXPECT_EQ(answer[0], kRvPunchAnswer);
    EXPECT_STREQ(reinterpret_cast<const char*>(answer.data() + 21), "server");  // the name sent back
    // The answer has our key at bytes 58 to 89, behind the echoed name, whereas a punch has its
    // key at 21. The entry itself is queued with the key taken from the peer's punch.
    EXPECT_EQ(std::memcmp(answer.data() + 58, c.ownKey.data(), 32), 0);
    RelayKey peerKey;
    peerKey.fill(0x22);
    EXPECT_EQ(sent[0].key, peerKey);
}

TEST_F(RendezvousReceiver, WhoFinishesTheExchangeDecidesWhoOpensTheChannel)
{
    // The peer answers first: the client sends the final and opens the channel itself.
    RendezvousDatagram answer = datagram(kRvPunchAnswer, c.sessionId, c.requestedPeerId);
    std::memset(answer.data() + 58, 0x44, 32);
    rendezvousHandleDatagram(c, answer, peer);
    EXPECT_TRUE(c.peerAnswered);
    // Zero means the client does not wait for the peer; the second half of this test ends with 1.
    EXPECT_EQ(c.waitForPeer.load(), 0);
    auto sent = drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].datagram[0], kRvFinal);

    // A final from the peer after our answer: the peer opens it, the client waits.
    RendezvousContext other;
    other.callbacks = &recorder;
    other.sessionId = c.sessionId;
    other.requestedPeerId = c.requestedPeerId;
    // These fields are set by hand to the state reached once a punch has been answered, which
    // spares the test the earlier exchange.
    other.punchHandled = true;
    other.peerAddress = peer;
    other.answerSent = true;
    // The final carries a blank id instead of the requested one, so only the sender's address
    // separates this ignored datagram from the accepted one below.
    rendezvousHandleDatagram(other, datagram(kRvFinal, other.sessionId, RelayId {}), stranger);
    EXPECT_FALSE(other.peerAnswered);
    rendezvousHandleDatagram(other, datagram(kRvFinal, other.sessionId, RelayId {}), peer);
    EXPECT_TRUE(other.peerAnswered);
    EXPECT_EQ(other.waitForPeer.load(), 1);
}

TEST_F(RendezvousReceiver, WrongPinCountsOnlyFromTheService)
{
    RelayId reported;
    reported.fill(0x5C);
    // The session is 0 while the context has another one, and the report still counts when it
    // comes from the service address. The id in bytes 5 to 20 is what reaches the callback.
    RendezvousDatagram wrong = datagram(kRvWrongPin, 0, reported);
    rendezvousHandleDatagram(c, wrong, stranger);
    EXPECT_EQ(recorder.wrongPins, 0);
    rendezvousHandleDatagram(c, wrong, c.serviceAddress);
    EXPECT_EQ(recorder.wrongPins, 1);
    EXPECT_EQ(recorder.wrongId, reported);
}

TEST(RendezvousQueue, BoundedButTheEndMarkerAlwaysFits)
{
    RendezvousQueue q;
    RendezvousEntry e;
    size_t accepted = 0;
    // A refused push adds 0 and an accepted one adds 1. There must be more pushes than kLimit for
    // the refusal to be exercised.
    for (int i = 0; i < 1000; ++i)
        accepted += q.push(e);
    EXPECT_EQ(accepted, RendezvousQueue::kLimit);
    q.pushEnd();
    // The marker takes one place beyond the limit, so a consumer can still be told to finish when
    // the queue is full.
    EXPECT_EQ(q.size(), RendezvousQueue::kLimit + 1);
}
