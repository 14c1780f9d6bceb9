// Server replies in, RET_SUBMIT out: what the kernel reads for each kind of reply,
// including replies that do not fit their request.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"
#include "tests/usbdevice/DriverHarness.h"

using U = FakeUsbServer;

namespace {

Bytes bulkAck(const Bytes& req, int32_t result, size_t dataBytes)
{
    Bytes b = U::header(19, U::u32(req, 5), U::u32(req, 25), 4 + uint32_t(dataBytes));
    U::put32(b, 33, uint32_t(result));
    for (size_t i = 0; i < dataBytes; ++i)
        b[37 + i] = uint8_t(i * 7);
    return b;
}

class ReplyPathTest : public WxLoopTest {
protected:
    void SetUp() override
    {
        WxLoopTest::SetUp();
        ASSERT_TRUE(h.start());
        dev = h.attach(1, 5, 2, 0);
        ASSERT_TRUE(dev);
    }
    void TearDown() override
    {
        EXPECT_TRUE(dev->violations().empty()) << dev->violations().front();
        WxLoopTest::TearDown();
    }
    // Every request completed, in submission order, with the full length.
    void expectCompletedInOrder(const std::vector<uint32_t>& seqs, int32_t length)
    {
        ASSERT_TRUE(pumpUntil([&] { return dev->completionCount() >= seqs.size(); }));
        auto done = dev->completions();
        ASSERT_EQ(done.size(), seqs.size());
        for (size_t i = 0; i < seqs.size(); ++i) {
            EXPECT_EQ(done[i].header.seqnum, seqs[i]);
            EXPECT_EQ(done[i].header.actualLength, length);
        }
    }
    DriverHarness h;
    std::shared_ptr<FakeKernelDevice> dev;
};

}  // namespace

TEST_F(ReplyPathTest, BulkRepliesAreClampedToTheRequest)
{
    struct Case {
        const char* name;
        SubmitSpec spec;
        int32_t result;
        size_t carried;
        int32_t status;
        int32_t actual;
    };
    const Case cases[] = {
        {"in 512", bulkIn(1, 512), 512, 512, 0, 512},
        {"in stalled", bulkIn(1, 512), -32, 0, -32, 0},
        {"out 64", bulkOut(2, std::vector<uint8_t>(64, 1)), 64, 0, 0, 64},
        {"in, server claims more than asked", bulkIn(1, 512), 1000, 1000, 0, 512},
        {"in, server claims more than it carries", bulkIn(1, 512), 512, 100, 0, 100},
        {"out, server claims more than sent", bulkOut(2, std::vector<uint8_t>(64, 1)), 4096, 0, 0, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.server->answer = [&](const Bytes& req) { return bulkAck(req, c.result, c.carried); };
        uint32_t seq = dev->submit(c.spec);
        auto done = dev->waitFor(seq);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->header.status, c.status);
        EXPECT_EQ(done->header.actualLength, c.actual);
        if (c.spec.direction == kwire::kDirIn) {
            ASSERT_EQ(done->data.size(), size_t(c.actual));
            for (size_t i = 0; i < done->data.size(); ++i)
                ASSERT_EQ(done->data[i], uint8_t(i * 7)) << "byte " << i;
        }
    }
}

TEST_F(ReplyPathTest, SetConfigurationTakesEffectOnlyOnSuccess)
{
    const uint8_t setConfig2[8] = {0x00, 0x09, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
    auto typeOf81 = [&] {
        h.server->clearReceived();
        uint32_t seq = dev->submit(bulkIn(1, 8));
        EXPECT_TRUE(h.server->waitReceived(1));
        EXPECT_TRUE(dev->waitFor(seq));
        return U::u32(h.server->received()[0], 38);
    };
    EXPECT_EQ(typeOf81(), 3u);  // bulk in configuration 1

    h.server->answer = [](const Bytes& req) {
        Bytes b = U::header(14, U::u32(req, 5), U::u32(req, 25), 16);
        std::copy(req.begin() + 41, req.begin() + 49, b.begin() + 33);
        U::put32(b, 41, uint32_t(-32));
        return b;
    };
    uint32_t refused = dev->submit(controlOut(setConfig2, {}));
    auto r = dev->waitFor(refused);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.status, -32);
    h.server->answer = nullptr;
    EXPECT_EQ(typeOf81(), 3u);

    uint32_t accepted = dev->submit(controlOut(setConfig2, {}));
    ASSERT_TRUE(dev->waitFor(accepted));
    EXPECT_EQ(typeOf81(), 1u);  // interrupt in configuration 2
}

TEST_F(ReplyPathTest, ClearHaltReplyCarriesItsStatus)
{
    const uint8_t clearHalt[8] = {0x02, 0x01, 0x00, 0x00, 0x81, 0x00, 0x00, 0x00};
    h.server->answer = [](const Bytes& req) {
        Bytes b = U::header(27, U::u32(req, 5), U::u32(req, 25), 4);
        U::put32(b, 33, uint32_t(-71));
        return b;
    };
    uint32_t seq = dev->submit(controlOut(clearHalt, {}));
    auto done = dev->waitFor(seq);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->header.status, -71);
    EXPECT_EQ(done->header.actualLength, 0);
}

TEST_F(ReplyPathTest, IsochronousInDataReachesTheKernelPacked)
{
    // Packets of 8 bytes with 4, 0 and 2 received: the kernel reads 6 bytes, packet 0's
    // four then packet 2's two, whichever form the server answers in.
    for (bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "packed reply" : "slotted reply");
        h.server->packedIso = packed;
        h.server->isoActuals = {4, 0, 2};
        uint32_t seq = dev->submit(isoIn(4, {8, 8, 8}));
        auto done = dev->waitFor(seq);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->header.status, 0);
        EXPECT_EQ(done->header.actualLength, 6);
        EXPECT_EQ(done->data, Bytes({1, 1, 1, 1, 3, 3}));
        ASSERT_EQ(done->iso.size(), 3u);
        EXPECT_EQ(done->iso[1].offset, 8u);
        EXPECT_EQ(done->iso[2].actualLength, 2u);
    }
}

TEST_F(ReplyPathTest, FailedIsochronousRequestKeepsItsDescriptors)
{
    h.server->answer = [](const Bytes& req) {
        uint32_t n = U::u32(req, 46);
        Bytes b = U::header(37, U::u32(req, 5), U::u32(req, 25), 12 + 12 * n);
        U::put32(b, 33, uint32_t(-71));
        for (uint32_t i = 0; i < n; ++i) {
            U::put32(b, 45 + 12 * i, 16);
            U::put32(b, 49 + 12 * i, 3);  // a claim that a failed request cannot back
            U::put32(b, 53 + 12 * i, uint32_t(-71));
        }
        return b;
    };
    uint32_t seq = dev->submit(isoIn(4, {16, 16, 16, 16}));
    auto done = dev->waitFor(seq);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->header.status, -71);
    EXPECT_EQ(done->header.actualLength, 0);
    EXPECT_TRUE(done->data.empty());
    ASSERT_EQ(done->iso.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(done->iso[i].offset, 16 * i);
        EXPECT_EQ(done->iso[i].length, 16u);
        EXPECT_EQ(done->iso[i].actualLength, 0u);
        EXPECT_EQ(done->iso[i].status, -71);
    }
}

TEST_F(ReplyPathTest, MalformedRepliesBecomeProtocolErrors)
{
    LogCapture log;
    struct Case {
        const char* name;
        SubmitSpec spec;
        std::function<Bytes(const Bytes&)> answer;
    };
    const Case cases[] = {
        {"iso reply with fewer packet entries", isoIn(4, {8, 8, 8, 8}),
         [](const Bytes& req) {
             Bytes b = U::header(37, U::u32(req, 5), U::u32(req, 25), 12 + 12);
             U::put32(b, 45, 8);
             U::put32(b, 49, 8);
             return b;
         }},
        {"iso packet longer than asked", isoIn(4, {8, 8}),
         [](const Bytes& req) {
             Bytes b = U::header(37, U::u32(req, 5), U::u32(req, 25), 12 + 24 + 32);
             U::put32(b, 33, 32);
             U::put32(b, 45, 16);
             U::put32(b, 49, 16);
             return b;
         }},
        {"bulk reply too short to hold its result", bulkIn(1, 8),
         [](const Bytes& req) { return U::header(19, U::u32(req, 5), U::u32(req, 25), 0); }},
        {"unexpected reply type", bulkIn(1, 8),
         [](const Bytes& req) { return U::header(21, U::u32(req, 5), U::u32(req, 25), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.server->answer = c.answer;
        uint32_t seq = dev->submit(c.spec);
        auto done = dev->waitFor(seq);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->header.status, -71);
        EXPECT_EQ(done->header.actualLength, 0);
    }
    EXPECT_TRUE(pumpUntil([&] { return log.contains("Unexpected msg->type 21 response to usbip request"); }));
}

// A reply of the wrong kind is never translated by its own type: the kernel hears an
// error in the form of the request it sent (an isochronous one keeps its packet count).
TEST_F(ReplyPathTest, ReplyOfTheWrongKindIsAnsweredByTheRequestsKind)
{
    LogCapture log;
    h.server->answer = [](const Bytes& req) { return bulkAck(req, 24, 24); };
    uint32_t seq = dev->submit(isoIn(4, {8, 8, 8}));
    auto done = dev->waitFor(seq);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->header.status, -71);
    EXPECT_EQ(done->header.actualLength, 0);
    EXPECT_TRUE(done->data.empty());
    ASSERT_EQ(done->iso.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(done->iso[i].offset, 8 * i);
        EXPECT_EQ(done->iso[i].actualLength, 0u);
        EXPECT_EQ(done->iso[i].status, -71);
    }

    h.server->answer = [](const Bytes& req) {
        Bytes b = U::header(37, U::u32(req, 5), U::u32(req, 25), 12 + 12 + 8);
        U::put32(b, 33, 8);
        U::put32(b, 45, 8);
        U::put32(b, 49, 8);
        return b;
    };
    seq = dev->submit(bulkIn(1, 64));
    done = dev->waitFor(seq);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->header.status, -71);
    EXPECT_EQ(done->header.actualLength, 0);
    EXPECT_TRUE(done->iso.empty());
    EXPECT_TRUE(pumpUntil([&] { return log.contains("does not fit the isochronous request"); }));
}

TEST_F(ReplyPathTest, ReplyAfterTheKernelClosedIsSilent)
{
    LogCapture log;
    h.server->hold(true);
    dev->submit(bulkIn(1, 64));
    ASSERT_TRUE(h.server->waitReceived(1));
    dev->shutdown();
    h.server->release();
    EXPECT_TRUE(pumpUntil([&] { return h.driver->stats().repliesDropped.load() >= 1; }));
    pumpPending();
    EXPECT_FALSE(log.contains("vhci_hcd failed"));
}

TEST_F(ReplyPathTest, KernelEndThatStopsReadingHoldsUpNoDeliveringThread)
{
    // Far more reply data than the device socket holds. The thread that hands the replies
    // over (a connection's, in the client) must get through all of them, and once the
    // kernel reads again it gets every reply, whole and in order.
    const uint64_t queuedBefore = h.driver->repliesQueued();
    dev->pauseReading(true);
    std::vector<uint32_t> seqs;
    for (int i = 0; i < 40; ++i)
        seqs.push_back(dev->submit(bulkIn(1, 65536)));
    EXPECT_TRUE(pumpUntil([&] { return h.driver->repliesQueued() >= queuedBefore + 40; }));
    dev->pauseReading(false);
    expectCompletedInOrder(seqs, 65536);
}

TEST_F(ReplyPathTest, RunOfLargeRepliesIsWrittenWholeByTheHandingThread)
{
    // What a server connection reads ahead in one go (six 64 KiB replies) is written to a
    // kernel end that is not reading at the moment by the thread that hands it over,
    // before it returns: nothing is left to the transmit thread (a wake-up, a thread
    // switch and a second write per run).
    h.server->answer = [](const Bytes&) { return Bytes(); };  // the test answers itself
    h.server->clearReceived();
    const int kRun = 6;
    std::vector<uint32_t> seqs;
    for (int i = 0; i < kRun; ++i)
        seqs.push_back(dev->submit(bulkIn(1, 65536)));
    ASSERT_TRUE(h.server->waitReceived(kRun));
    const std::vector<Bytes> requests = h.server->received();
    ASSERT_EQ(requests.size(), size_t(kRun));
    dev->pauseReading(true);
    // The transmit thread is idle once the attach is done: the run is written inline.
    usleep(20000);
    const uint64_t writtenBefore = h.driver->stats().repliesWritten.load();
    for (int i = 0; i < kRun; ++i) {
        Bytes ack = bulkAck(requests[size_t(i)], 65536, 65536);
        auto* block = static_cast<uint8_t*>(std::malloc(ack.size()));
        std::memcpy(block, ack.data(), ack.size());
        h.driver->driverTxPutBatch(block, 1, i + 1 < kRun);
    }
    EXPECT_EQ(h.driver->stats().repliesWritten.load(), writtenBefore + kRun);
    dev->pauseReading(false);
    expectCompletedInOrder(seqs, 65536);
}

TEST_F(ReplyPathTest, RunsOfRepliesFromTwoThreadsReachEachKernelEndWholeAndInOrder)
{
    // Two connections' receiving threads hand over bursts at once (one of them reply by
    // reply), each saying when more follow: whoever holds the transmit side gathers its
    // run, the other queues, and every kernel end gets each of its replies once, whole, in
    // the order handed over.
    auto dev2 = h.attach(1, 6, 2, 1);
    ASSERT_TRUE(dev2);
    h.server->answer = [](const Bytes&) { return Bytes(); };  // the test answers itself
    h.server->clearReceived();
    const int kEach = 60;
    std::vector<uint32_t> seqs1, seqs2;
    for (int i = 0; i < kEach; ++i) {
        seqs1.push_back(dev->submit(bulkIn(1, 100 + i)));
        seqs2.push_back(dev2->submit(bulkIn(1, 200 + i)));
    }
    ASSERT_TRUE(h.server->waitReceived(2 * kEach));
    std::vector<Bytes> requests1, requests2;
    for (const Bytes& r : h.server->received())
        (U::u32(r, 25) == 5 ? requests1 : requests2).push_back(r);
    ASSERT_EQ(requests1.size(), size_t(kEach));
    ASSERT_EQ(requests2.size(), size_t(kEach));
    auto handOver = [&](const std::vector<Bytes>& requests, int runLength) {
        for (size_t i = 0; i < requests.size(); ++i) {
            const Bytes& req = requests[i];
            Bytes ack = bulkAck(req, int32_t(U::u32(req, 42)), U::u32(req, 42));
            auto* block = static_cast<uint8_t*>(std::malloc(ack.size()));
            std::memcpy(block, ack.data(), ack.size());
            const bool more = (i + 1) % size_t(runLength) != 0 && i + 1 < requests.size();
            h.driver->driverTxPutBatch(block, 1, more);
        }
        h.driver->driverTxFlush();  // a no-op after a run's last reply
    };
    // Counted exactly whichever way each reply went: taken with the idle side (no lock),
    // taken under the lock, or queued behind the other thread's run.
    const uint64_t queuedBefore = h.driver->repliesQueued();
    const uint64_t writtenBefore = h.driver->stats().repliesWritten.load();
    std::thread a([&] { handOver(requests1, 7); });
    std::thread b([&] { handOver(requests2, 1); });
    a.join();
    b.join();
    EXPECT_EQ(h.driver->repliesQueued() - queuedBefore, uint64_t(2 * kEach));
    ASSERT_TRUE(pumpUntil([&] { return dev->completionCount() >= seqs1.size() && dev2->completionCount() >= seqs2.size(); }));
    EXPECT_TRUE(pumpUntil([&] { return h.driver->stats().repliesWritten.load() - writtenBefore == uint64_t(2 * kEach); }));
    EXPECT_EQ(h.driver->stats().repliesDropped.load(), 0u);
    for (auto [kernel, seqs, base] : {std::make_tuple(dev, &seqs1, 100), std::make_tuple(dev2, &seqs2, 200)}) {
        auto done = kernel->completions();
        ASSERT_EQ(done.size(), seqs->size());
        for (size_t i = 0; i < done.size(); ++i) {
            EXPECT_EQ(done[i].header.seqnum, (*seqs)[i]);
            ASSERT_EQ(done[i].header.actualLength, base + int(i));
            ASSERT_EQ(done[i].data.size(), size_t(base + int(i)));
            EXPECT_EQ(done[i].data.back(), uint8_t((base + i - 1) * 7));
        }
        EXPECT_TRUE(kernel->violations().empty());
    }
}

TEST_F(ReplyPathTest, LentRepliesReachTheKernelIntactThoughTheirBytesAreReusedAfterTheRun)
{
    // A connection lends the driver its replies where they lie in its receive buffer, for
    // one run only: once the run ends the bytes are overwritten. A kernel end that does not
    // read at the moment leaves replies (or the rest of one, cut in the middle of its data)
    // unwritten: the driver must have copied them by then. Runs mix lent and owned replies.
    struct Case {
        size_t dataBytes;
        int runs;
        int runLength;
        bool paused;
    };
    const Case cases[] = {
        {64, 3, 5, false}, {64, 4, 8, true}, {16384, 3, 6, true}, {65536, 2, 12, true}, {65536 + 3, 1, 1, true},
    };
    h.server->answer = [](const Bytes&) { return Bytes(); };  // the test answers itself
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dataBytes << " bytes, runs of " << c.runLength
                                        << (c.paused ? ", kernel end paused" : ""));
        const size_t before = dev->completionCount();
        h.server->clearReceived();
        const int total = c.runs * c.runLength;
        std::vector<uint32_t> seqs;
        for (int i = 0; i < total; ++i)
            seqs.push_back(dev->submit(bulkIn(1, uint32_t(c.dataBytes))));
        ASSERT_TRUE(h.server->waitReceived(size_t(total)));
        const std::vector<Bytes> requests = h.server->received();
        ASSERT_EQ(requests.size(), size_t(total));
        dev->pauseReading(c.paused);
        usleep(20000);  // the transmit thread idle: runs are written by the handing thread
        for (int r = 0; r < c.runs; ++r) {
            Bytes buffer;  // the run's replies end to end, as a receive buffer holds them
            std::vector<std::pair<size_t, size_t>> spans;
            for (int k = 0; k < c.runLength; ++k) {
                const int i = r * c.runLength + k;
                Bytes ack = bulkAck(requests[size_t(i)], int32_t(c.dataBytes), c.dataBytes);
                for (size_t j = 0; j < c.dataBytes; ++j)
                    ack[37 + j] = uint8_t(i * 31 + j * 7);
                spans.emplace_back(buffer.size(), ack.size());
                buffer.insert(buffer.end(), ack.begin(), ack.end());
            }
            for (int k = 0; k < c.runLength; ++k) {
                const bool more = k + 1 < c.runLength;
                const uint8_t* bytes = buffer.data() + spans[size_t(k)].first;
                const uint32_t size = uint32_t(spans[size_t(k)].second);
                if (k % 3 == 2) {
                    auto* block = static_cast<uint8_t*>(std::malloc(size));
                    std::memcpy(block, bytes, size);
                    h.driver->driverTxPutBatch(block, 1, more);
                } else {
                    h.driver->driverTxPutLent(bytes, size, 1, more);
                }
            }
            std::fill(buffer.begin(), buffer.end(), uint8_t(0xEE));  // the next read lands here
        }
        dev->pauseReading(false);
        ASSERT_TRUE(pumpUntil([&] { return dev->completionCount() >= before + seqs.size(); }));
        auto all = dev->completions();
        ASSERT_EQ(all.size(), before + seqs.size());
        const std::vector<Completion> done(all.begin() + long(before), all.end());
        for (size_t i = 0; i < done.size(); ++i) {
            EXPECT_EQ(done[i].header.seqnum, seqs[i]);
            ASSERT_EQ(done[i].data.size(), c.dataBytes) << "reply " << i;
            size_t wrong = 0;
            for (size_t j = 0; j < c.dataBytes; ++j)
                wrong += done[i].data[j] != uint8_t(i * 31 + j * 7);
            EXPECT_EQ(wrong, 0u) << "reply " << i;
        }
    }
}
