// Kernel requests in, server messages out: the exact bytes for each kind of request, and
// the requests the driver answers itself.
#include <gtest/gtest.h>

#include "serverlink/RingWaiter.h"
#include "tests/support/LogCapture.h"
#include "tests/usbdevice/DriverHarness.h"

using U = FakeUsbServer;

namespace {

struct RequestCase {
    const char* name;
    SubmitSpec spec;
    size_t size;
    uint8_t type;
    uint32_t payloadLength;
    uint32_t timeout;
    std::vector<std::pair<size_t, uint32_t>> words;  // little-endian u32 at offset
    std::vector<std::pair<size_t, uint8_t>> bytes;
};

SubmitSpec withFlags(SubmitSpec s, uint32_t flags)
{
    s.transferFlags = flags;
    return s;
}

const uint8_t kGetDeviceDescriptor[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
const uint8_t kVendorOut[8] = {0x40, 0x01, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00};
const uint8_t kClearHalt81[8] = {0x02, 0x01, 0x00, 0x00, 0x81, 0x00, 0x00, 0x00};
const uint8_t kClearFeature1[8] = {0x02, 0x01, 0x01, 0x00, 0x81, 0x00, 0x00, 0x00};

class RequestPathTest : public WxLoopTest {
protected:
    void SetUp() override
    {
        WxLoopTest::SetUp();
        ASSERT_TRUE(h.start());
        h.server->addConnection(2, {3, 7, 9});
        dev = h.attach(1, 5, 2, 0);
        ASSERT_TRUE(dev);
        ASSERT_EQ(dev->devid(), 4u);
    }
    DriverHarness h;
    std::shared_ptr<FakeKernelDevice> dev;
};

}  // namespace

TEST_F(RequestPathTest, EachRequestBecomesItsServerMessage)
{
    std::vector<RequestCase> cases = {
        {"GET_DESCRIPTOR in", controlIn(kGetDeviceDescriptor, 18), 49, 13, 16, 3000, {{33, 0}, {37, 0}}, {{41, 0x80}, {42, 0x06}, {44, 0x01}, {47, 0x12}}},
        {"control out with 8 bytes", controlOut(kVendorOut, {1, 2, 3, 4, 5, 6, 7, 8}), 57, 13, 24, 3000, {}, {{41, 0x40}, {49, 1}, {56, 8}}},
        {"CLEAR_FEATURE(ENDPOINT_HALT) 0x81", controlOut(kClearHalt81, {}), 37, 26, 4, 0, {{33, 0x81}}, {}},
        {"CLEAR_FEATURE with wValue 1", controlOut(kClearFeature1, {}), 49, 13, 16, 3000, {}, {{41, 0x02}, {42, 0x01}, {43, 0x01}}},
        {"bulk in 512", bulkIn(1, 512), 46, 18, 13, 3000, {{33, 0x81}, {38, 3}, {42, 512}}, {{37, 0}}},
        {"bulk out 16", bulkOut(2, std::vector<uint8_t>(16, 0xab)), 62, 18, 29, 3000, {{33, 0x02}, {38, 3}, {42, 16}}, {{46, 0xab}, {61, 0xab}}},
        {"interrupt in", bulkIn(3, 64), 46, 18, 13, 3000, {{33, 0x83}, {38, 1}, {42, 64}}, {}},
        {"flags 0x3 become 6", withFlags(bulkIn(1, 64), 0x3), 46, 18, 13, 3000, {}, {{37, 6}}},
        {"flags 0x200 become 0", withFlags(bulkIn(1, 64), 0x200), 46, 18, 13, 3000, {}, {{37, 0}}},
        {"isochronous in, 8 packets", isoIn(4, {8, 8, 8, 8, 8, 8, 8, 8}), 146, 77, 113, 0, {{33, 0x84}, {38, 64}, {46, 8}, {50, 8}, {54, 0}, {58, 0}, {134, 8}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.server->clearReceived();
        uint32_t seq = dev->submit(c.spec);
        ASSERT_TRUE(h.server->waitReceived(1));
        Bytes m = h.server->received()[0];
        ASSERT_EQ(m.size(), c.size);
        EXPECT_EQ(m[0], c.type);
        EXPECT_EQ(U::u32(m, 1), c.timeout);
        EXPECT_EQ(U::u32(m, 5), seq);
        EXPECT_EQ(U::u32(m, 25), 5u);
        EXPECT_EQ(U::u32(m, 29), c.payloadLength);
        // Nothing of ours travels in the reply echo and completion token (memory is not
        // cleared for the request; under AddressSanitizer fresh blocks are filled).
        for (size_t i = 9; i < 25; ++i)
            EXPECT_EQ(m[i], 0) << "byte at " << i;
        for (auto [off, v] : c.words)
            EXPECT_EQ(U::u32(m, off), v) << "word at " << off;
        for (auto [off, v] : c.bytes)
            EXPECT_EQ(m[off], v) << "byte at " << off;
        ASSERT_TRUE(dev->waitFor(seq)) << "the request was answered";
    }
    EXPECT_TRUE(dev->violations().empty());
}

TEST_F(RequestPathTest, IsochronousToOlderServerKeepsType36)
{
    auto old = h.attach(2, 9, 2, 1);
    ASSERT_TRUE(old);
    h.server->clearReceived();
    uint32_t seq = old->submit(isoIn(4, {8, 8, 8, 8, 8, 8, 8, 8}));
    ASSERT_TRUE(h.server->waitReceived(1));
    Bytes m = h.server->received()[0];
    EXPECT_EQ(m[0], 36);
    EXPECT_EQ(m.size(), 146u);
    ASSERT_TRUE(old->waitFor(seq));
}

TEST_F(RequestPathTest, IsochronousOutCarriesItsDataAfterThePacketEntries)
{
    SubmitSpec spec = isoIn(5, {8, 8, 8});
    spec.direction = kwire::kDirOut;
    for (int i = 0; i < 24; ++i)
        spec.outData.push_back(uint8_t(0x40 + i));
    h.server->clearReceived();
    uint32_t seq = dev->submit(spec);
    ASSERT_TRUE(h.server->waitReceived(1));
    Bytes m = h.server->received()[0];
    ASSERT_EQ(m.size(), 33u + 17u + 36u + 24u);
    EXPECT_EQ(m[33], 0x05);
    EXPECT_EQ(U::u32(m, 29), 17u + 36u + 24u);
    EXPECT_EQ(U::u32(m, 46), 3u);
    EXPECT_EQ(U::u32(m, 50 + 12), 8u);
    EXPECT_EQ(m[86], 0x40);
    EXPECT_EQ(m[109], 0x40 + 23);
    auto done = dev->waitFor(seq);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->header.status, 0);
    EXPECT_EQ(done->header.actualLength, 24);
    EXPECT_TRUE(done->data.empty());
    ASSERT_EQ(done->iso.size(), 3u);
    EXPECT_EQ(done->iso[2].actualLength, 8u);
    EXPECT_TRUE(dev->violations().empty());
}

TEST_F(RequestPathTest, LocalAnswersReachOnlyTheKernel)
{
    const uint8_t setAddress[8] = {0x00, 0x05, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
    const uint8_t functionSuspend[8] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
    for (const uint8_t* setup : {setAddress, functionSuspend}) {
        h.server->clearReceived();
        uint32_t seq = dev->submit(controlOut(setup, {}));
        auto done = dev->waitFor(seq);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->command, kwire::kRetSubmit);
        EXPECT_EQ(done->header.status, 0);
        EXPECT_EQ(done->header.actualLength, 0);
        EXPECT_EQ(h.server->receivedCount(), 0u);
    }
    // SET_ADDRESS is written by the receive thread; the FUNCTION_SUSPEND answer takes the
    // reply queue like a server's.
    EXPECT_EQ(h.driver->stats().localAnswers.load(), 2u);
    EXPECT_EQ(h.driver->repliesQueued(), 2u);  // the bind acknowledgement and that answer
    EXPECT_TRUE(pumpUntil([&] { return h.driver->stats().repliesWritten.load() == 1u; }));
    EXPECT_TRUE(dev->violations().empty());
}

TEST_F(RequestPathTest, UnlinkBeforeAndAfterTheAnswer)
{
    h.server->hold(true);
    uint32_t seq = dev->submit(bulkIn(1, 512));
    ASSERT_TRUE(h.server->waitReceived(1));
    uint32_t unlinkSeq = dev->unlink(seq);
    ASSERT_TRUE(h.server->waitReceived(2));
    Bytes m = h.server->received()[1];
    EXPECT_EQ(m[0], 30);
    EXPECT_EQ(U::u32(m, 5), seq);
    EXPECT_EQ(U::u32(m, 25), 5u);
    EXPECT_EQ(U::u32(m, 29), 4u);
    EXPECT_EQ(U::u32(m, 33), 0x81u);
    auto ret = dev->waitFor(unlinkSeq);
    ASSERT_TRUE(ret);
    EXPECT_EQ(ret->command, kwire::kRetUnlink);
    EXPECT_EQ(ret->header.status, -104);
    EXPECT_EQ(ret->header.direction, 1u);
    EXPECT_EQ(ret->header.ep, 1u);
    // The server's late answer and its unlink acknowledgement go nowhere.
    h.server->release();
    uint32_t probe = dev->submit(bulkIn(1, 8));
    ASSERT_TRUE(dev->waitFor(probe));
    EXPECT_EQ(dev->completionCount(), 2u);

    // Unlink after the answer: nothing is sent anywhere.
    h.server->clearReceived();
    uint32_t answered = dev->submit(bulkIn(1, 8));
    ASSERT_TRUE(dev->waitFor(answered));
    uint32_t late = dev->unlink(answered);
    uint32_t probe2 = dev->submit(bulkIn(1, 8));
    ASSERT_TRUE(dev->waitFor(probe2));
    EXPECT_FALSE(dev->waitFor(late, std::chrono::milliseconds(50)));
    for (const auto& msg : h.server->received())
        EXPECT_NE(msg[0], 30) << "no MSG_UNLINK for an answered request";
    EXPECT_TRUE(dev->violations().empty());
}

TEST_F(RequestPathTest, RequestsThatCannotGoOnAreAnsweredAtOnce)
{
    LogCapture log;
    // No such endpoint in the configuration.
    uint32_t noEp = dev->submit(bulkIn(7, 64));
    auto a = dev->waitFor(noEp);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->header.status, -32);
    EXPECT_EQ(a->header.actualLength, 0);
    EXPECT_TRUE(pumpUntil([&] { return log.contains("Unknown endpoint type for device 4, ep 7"); }));

    // Larger than any message may be: refused here instead of costing the connection.
    uint32_t huge = dev->submit(bulkOut(2, std::vector<uint8_t>(52428800, 3)));
    auto o = dev->waitFor(huge, std::chrono::seconds(20));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->header.status, -75);
    EXPECT_EQ(h.server->receivedCount(), 0u);

    // The connection went away: answered with an error, not left hanging.
    h.server->removeConnection(1);
    uint32_t gone = dev->submit(bulkOut(2, std::vector<uint8_t>(100, 1)));
    auto b = dev->waitFor(gone);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->header.status, -108);
    // The stream stays in step: the next request is read whole.
    uint32_t next = dev->submit(bulkIn(7, 8));
    ASSERT_TRUE(dev->waitFor(next));
    EXPECT_TRUE(dev->violations().empty());
}

TEST_F(RequestPathTest, HeaderArrivingInPiecesIsOneRequest)
{
    SubmitSpec spec = bulkOut(2, std::vector<uint8_t>(40, 7));
    uint32_t seq = dev->nextSeqnum();
    const uint8_t noSetup[8] = {};
    std::vector<uint8_t> raw;
    kwire::writeCmdSubmit(raw, {kwire::kCmdSubmit, seq, 4, kwire::kDirOut, 2}, 0, 40, 0, 0, 0, noSetup);
    raw.insert(raw.end(), spec.outData.begin(), spec.outData.end());
    dev->expect(seq, spec);
    h.server->clearReceived();
    for (size_t off : {size_t(0), size_t(10), size_t(30), size_t(48), size_t(60)}) {
        size_t end = off == 60 ? raw.size() : (off == 0 ? 10 : off == 10 ? 30 : off == 30 ? 48 : 60);
        ASSERT_TRUE(dev->writeRaw(raw.data() + off, end - off));
        usleep(2000);
    }
    ASSERT_TRUE(h.server->waitReceived(1));
    Bytes m = h.server->received()[0];
    EXPECT_EQ(m.size(), 46u + 40u);
    EXPECT_EQ(m[85], 7);
    ASSERT_TRUE(dev->waitFor(seq));
}

namespace {

// Requests the kernel writes in one go: raw bytes of each, registered with the fake kernel.
struct RawRun {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> seqs;

    void submit(FakeKernelDevice& dev, const SubmitSpec& spec)
    {
        const uint32_t seq = dev.nextSeqnum();
        kwire::writeCmdSubmit(bytes, {kwire::kCmdSubmit, seq, dev.devid(), spec.direction, spec.ep}, 0, spec.length,
                              0, 0, 0, spec.setup);
        bytes.insert(bytes.end(), spec.outData.begin(), spec.outData.end());
        dev.expect(seq, spec);
        seqs.push_back(seq);
    }
    // An unlink of the run's request at index, behind what the run holds so far.
    uint32_t unlink(FakeKernelDevice& dev, size_t index)
    {
        const uint32_t seq = dev.nextSeqnum();
        kwire::Basic basic {};
        dev.expectUnlink(seq, seqs[index], &basic);
        kwire::writeCmdUnlink(bytes, basic, seqs[index]);
        return seq;
    }
};

}  // namespace

TEST_F(RequestPathTest, RequestsWrittenTogetherLeaveInRunsWholeAndInOrder)
{
    // More than one run holds, with out data read from the same buffer as the headers.
    h.server->clearReceived();
    RawRun run;
    for (uint8_t i = 0; i < 40; ++i)
        run.submit(*dev, i % 2 ? bulkIn(1, 8) : bulkOut(2, std::vector<uint8_t>(8, i)));
    ASSERT_TRUE(dev->writeRaw(run.bytes.data(), run.bytes.size()));
    ASSERT_TRUE(h.server->waitReceived(40));
    const auto got = h.server->received();
    for (size_t i = 0; i < 40; ++i) {
        ASSERT_EQ(got[i][0], 18) << i;
        EXPECT_EQ(U::u32(got[i], 5), run.seqs[i]) << "in the kernel's order";
        if (i % 2 == 0) {
            ASSERT_EQ(got[i].size(), 46u + 8u);
            EXPECT_EQ(got[i][53], uint8_t(i)) << "each request keeps its own data";
        }
    }
    const auto runs = h.server->runs();
    size_t total = 0;
    for (size_t n : runs) {
        EXPECT_LE(n, 32u);
        total += n;
    }
    EXPECT_EQ(total, 40u);
    EXPECT_LE(runs.size(), 4u) << "one hand-over per request instead of per read";
    for (uint32_t seq : run.seqs) {
        auto c = dev->waitFor(seq);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->header.status, 0);
    }
    EXPECT_TRUE(dev->violations().empty());
}

TEST_F(RequestPathTest, ARunTakenInPartIsAnsweredForTheRestAndOnlyOnce)
{
    struct Case {
        const char* name;
        size_t taken;
        bool unlinkFirst;  // the run also unlinks its first request
    };
    for (const Case& c : {Case {"three of six taken", 3, false}, Case {"none taken", 0, false},
                          Case {"none taken, first one unlinked in the same run", 0, true},
                          Case {"all taken, first one unlinked in the same run", SIZE_MAX, true}}) {
        SCOPED_TRACE(c.name);
        h.server->clearReceived();
        h.server->takeOfRun = c.taken;
        RawRun run;
        for (int i = 0; i < 6; ++i)
            run.submit(*dev, bulkIn(1, 16));
        const uint32_t unlinkSeq = c.unlinkFirst ? run.unlink(*dev, 0) : 0;
        ASSERT_TRUE(dev->writeRaw(run.bytes.data(), run.bytes.size()));
        for (size_t i = 0; i < run.seqs.size(); ++i) {
            if (c.unlinkFirst && i == 0)
                continue;
            auto done = dev->waitFor(run.seqs[i]);
            ASSERT_TRUE(done) << i;
            EXPECT_EQ(done->header.status, i < c.taken ? 0 : -108) << i;
        }
        if (c.unlinkFirst) {
            auto ret = dev->waitFor(unlinkSeq);
            ASSERT_TRUE(ret);
            EXPECT_EQ(ret->command, kwire::kRetUnlink);
            EXPECT_EQ(ret->header.status, -104);
            // Once unlinked it is never answered as a submit as well.
            EXPECT_FALSE(dev->waitFor(run.seqs[0], std::chrono::milliseconds(100)));
        }
        // What reached the server is the run's front, in order: the unlink behind its request.
        h.server->takeOfRun = SIZE_MAX;
        uint32_t probe = dev->submit(bulkIn(1, 8));
        ASSERT_TRUE(dev->waitFor(probe));
        std::vector<std::pair<uint8_t, uint32_t>> sent;
        for (uint32_t seq : run.seqs)
            sent.push_back({18, seq});
        if (c.unlinkFirst)
            sent.push_back({30, run.seqs[0]});
        const auto got = h.server->received();
        const size_t front = std::min(c.taken, sent.size());
        ASSERT_EQ(got.size(), front + 1);
        for (size_t i = 0; i < front; ++i) {
            EXPECT_EQ(got[i][0], sent[i].first) << i;
            EXPECT_EQ(U::u32(got[i], 5), sent[i].second) << i;
        }
        EXPECT_TRUE(dev->waitIdle());
        EXPECT_TRUE(dev->violations().empty());
    }
}

TEST_F(RequestPathTest, RunsGoOutWholeAndInOrderWithTheRingAndWithout)
{
    // A device's receive thread reads through its io_uring where it can, and with plain
    // reads where io_uring cannot be had: the same requests, the same runs either way.
    // Out data of every size: large ones are read straight into their message with what
    // follows them (the next requests, parts of their data) read ahead in the same call.
    const size_t outSizes[] = {8, 1500, 5000, 1024, 4100, 20000};
    struct Case {
        const char* name;
        bool ring;
    } cases[] = {{"ring", true}, {"plain reads (io_uring unavailable)", false}};
    int port = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RingWaiter::setEnabled(c.ring);
        auto other = h.attach(1, uint32_t(20 + port), 2, port);
        RingWaiter::setEnabled(true);
        ASSERT_TRUE(other);
        ++port;
        h.server->clearReceived();
        for (int round = 0; round < 3; ++round) {
            RawRun run;
            for (uint8_t i = 0; i < 12; ++i) {
                const size_t outSize = outSizes[(size_t(round) * 4 + i / 3) % 6];
                run.submit(*other, i % 3 ? bulkIn(1, 8) : bulkOut(2, std::vector<uint8_t>(outSize, uint8_t(i + round))));
            }
            ASSERT_TRUE(other->writeRaw(run.bytes.data(), run.bytes.size()));
            for (uint32_t seq : run.seqs) {
                auto done = other->waitFor(seq);
                ASSERT_TRUE(done);
                EXPECT_EQ(done->header.status, 0);
            }
            const auto got = h.server->received();
            ASSERT_EQ(got.size(), size_t(12 * (round + 1)));
            for (size_t i = 0; i < 12; ++i) {
                const auto& msg = got[size_t(12 * round) + i];
                EXPECT_EQ(U::u32(msg, 5), run.seqs[i]) << "in the kernel's order";
                if (i % 3 == 0) {
                    const size_t outSize = outSizes[(size_t(round) * 4 + i / 3) % 6];
                    ASSERT_EQ(msg.size(), 46u + outSize) << i;
                    EXPECT_EQ(std::vector<uint8_t>(msg.begin() + 46, msg.end()),
                              std::vector<uint8_t>(outSize, uint8_t(i + size_t(round))))
                        << "request " << i << " keeps its own data";
                }
            }
        }
        EXPECT_TRUE(other->violations().empty());
    }
}

TEST_F(RequestPathTest, RunsOfLargeOutDataReachTheirOwnMessagesHoweverTheyArrive)
{
    // A run of large bulk out requests is read into messages made ready for more of the
    // same; whatever breaks the run (another size, an in request, a control transfer,
    // data arriving in pieces that end mid-header or mid-data) must still leave every
    // request with its own bytes, in the kernel's order.
    const size_t outSizes[] = {5000, 5000, 5000, 5000, 5000, 5000, 0, 20000, 20000, 20000, 4096, 4095, 4096,
                               4096, 0, 65536, 65536, 65536, 65536, 65536, 5000, 5000};
    struct Case {
        const char* name;
        bool ring;
        size_t piece;  // written in pieces of this many bytes, a pause between them; 0: whole
    } cases[] = {
        {"ring, written whole", true, 0},
        {"ring, in pieces", true, 3001},
        {"plain reads, written whole", false, 0},
        {"plain reads, in pieces", false, 7919},
    };
    int port = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RingWaiter::setEnabled(c.ring);
        auto other = h.attach(1, uint32_t(40 + port), 2, port);
        RingWaiter::setEnabled(true);
        ASSERT_TRUE(other);
        ++port;
        h.server->clearReceived();
        auto pattern = [](size_t request, size_t size) {
            std::vector<uint8_t> data(size);
            for (size_t j = 0; j < size; ++j)
                data[j] = uint8_t(request * 31 + j / 7);
            return data;
        };
        RawRun run;
        for (size_t i = 0; i < std::size(outSizes); ++i) {
            if (outSizes[i] == 0)
                run.submit(*other, i % 2 ? bulkIn(1, 8) : controlOut(kVendorOut, {1, 2, 3, 4, 5, 6, 7, 8}));
            else
                run.submit(*other, bulkOut(2, pattern(i, outSizes[i])));
        }
        if (c.piece == 0) {
            ASSERT_TRUE(other->writeRaw(run.bytes.data(), run.bytes.size()));
        } else {
            for (size_t at = 0; at < run.bytes.size(); at += c.piece) {
                ASSERT_TRUE(other->writeRaw(run.bytes.data() + at, std::min(c.piece, run.bytes.size() - at)));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        for (uint32_t seq : run.seqs) {
            auto done = other->waitFor(seq);
            ASSERT_TRUE(done);
            EXPECT_EQ(done->header.status, 0);
        }
        const auto got = h.server->received();
        ASSERT_EQ(got.size(), std::size(outSizes));
        for (size_t i = 0; i < got.size(); ++i) {
            const auto& msg = got[i];
            EXPECT_EQ(U::u32(msg, 5), run.seqs[i]) << "in the kernel's order";
            if (outSizes[i] == 0)
                continue;
            ASSERT_EQ(msg.size(), 46u + outSizes[i]) << i;
            EXPECT_EQ(msg[0], 18) << i;
            EXPECT_EQ(U::u32(msg, 42), outSizes[i]) << i;
            EXPECT_TRUE(std::equal(msg.begin() + 46, msg.end(), pattern(i, outSizes[i]).begin()))
                << "request " << i << " keeps its own data";
        }
        EXPECT_TRUE(other->violations().empty());
    }
}

namespace {

struct ReadModeCase {
    const char* name;
    bool ring;      // io_uring allowed
    bool adaptive;  // the ring only while requests come in runs
};

// Whether this machine gives the driver's threads a ring at all.
bool ringAvailable()
{
    RingWaiter probe;
    return probe.ok();
}

// A device attached with the ring configured as c says. The switches are read when the
// device's receive thread starts, which may be after the attach is seen: they are kept
// until a first request has been through that thread.
std::shared_ptr<FakeKernelDevice> attachWith(DriverHarness& h, const ReadModeCase& c, uint32_t address, int port)
{
    RingWaiter::setEnabled(c.ring);
    RingWaiter::setAdaptive(c.adaptive);
    auto dev = h.attach(1, address, 2, port);
    if (dev && !dev->waitFor(dev->submit(bulkIn(1, 8))))
        dev = nullptr;
    RingWaiter::setEnabled(true);
    RingWaiter::setAdaptive(true);
    return dev;
}

}  // namespace

TEST_F(RequestPathTest, RequestsOneAtATimeReadPlainAndRunsThroughTheRingInOrderAcrossSwitches)
{
    // The receive thread reads with plain calls while requests come one at a time (each
    // answered before the next, a pause between) and through its ring, the run's send
    // parked with the wait, while they come in runs. However often it switches, every
    // request reaches the server once, in the kernel's order, over the same stream.
    const ReadModeCase cases[] = {
        {"adaptive", true, true}, {"always the ring", true, false}, {"no ring", false, true}};
    const bool haveRing = ringAvailable();
    h.server->parkRuns(true);
    int port = 1;
    for (const ReadModeCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto other = attachWith(h, c, uint32_t(60 + port), port);
        ASSERT_TRUE(other);
        ++port;
        const auto& stats = h.driver->stats();
        const uint64_t toRing = stats.ringReadSwitches.load(), toPlain = stats.plainReadSwitches.load();
        const size_t parked = h.server->parkedRuns();
        h.server->clearReceived();
        std::vector<uint32_t> order;
        for (int phase = 0; phase < 3; ++phase) {
            for (uint8_t i = 0; i < 4; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                const uint32_t seq = other->submit(bulkOut(2, std::vector<uint8_t>(8, uint8_t(phase * 16 + i))));
                order.push_back(seq);
                auto done = other->waitFor(seq);
                ASSERT_TRUE(done);
                EXPECT_EQ(done->header.status, 0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            RawRun run;
            for (uint8_t i = 0; i < 10; ++i) {
                const size_t outSize = i == 4 ? 5000 : 8;
                run.submit(*other, i % 2 ? bulkIn(1, 8) : bulkOut(2, std::vector<uint8_t>(outSize, uint8_t(i))));
            }
            ASSERT_TRUE(other->writeRaw(run.bytes.data(), run.bytes.size()));
            order.insert(order.end(), run.seqs.begin(), run.seqs.end());
            for (uint32_t seq : run.seqs) {
                auto done = other->waitFor(seq);
                ASSERT_TRUE(done);
                EXPECT_EQ(done->header.status, 0);
            }
        }
        const auto got = h.server->received();
        ASSERT_EQ(got.size(), order.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(U::u32(got[i], 5), order[i]) << "in the kernel's order, message " << i;
        EXPECT_TRUE(other->violations().empty());
        const uint64_t ringSwitches = stats.ringReadSwitches.load() - toRing;
        const uint64_t plainSwitches = stats.plainReadSwitches.load() - toPlain;
        const size_t parkedNow = h.server->parkedRuns() - parked;
        if (!c.ring || !haveRing) {
            EXPECT_EQ(parkedNow, 0u) << "nothing parked without a ring";
            EXPECT_EQ(ringSwitches + plainSwitches, 0u);
        } else if (!c.adaptive) {
            EXPECT_GE(parkedNow, 3u);
            EXPECT_EQ(ringSwitches + plainSwitches, 0u) << "always the ring";
        } else {
            // Each run brings the ring, each series of single requests the plain calls.
            EXPECT_GE(parkedNow, 3u);
            EXPECT_GE(ringSwitches, 3u);
            EXPECT_GE(plainSwitches, 2u);
            EXPECT_LT(parkedNow, order.size() / 2) << "single requests are not parked";
        }
    }
}

TEST_F(RequestPathTest, AnotherSenderAndAStopReachTheThreadInEitherMode)
{
    // After single requests the thread sleeps in a plain read; after a run, in its ring,
    // the run's send parked and the stream held for it until the thread sees it end.
    // Another sender on the stream gets through at once either way (the parked thread is
    // kicked) and after the run; a stop ends the thread at once either way.
    struct Case {
        const char* name;
        bool run;
    } cases[] = {{"asleep in a plain read", false}, {"asleep in the ring", true}};
    const bool haveRing = ringAvailable();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriverHarness own;
        ASSERT_TRUE(own.start());
        own.server->parkRuns(true);
        auto other = own.attach(1, 5, 2, 0);
        ASSERT_TRUE(other);
        std::vector<uint32_t> seqs;
        if (c.run) {
            RawRun run;
            for (int i = 0; i < 6; ++i)
                run.submit(*other, bulkIn(1, 16));
            ASSERT_TRUE(other->writeRaw(run.bytes.data(), run.bytes.size()));
            seqs = run.seqs;
        } else {
            for (int i = 0; i < 3; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                seqs.push_back(other->submit(bulkIn(1, 16)));
                ASSERT_TRUE(other->waitFor(seqs.back()));
            }
        }
        for (uint32_t seq : seqs)
            ASSERT_TRUE(other->waitFor(seq));
        EXPECT_EQ(own.server->parkedRuns(), c.run && haveRing ? 1u : 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // A message of a type the server does not answer, from a thread of its own.
        auto t0 = std::chrono::steady_clock::now();
        std::thread sender([&] {
            Message m = Message::create(200, 4);
            ASSERT_TRUE(own.server->queueMsg(1, std::move(m)));
        });
        sender.join();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
        ASSERT_TRUE(own.server->waitReceived(seqs.size() + 1));
        const auto got = own.server->received();
        ASSERT_EQ(got.size(), seqs.size() + 1);
        for (size_t i = 0; i < seqs.size(); ++i)
            EXPECT_EQ(U::u32(got[i], 5), seqs[i]) << i;
        EXPECT_EQ(got.back()[0], 200) << "behind what was sent before it";
        t0 = std::chrono::steady_clock::now();
        own.driver->stop();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
        EXPECT_EQ(own.driver->attachedDeviceCount(), 0u);
        EXPECT_TRUE(other->violations().empty());
    }
}

TEST_F(RequestPathTest, ARequestThatComesWhileARunIsStillBeingSentWaitsInTheRingForItsEnd)
{
    // A run's send the server is slow to take, the parked thread kicked by another sender
    // meanwhile, and then a single request after a long pause: by itself that would be
    // read with plain calls, but the stream is still the thread's until it sees the run's
    // send end, so it stays in its ring. Read plain, the request would wait behind a send
    // nobody ends; through the ring, the run, the request and the other sender's message
    // reach the server in that order once the server reads again.
    if (!ringAvailable())
        GTEST_SKIP() << "io_uring is not available here";
    h.server->parkRuns(true);
    h.server->holdStream(true);
    RawRun run;
    for (uint8_t i = 0; i < 10; ++i)
        run.submit(*dev, bulkOut(2, std::vector<uint8_t>(8192, i)));
    ASSERT_TRUE(dev->writeRaw(run.bytes.data(), run.bytes.size()));
    ASSERT_TRUE(pumpUntil([&] { return h.server->parkedRuns() >= 1; }, std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::thread other([&] { EXPECT_TRUE(h.server->queueMsg(1, Message::create(200, 4))); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint32_t single = dev->submit(bulkIn(1, 8));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    h.server->holdStream(false);
    other.join();
    for (uint32_t seq : run.seqs)
        ASSERT_TRUE(dev->waitFor(seq));
    auto done = dev->waitFor(single);
    ASSERT_TRUE(done) << "the single request never left";
    EXPECT_EQ(done->header.status, 0);
    const auto got = h.server->received();
    ASSERT_EQ(got.size(), run.seqs.size() + 2);
    for (size_t i = 0; i < run.seqs.size(); ++i)
        EXPECT_EQ(U::u32(got[i], 5), run.seqs[i]) << i;
    EXPECT_EQ(U::u32(got[run.seqs.size()], 5), single);
    EXPECT_EQ(got.back()[0], 200);
    EXPECT_TRUE(dev->violations().empty());
}
