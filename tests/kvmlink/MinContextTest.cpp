// The framing engine against the test side's own codec: golden frames, stuffing, the
// transport's window, acknowledgements, resends and limits, under an injected clock.

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "kvmip/link/MinContext.h"
#include "tests/support/kvm/MinWire.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A shim that records every frame the engine writes and every frame it delivers.
struct RecordingShim : MinShim {
    uint32_t clock = 1000;
    uint16_t space = 65535;
    Bytes current;
    std::vector<Bytes> sent;
    struct Delivered {
        uint8_t id;
        Bytes payload;
    };
    std::vector<Delivered> delivered;

    void minApplicationHandler(uint8_t id, const uint8_t* p, uint8_t n, uint8_t) override
    {
        delivered.push_back({id, Bytes(p, p + n)});
    }
    uint32_t minTimeMs() override { return clock; }
    uint16_t minTxSpace(uint8_t) override { return space; }
    void minTxFinished(uint8_t) override { sent.push_back(current); }
    void minTxStart(uint8_t) override { current.clear(); }
    void minTxByte(uint8_t, uint8_t b) override { current.push_back(b); }

    std::vector<minwire::Frame> decodedSent() const
    {
        std::vector<minwire::Frame> out;
        minwire::Decoder d([&](const minwire::Frame& f) { out.push_back(f); });
        for (const auto& s : sent)
            d.feed(s);
        return out;
    }
    size_t sentFrames(bool acks) const
    {
        size_t n = 0;
        for (const auto& f : decodedSent())
            n += f.isAck() == acks;
        return n;
    }
};

class MinContextTest : public ::testing::Test {
protected:
    void SetUp() override { min.init(&shim); }
    void feed(const Bytes& bytes) { min.poll(bytes.data(), bytes.size()); }
    void pollAt(uint32_t t)
    {
        shim.clock = t;
        min.poll(nullptr, 0);
    }
    bool queue(uint8_t id, const Bytes& payload)
    {
        return min.queueFrame(id, payload.data(), static_cast<uint8_t>(payload.size()));
    }
    RecordingShim shim;
    MinContext min;
};

const Bytes kGoldenId2 = {0xAA, 0xAA, 0xAA, 0x82, 0x00, 0x00, 0x1D, 0xF0, 0x16, 0xFC, 0x55};
const Bytes kGoldenAck5 = {0xAA, 0xAA, 0xAA, 0xFF, 0x05, 0x01, 0x05, 0x90, 0xFB, 0xDE, 0xC8, 0x55};
const Bytes kGoldenAAA = {0xAA, 0xAA, 0xAA, 0x80, 0x00, 0x03, 0xAA, 0xAA, 0x55, 0xAA, 0x0B, 0xC3, 0xDC, 0xB6, 0x55};

TEST(MinWireTest, TestCodecMatchesTheGoldenFramesAndCheckValue)
{
    const std::string check = "123456789";
    EXPECT_EQ(minwire::crc32(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xCBF43926U);
    EXPECT_EQ(minwire::encode(0x82, 0, {}), kGoldenId2);
    EXPECT_EQ(minwire::encodeAck(5), kGoldenAck5);
    EXPECT_EQ(minwire::encode(0x80, 0, {0xAA, 0xAA, 0xAA}), kGoldenAAA);
}

TEST_F(MinContextTest, EncodesTheGoldenFrames)
{
    ASSERT_TRUE(queue(2, {}));
    pollAt(1000);
    ASSERT_EQ(shim.sent.size(), 1u);
    EXPECT_EQ(shim.sent[0], kGoldenId2);

    // Five frames from the peer: the immediate ACK after the fifth carries rn 5.
    for (uint8_t seq = 0; seq < 5; ++seq)
        feed(minwire::encode(0x81, seq, {seq}));
    ASSERT_EQ(shim.delivered.size(), 5u);
    EXPECT_EQ(shim.sent.back(), kGoldenAck5);

    RecordingShim other;
    MinContext second;
    second.init(&other);
    ASSERT_TRUE(second.queueFrame(0, Bytes {0xAA, 0xAA, 0xAA}.data(), 3));
    second.poll(nullptr, 0);
    ASSERT_EQ(other.sent.size(), 1u);
    EXPECT_EQ(other.sent[0], kGoldenAAA);
}

TEST_F(MinContextTest, DecodesTheGoldenFrames)
{
    feed(kGoldenId2);
    feed(kGoldenAAA);  // sequence 0 again: a duplicate, dropped
    ASSERT_EQ(shim.delivered.size(), 1u);
    EXPECT_EQ(shim.delivered[0].id, 2);
    EXPECT_TRUE(shim.delivered[0].payload.empty());

    RecordingShim other;
    MinContext second;
    second.init(&other);
    second.poll(kGoldenAAA.data(), kGoldenAAA.size());
    ASSERT_EQ(other.delivered.size(), 1u);
    EXPECT_EQ(other.delivered[0].payload, (Bytes {0xAA, 0xAA, 0xAA}));
}

// Every frame the engine sends equals what the independent encoder makes of the same
// content, across all sequence numbers and payloads dense with 0xAA (stuffing at every
// boundary: id/control, sequence, length, payload and CRC).
TEST_F(MinContextTest, SentFramesMatchTheIndependentEncoderAcrossAllSequences)
{
    std::mt19937 rng(7);
    for (unsigned k = 0; k < 600; ++k) {
        const uint8_t id = static_cast<uint8_t>(k % 64);
        Bytes payload(rng() % 40);
        for (auto& b : payload)
            b = (rng() % 3) ? 0xAA : static_cast<uint8_t>(rng());
        if (k % 97 == 5)
            payload.assign(170, 0xAA);
        ASSERT_TRUE(queue(id, payload));
        shim.sent.clear();
        pollAt(shim.clock + 1);
        ASSERT_EQ(shim.sent.size(), 1u) << k;
        EXPECT_EQ(shim.sent[0], minwire::encode(0x80 | id, static_cast<uint8_t>(k), payload)) << k;
        feed(minwire::encodeAck(static_cast<uint8_t>(k + 1)));
        ASSERT_EQ(min.queuedFrames(), 0u);
    }
}

// Payloads chosen so that the CRC itself needs stuffing: its first byte 0xAA right after a
// payload ending in 0xAA, and two 0xAA inside the CRC.
TEST_F(MinContextTest, StuffsCrcBytesAndReceivesThem)
{
    auto crcOf = [](uint8_t seq, const Bytes& payload) {
        Bytes body {0x81, seq, static_cast<uint8_t>(payload.size())};
        body.insert(body.end(), payload.begin(), payload.end());
        return minwire::crc32(body.data(), body.size());
    };
    auto find = [&](uint8_t seq, auto accept) {
        for (uint32_t n = 0;; ++n) {
            Bytes payload {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), 0xAA};
            if (accept(crcOf(seq, payload)))
                return payload;
        }
    };
    const Bytes afterPayload = find(0, [](uint32_t crc) { return (crc >> 24) == 0xAA; });
    const Bytes inside = find(1, [](uint32_t crc) {
        const uint8_t b[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
        return (b[0] == 0xAA && b[1] == 0xAA) || (b[1] == 0xAA && b[2] == 0xAA) || (b[2] == 0xAA && b[3] == 0xAA);
    });
    const Bytes first = minwire::encode(0x81, 0, afterPayload);
    const Bytes second = minwire::encode(0x81, 1, inside);
    // The payload's last 0xAA and the CRC's first make a pair: a stuff byte follows.
    EXPECT_EQ(Bytes(first.begin() + 9, first.begin() + 12), (Bytes {0xAA, 0xAA, 0x55}));

    ASSERT_TRUE(queue(1, afterPayload));
    ASSERT_TRUE(queue(1, inside));
    pollAt(1001);
    pollAt(1002);
    ASSERT_EQ(shim.sent.size(), 2u);
    EXPECT_EQ(shim.sent[0], first);
    EXPECT_EQ(shim.sent[1], second);

    RecordingShim peer;
    MinContext receiver;
    receiver.init(&peer);
    receiver.poll(first.data(), first.size());
    receiver.poll(second.data(), second.size());
    ASSERT_EQ(peer.delivered.size(), 2u);
    EXPECT_EQ(peer.delivered[0].payload, afterPayload);
    EXPECT_EQ(peer.delivered[1].payload, inside);
}

TEST_F(MinContextTest, IdAndSequenceBoth0xAAGoOutAsFiveHeaderBytesAndAStuffByte)
{
    // Advance the peer's expected number to 0xAA with 170 frames first.
    for (unsigned seq = 0; seq < 0xAA; ++seq)
        feed(minwire::encode(0x81, static_cast<uint8_t>(seq), {}));
    const Bytes frame = minwire::encode(0xAA, 0xAA, {0x01});
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 6), (Bytes {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0x55}));
    shim.delivered.clear();
    feed(frame);
    ASSERT_EQ(shim.delivered.size(), 1u);
    EXPECT_EQ(shim.delivered[0].id, 42);
}

TEST_F(MinContextTest, DropsDamagedFramesAndResynchronises)
{
    struct Case {
        const char* name;
        Bytes bytes;
    };
    Bytes badCrc = minwire::encode(0x83, 0, {1, 2});
    badCrc[badCrc.size() - 2] ^= 1;
    Bytes badEnd = minwire::encode(0x83, 0, {1, 2});
    badEnd.back() = 0x00;
    Bytes truncated = minwire::encode(0x83, 0, {1, 2, 3, 4});
    truncated.resize(truncated.size() - 3);
    Bytes brokenPair = {0xAA, 0xAA, 0xAA, 0x83, 0x00, 0x02, 0xAA, 0xAA, 0x01};
    std::mt19937 rng(3);
    Bytes garbage(4096);
    for (auto& b : garbage)
        b = static_cast<uint8_t>(rng());
    const Case cases[] = {{"bad crc", badCrc}, {"bad end byte", badEnd}, {"truncated", truncated},
                          {"two 0xAA then other", brokenPair}, {"garbage", garbage}};
    for (const auto& c : cases) {
        RecordingShim s;
        MinContext m;
        m.init(&s);
        m.poll(c.bytes.data(), c.bytes.size());
        // Garbage may contain a valid frame only by an astronomically unlikely chance.
        EXPECT_TRUE(s.delivered.empty()) << c.name;
        // A header inside a partial frame abandons it: the next intact frame gets through.
        const Bytes good = minwire::encode(0x03, 0, {9});
        m.poll(good.data(), good.size());
        ASSERT_EQ(s.delivered.size(), 1u) << c.name;
        EXPECT_EQ(s.delivered[0].payload, Bytes {9}) << c.name;
    }
}

TEST_F(MinContextTest, BareFramesAreDeliveredWithoutAckAndDuplicatesOnce)
{
    feed(minwire::encode(0x05, 0, {7}));
    EXPECT_EQ(shim.delivered.size(), 1u);
    EXPECT_EQ(min.nextExpected(), 0);
    EXPECT_TRUE(shim.sent.empty());

    feed(minwire::encode(0x85, 0, {1}));
    EXPECT_EQ(shim.sent.size(), 1u);  // the immediate ACK
    feed(minwire::encode(0x85, 0, {1}));
    EXPECT_EQ(shim.delivered.size(), 2u);
    EXPECT_EQ(shim.sent.size(), 1u);  // no ACK for the duplicate at once ...
    pollAt(shim.clock + 26);
    ASSERT_EQ(shim.sent.size(), 2u);  // ... the periodic one repeats rn
    EXPECT_EQ(shim.sent.back(), minwire::encodeAck(1));
}

TEST_F(MinContextTest, WindowOf16ThenAnAckLetsMoreGoOneNewFramePerPoll)
{
    for (int i = 0; i < 24; ++i)
        ASSERT_TRUE(queue(7, {uint8_t(i)}));
    for (int i = 0; i < 30; ++i)
        pollAt(1000);
    EXPECT_EQ(shim.sentFrames(false), 16u);
    EXPECT_EQ(min.window(), 16);

    shim.sent.clear();
    feed(minwire::encodeAck(5));  // acknowledges 5 and asks for no resend; this poll sends one new frame
    EXPECT_EQ(min.window(), 12);
    for (int i = 0; i < 10; ++i)
        pollAt(1000);
    const auto frames = shim.decodedSent();
    ASSERT_EQ(frames.size(), 5u);
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(frames[i].seq, 16 + i);
}

TEST_F(MinContextTest, AckResendsAreBoundedByTheWindowAndStaleAcksIgnored)
{
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(queue(7, {uint8_t(i)}));
    for (int i = 0; i < 5; ++i)
        pollAt(1000);
    ASSERT_EQ(min.window(), 5);

    // Acknowledges 2 and asks for 2 resends: the two frames now at the head go out at once.
    shim.sent.clear();
    feed(minwire::encode(0xFF, 2, {4}));
    auto frames = shim.decodedSent();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].seq, 2);
    EXPECT_EQ(frames[1].seq, 3);

    // Asks for 200 resends: only the 3 frames in flight are resent, none beyond.
    shim.sent.clear();
    feed(minwire::encode(0xFF, 2, {202}));
    frames = shim.decodedSent();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames.back().seq, 4);

    // An ACK without payload asks for nothing.
    shim.sent.clear();
    feed(minwire::encode(0xFF, 3, {}));
    EXPECT_EQ(min.window(), 2);
    EXPECT_TRUE(shim.sent.empty());

    // Stale: acknowledges more than is in flight.
    feed(minwire::encode(0xFF, 10, {10}));
    EXPECT_EQ(min.window(), 2);
    EXPECT_EQ(min.queuedFrames(), 2);
}

TEST_F(MinContextTest, FifoAndRingLimits)
{
    for (int i = 0; i < 128; ++i)
        ASSERT_TRUE(queue(1, {})) << i;
    EXPECT_FALSE(queue(1, {}));

    MinContext ring;
    RecordingShim s;
    ring.init(&s);
    const Bytes big(255, 1);
    ASSERT_TRUE(ring.queueFrame(1, big.data(), 255));
    ASSERT_TRUE(ring.queueFrame(1, big.data(), 255));
    ASSERT_TRUE(ring.queueFrame(1, big.data(), 255));
    ASSERT_TRUE(ring.queueFrame(1, big.data(), 4));  // 769 queued
    ASSERT_TRUE(ring.queueFrame(1, big.data(), 255));  // 1024: full
    EXPECT_FALSE(ring.queueFrame(1, big.data(), 1));

    MinContext edge;
    edge.init(&s);
    ASSERT_TRUE(edge.queueFrame(1, big.data(), 255));
    ASSERT_TRUE(edge.queueFrame(1, big.data(), 255));
    ASSERT_TRUE(edge.queueFrame(1, big.data(), 255));
    ASSERT_TRUE(edge.queueFrame(1, big.data(), 5));  // 770 queued
    EXPECT_FALSE(edge.queueFrame(1, big.data(), 255));

    // The ring wraps: payloads that straddle its end come out intact.
    MinContext wrap;
    RecordingShim w;
    wrap.init(&w);
    for (int round = 0; round < 12; ++round) {
        Bytes payload(200);
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<uint8_t>(round * 7 + i);
        ASSERT_TRUE(wrap.queueFrame(3, payload.data(), 200));
        w.sent.clear();
        wrap.poll(nullptr, 0);
        ASSERT_EQ(w.sent.size(), 1u);
        EXPECT_EQ(w.sent[0], minwire::encode(0x83, static_cast<uint8_t>(round), payload));
        const Bytes ack = minwire::encodeAck(static_cast<uint8_t>(round + 1));
        wrap.poll(ack.data(), ack.size());
    }
}

TEST_F(MinContextTest, ResetFromThePeerEmptiesTheQueue)
{
    ASSERT_TRUE(queue(4, {1}));
    ASSERT_TRUE(queue(4, {2}));
    feed(minwire::encode(0xFE, 0, {}));
    EXPECT_EQ(min.queuedFrames(), 0);
    shim.sent.clear();
    pollAt(2000);
    EXPECT_EQ(shim.sentFrames(false), 0u);
}

TEST_F(MinContextTest, ResendAndAckTimingFollowTheClock)
{
    ASSERT_TRUE(queue(9, {}));
    pollAt(1000);  // sent at 1000
    shim.sent.clear();
    pollAt(1049);
    EXPECT_TRUE(shim.sent.empty());
    pollAt(1050);
    ASSERT_EQ(shim.sentFrames(false), 1u);  // resent after 50 ms

    // Nothing heard for 1000 ms since the start: no more resends.
    shim.sent.clear();
    pollAt(2000);
    EXPECT_TRUE(shim.sent.empty());
    // A valid frame from the peer makes it connected again.
    pollAt(2100);
    feed(minwire::encode(0x81, 0, {}));  // delivered + immediate ACK; next poll resends
    EXPECT_EQ(shim.sentFrames(true), 1u);
    EXPECT_EQ(shim.sentFrames(false), 1u);

    // Periodic ACK: after 25 ms (strictly more), while the peer is active.
    shim.sent.clear();
    pollAt(2125);
    EXPECT_EQ(shim.sentFrames(true), 0u);
    pollAt(2126);
    EXPECT_EQ(shim.sentFrames(true), 1u);
    // Idle for 1000 ms: no periodic ACKs any more.
    feed(minwire::encodeAck(1));
    shim.sent.clear();
    pollAt(3200);
    EXPECT_EQ(shim.sentFrames(true), 0u);
}

TEST_F(MinContextTest, NoSpaceMeansNothingSentAndTheSequenceIsNotSpent)
{
    ASSERT_TRUE(queue(1, {1, 2, 3}));
    shim.space = 13;  // 3 + 11 needed
    pollAt(1000);
    EXPECT_TRUE(shim.sent.empty());
    EXPECT_EQ(min.window(), 0);
    shim.space = 14;
    pollAt(1001);
    ASSERT_EQ(shim.sent.size(), 1u);
    EXPECT_EQ(shim.sent[0], minwire::encode(0x81, 0, {1, 2, 3}));
}

// Two engines over a lossy in-memory link with a shared virtual clock: every frame one side
// queues reaches the other exactly once and in order, whatever is dropped, duplicated,
// corrupted or delayed, in either direction.
struct LossyLinkCase {
    unsigned seed;
    double drop, duplicate, corrupt, delay;
};

class MinLossyLinkTest : public ::testing::TestWithParam<LossyLinkCase> {};

TEST_P(MinLossyLinkTest, EveryQueuedFrameArrivesExactlyOnceInOrder)
{
    const LossyLinkCase c = GetParam();
    std::mt19937 rng(c.seed);
    std::uniform_real_distribution<double> chance(0, 1);
    RecordingShim a, b;
    MinContext left, right;
    left.init(&a);
    right.init(&b);
    struct InFlight {
        uint32_t due;
        Bytes bytes;
    };
    std::deque<InFlight> toRight, toLeft;
    auto carry = [&](std::vector<Bytes>& sent, std::deque<InFlight>& link, uint32_t now) {
        for (auto& frame : sent) {
            Bytes out;
            for (uint8_t byte : frame) {
                if (chance(rng) < c.drop)
                    continue;
                if (chance(rng) < c.corrupt)
                    byte ^= static_cast<uint8_t>(1U << (rng() % 8));
                out.push_back(byte);
                if (chance(rng) < c.duplicate)
                    out.push_back(byte);
            }
            const uint32_t due = now + 1 + (chance(rng) < c.delay ? rng() % 40 : 0);
            // A serial line keeps order: a delayed chunk holds back what follows it.
            link.push_back({std::max(due, link.empty() ? 0 : link.back().due), out});
        }
        sent.clear();
    };
    const unsigned total = 1500;
    unsigned queued = 0;
    uint32_t now = 1000;
    for (int step = 0; step < 200000 && b.delivered.size() < total; ++step) {
        now += 1;
        a.clock = b.clock = now;
        while (queued < total) {
            const Bytes payload {uint8_t(queued), uint8_t(queued >> 8), 0xAA, 0xAA, uint8_t(rng())};
            if (!left.queueFrame(10, payload.data(), payload.size()))
                break;
            ++queued;
        }
        // The right side talks too, so that its frames keep the link "active" both ways.
        if (step % 50 == 0) {
            const uint8_t ping = 1;
            right.queueFrame(11, &ping, 1);
        }
        Bytes arrivingRight, arrivingLeft;
        while (!toRight.empty() && toRight.front().due <= now) {
            arrivingRight.insert(arrivingRight.end(), toRight.front().bytes.begin(), toRight.front().bytes.end());
            toRight.pop_front();
        }
        while (!toLeft.empty() && toLeft.front().due <= now) {
            arrivingLeft.insert(arrivingLeft.end(), toLeft.front().bytes.begin(), toLeft.front().bytes.end());
            toLeft.pop_front();
        }
        right.poll(arrivingRight.data(), arrivingRight.size());
        left.poll(arrivingLeft.data(), arrivingLeft.size());
        carry(a.sent, toRight, now);
        carry(b.sent, toLeft, now);
    }
    ASSERT_EQ(b.delivered.size(), total);
    for (unsigned i = 0; i < total; ++i) {
        ASSERT_EQ(b.delivered[i].id, 10) << i;
        ASSERT_EQ(b.delivered[i].payload[0] | (b.delivered[i].payload[1] << 8), int(i)) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, MinLossyLinkTest,
                         ::testing::Values(LossyLinkCase {1, 0, 0, 0, 0}, LossyLinkCase {2, 0.01, 0, 0, 0},
                                           LossyLinkCase {3, 0, 0.01, 0, 0}, LossyLinkCase {4, 0, 0, 0.01, 0},
                                           LossyLinkCase {5, 0, 0, 0, 0.3},
                                           LossyLinkCase {6, 0.005, 0.005, 0.005, 0.1},
                                           LossyLinkCase {7, 0.02, 0.01, 0.02, 0.2}));

}
