// The dongle base over a real pty against the fake dongle: start-up frames, state events,
// keep-alive, the watchdog and reopening, unplugging, baud rates, hostile input, the
// dongle-level thread events and the firmware refusal.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

#include "core/Events.h"
#include "core/Payloads.h"
#include "kvmip/link/DongleFirmwarePrompt.h"
#include "kvmip/link/KVMPayloads.h"
#include "tests/kvmlink/DongleFixture.h"
#include "tests/support/EventSink.h"
#include "tests/support/TempDir.h"

using namespace std::chrono_literals;

namespace {

// Runs the Dongle base class, through the thin PlainDongle, against a fake dongle at the other end
// of a pty. Tests act from both ends: the fake sends frames, changes its heartbeat or disappears,
// while posted events make requests of the dongle. Results show up as events in a sink, frames
// counted by the fake, frames handed to the subclass, or captured log lines. Events need the loop
// to be pumped, hence pumpUntil; frames are awaited at the fake. Tests that need a stopped dongle
// give it a serial of sixteen zeros, which keeps the port closed.
class DongleTest : public WxLoopTest {
protected:
    // The dongle goes while the event loop and the fake are still there; a test that has already
    // destroyed it does no harm, since reset() on an empty pointer does nothing.
    void TearDown() override
    {
        dongle.reset();
        WxLoopTest::TearDown();
    }
    // Both ends have to agree that the port is open. The fake's count therefore stands at 1 when a
    // test begins, and a reopening shows as 2.
    void open(LinkFaults faults = {})
    {
        fake = std::make_unique<FakeDongle>(faults);
        dongle = Dongle::create<PlainDongle>(boundFor(fake->path()));
        ASSERT_TRUE(dongle->isRunning());
        ASSERT_TRUE(fake->waitOpens(1));
    }
    // Declared first and so destroyed last, after the dongle and the fake.
    LogCapture log;
    std::unique_ptr<FakeDongle> fake;
    std::unique_ptr<PlainDongle> dongle;
};

TEST_F(DongleTest, StateReportsSendInitOrPostTheStateOnce)
{
    EventSink sink({EVT_KVM_DONGLE_STATE_191});
    open();
    fake->setHeartbeat(300ms, 0x01);  // also keeps the watchdog quiet
    // 0x01 without 0x02: the client initialises the dongle (id 0) and posts nothing.
    ASSERT_TRUE(fake->waitForCount(0, 1));
    // Lets an event that was wrongly posted arrive before the count is compared with 0.
    pumpPending();
    EXPECT_EQ(sink.count(EVT_KVM_DONGLE_STATE_191), 0u);

    fake->setHeartbeat(300ms, 0x03);
    ASSERT_TRUE(pumpUntil([&] { return sink.count(EVT_KVM_DONGLE_STATE_191) == 1; }));
    auto p = sink.payload<KVMIPDongleStatePayload>(EVT_KVM_DONGLE_STATE_191);
    EXPECT_EQ(p.state, 0x03);
    EXPECT_EQ(p.connectionId, kConn);
    EXPECT_EQ(p.address, kAddr);
    EXPECT_EQ(dongle->getState(), 0x03);
    // The same state again and again: nothing more.
    const size_t heartbeats = fake->acksSent();
    // Waits on the fake's own output and not for a fixed time, so reports of the unchanged state
    // have had their chance to post a second event.
    ASSERT_TRUE(pumpUntil([&] { return fake->acksSent() >= heartbeats + 3; }, 5s));
    pumpPending();
    EXPECT_EQ(sink.count(EVT_KVM_DONGLE_STATE_191), 1u);
    EXPECT_EQ(fake->count(0), 1u);

    // Keep-alive frames about once a second.
    ASSERT_TRUE(fake->waitForCount(2, 2, 5s));
    // A second start while running changes nothing.
    EXPECT_FALSE(dongle->startIO(false));
    EXPECT_EQ(fake->opens(), 1);
}

TEST_F(DongleTest, ShortBaseFramesAreIgnoredAndOthersReachTheSubclass)
{
    EventSink sink({EVT_KVM_DONGLE_STATE_191});
    open();
    // Ids 3, 9, 13 and 1 belong to the base, and here each payload is too short; id 1 needs three
    // bytes for the version. Frame 44 goes last as a marker: once it is through, the four before
    // it have been dealt with.
    fake->send(3, {});
    fake->send(9, {});
    fake->send(13, {});
    fake->send(1, {1, 2});
    fake->send(44, {5, 6});
    // A size of exactly 1 also shows that the short frames were not passed on to the subclass.
    ASSERT_TRUE(pumpUntil([&] { return dongle->frames().size() == 1; }));
    EXPECT_EQ(dongle->frames()[0].id, 44);
    EXPECT_EQ(dongle->frames()[0].payload, (Bytes {5, 6}));
    EXPECT_EQ(sink.count(EVT_KVM_DONGLE_STATE_191), 0u);
    EXPECT_EQ(dongle->getFirmwareVersion(), (std::array<uint8_t, 3> {0, 0, 0}));
    fake->send(1, {1, 2, 3});
    fake->send(13, {9});  // consumed by the base, never handed on
    fake->send(45, {});
    // Frame 45 arrives second although 13 was sent before it, so the base has kept 13 to itself.
    ASSERT_TRUE(pumpUntil([&] { return dongle->frames().size() == 2; }));
    EXPECT_EQ(dongle->getFirmwareVersion(), (std::array<uint8_t, 3> {1, 2, 3}));
    EXPECT_EQ(dongle->frames()[1].id, 45);
}

TEST_F(DongleTest, SixteenZeroSerialNeverOpensThePort)
{
    fake = std::make_unique<FakeDongle>();
    auto quiet = Dongle::create<PlainDongle>(boundFor(fake->path(), "0000000000000000"));
    EXPECT_FALSE(quiet->isRunning());
    EXPECT_EQ(quiet->getState(), Dongle::kStatePortClosed);
    // An open that must not happen cannot be waited for, so the test allows it some time and then
    // counts.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fake->opens(), 0);
}

TEST_F(DongleTest, SilenceTripsTheWatchdogAndTheReopenedLinkStartsFresh)
{
    EventSink sink({EVT_KVM_DONGLE_STATE_191, EVT_KVM_DONGLE_REQUEST_194});
    // Taken before open(), so the measured time includes the start-up and can only be longer than
    // the silence itself.
    const auto start = std::chrono::steady_clock::now();
    open();
    fake->setSilent(true);
    // Pumping also runs the dongle's own handler for this event, which is what starts the
    // reopening.
    ASSERT_TRUE(pumpUntil([&] { return sink.count(EVT_KVM_DONGLE_REQUEST_194) == 1; }, 10s));
    const auto silentFor = std::chrono::steady_clock::now() - start;
    EXPECT_GE(silentFor, 1900ms);
    EXPECT_LE(silentFor, 6s);
    EXPECT_EQ(sink.payload<KVMIPDongleStatePayload>(EVT_KVM_DONGLE_STATE_191).state, Dongle::kStateContactLost);
    fake->setSilent(false);
    fake->setHeartbeat(300ms, 0x07);
    // The dongle's own handler of 194 reopened the port; the fake reset its transport, so
    // the client's frames are accepted again only if the client restarted from 0 as well.
    ASSERT_TRUE(fake->waitOpens(2));
    // Drops frames seen so far, so the keep-alive awaited next has to arrive after the second
    // open.
    fake->clear();
    ASSERT_TRUE(fake->waitForCount(2, 1, 5s));
    ASSERT_TRUE(pumpUntil([&] { return dongle->getState() == 0x07; }));
}

TEST_F(DongleTest, UnpluggedDongleIsRetriedSixTimesAndEndOfFileIsNotLogged)
{
    EventSink sink({EVT_KVM_DONGLE_REQUEST_194});
    open();
    fake->setHeartbeat(300ms, 0x07);
    ASSERT_TRUE(pumpUntil([&] { return dongle->getState() == 0x07; }));
    fake->vanish();
    // The final message comes only after the last attempt, so the counts below are complete.
    ASSERT_TRUE(pumpUntil([&] { return log.contains("dropped timed out after 3 sec with multiple retries"); }, 20s));
    // A single request covers all six attempts; failed opens do not post another one.
    EXPECT_EQ(sink.count(EVT_KVM_DONGLE_REQUEST_194), 1u);
    // Error 2 is ENOENT: the pty's path is gone.
    EXPECT_EQ(log.count("Error 2 opening dongle"), 6);
    EXPECT_FALSE(log.contains("reading dongle"));
    EXPECT_FALSE(dongle->isRunning());
    EXPECT_EQ(dongle->getState(), Dongle::kStatePortClosed);
}

TEST_F(DongleTest, DestroyingDuringReopenAttemptsReturnsPromptly)
{
    open();
    fake->vanish();
    // The first failed open proves that the retries are under way, so the destructor has to break
    // into them.
    ASSERT_TRUE(pumpUntil([&] { return log.contains("Error 2 opening dongle"); }, 10s));
    const auto before = std::chrono::steady_clock::now();
    dongle.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST_F(DongleTest, SetBaudStopsTheLinkAndReportsOnlyFailures)
{
    open();
    postEvent(EVT_KVM_DONGLE_REQUEST_197, KVMIPDongleRequestPayload(kConn, kAddr + 1, 115200));
    pumpPending();
    EXPECT_TRUE(dongle->isRunning());  // another dongle's request

    postEvent(EVT_KVM_DONGLE_REQUEST_197, KVMIPDongleRequestPayload(kConn, kAddr, 115200));
    // An accepted rate shows only in the link stopping.
    ASSERT_TRUE(pumpUntil([&] { return !dongle->isRunning(); }));
    // This request reaches a dongle that is already stopped and is handled all the same.
    postEvent(EVT_KVM_DONGLE_REQUEST_197, KVMIPDongleRequestPayload(kConn, kAddr, 12345));
    ASSERT_TRUE(pumpUntil([&] { return log.contains("Failed to set baudrate 12345"); }));
    // Exactly one failure in the log means that the successful change to 115200 logged none.
    EXPECT_EQ(log.count("Failed"), 1);
    EXPECT_FALSE(dongle->isRunning());
}

TEST_F(DongleTest, InfoAndId21RequestsActOnlyForTheirOwnPair)
{
    EventSink sink({EVT_KVM_DONGLE_STATE_193});
    open();
    fake->setHeartbeat(300ms, 0x07);
    ASSERT_TRUE(pumpUntil([&] { return dongle->getState() == 0x07; }));
    // Connection and address must both match, so each of the first two requests is wrong in one of
    // them. They are posted ahead of the valid pair and are therefore handled by the time its
    // answer arrives.
    postEvent(EVT_KVM_DONGLE_REQUEST_192, KVMIPDongleRequestPayload(kConn + 1, kAddr));
    postEvent(EVT_KVM_DONGLE_REQUEST_196, KVMIPDongleRequestPayload(kConn, kAddr + 1));
    postEvent(EVT_KVM_DONGLE_REQUEST_192, KVMIPDongleRequestPayload(kConn, kAddr));
    postEvent(EVT_KVM_DONGLE_REQUEST_196, KVMIPDongleRequestPayload(kConn, kAddr));
    ASSERT_TRUE(pumpUntil([&] { return sink.count(EVT_KVM_DONGLE_STATE_193) == 1; }));
    EXPECT_EQ(sink.payload<KVMIPDongleStatePayload>(EVT_KVM_DONGLE_STATE_193).state, 0x07);
    ASSERT_TRUE(fake->waitForCount(21, 1));
    // Leaves time for a second id 21 frame, which would mean that the request for the other
    // address was obeyed too.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fake->count(21), 1u);
}

TEST_F(DongleTest, HostileInputNeitherCrashesNorGrowsAndTheLinkRecovers)
{
    EventSink sink({EVT_KVM_DONGLE_STATE_191});
    open();
    // State 0x01 posts no state event, so the event awaited at the end has to follow the change to
    // 0x07.
    fake->setHeartbeat(300ms, 0x01);
    // A fixed seed gives the same bytes on each run.
    std::mt19937 rng(11);
    Bytes garbage(20000);
    for (auto& b : garbage)
        b = static_cast<uint8_t>(rng());
    fake->sendRaw(garbage);
    Bytes truncated = minwire::encode(0x83, 0, Bytes(200, 0xAA));
    // Cuts the frame off inside its payload, so the receiver is left waiting for the rest when the
    // next frame begins.
    truncated.resize(100);
    fake->sendRaw(truncated);
    fake->send(60, Bytes(255, 0x42));  // unknown id, longest payload

    // A flood of frames faster than the subclass takes them: the receive queue is bounded.
    dongle->slow = true;
    for (int i = 0; i < 12000; ++i)
        fake->send(40, {uint8_t(i)}, true);
    ASSERT_TRUE(pumpUntil([&] { return log.contains("frames dropped"); }, 20s));
    dongle->slow = false;
    fake->setHeartbeat(300ms, 0x07);
    ASSERT_TRUE(pumpUntil([&] { return sink.count(EVT_KVM_DONGLE_STATE_191) >= 1 && dongle->getState() == 0x07; }, 20s));
    // The upper limit is the 12000 flood frames plus the one with id 60.
    EXPECT_LE(dongle->frames().size(), 12001u);
    // Still talking: a keep-alive arrives after all that.
    fake->clear();
    EXPECT_TRUE(fake->waitForCount(2, 1, 5s));
}

TEST_F(DongleTest, OversizedFramesAreRefusedBeforeTheQueue)
{
    fake = std::make_unique<FakeDongle>();
    auto quiet = Dongle::create<PlainDongle>(boundFor(fake->path(), "0000000000000000"));
    // One byte over the longest payload of 255.
    const Bytes big(256, 1);
    EXPECT_FALSE(quiet->queueFrame(7, big.data(), big.size()));
    EXPECT_TRUE(quiet->queueFrame(7, big.data(), 255));
    // Queued while stopped: bounded as well.
    size_t accepted = 0;
    for (size_t i = 0; i < Dongle::kMaxQueuedFrames + 10; ++i)
        accepted += quiet->queueFrame(7);
    // The 255-byte frame accepted above already holds one place, and a stopped dongle sends
    // nothing that would free another. Of the attempts, which exceed the limit by ten, the queue
    // takes one less than its maximum.
    EXPECT_EQ(accepted, Dongle::kMaxQueuedFrames - 1);
}

// The real dongle object and the fake over a pty whose bytes are dropped, duplicated,
// corrupted and delayed in both directions: every frame queued arrives exactly once, in
// order.
TEST_F(DongleTest, EveryQueuedFrameArrivesExactlyOnceInOrderOverALossyLink)
{
    // Each fault hits about 4 in 1000, delays 5 in 100; the fixed seed keeps the fault generator's
    // starting point the same.
    LinkFaults faults;
    faults.drop = 0.004;
    faults.duplicate = 0.004;
    faults.corrupt = 0.004;
    faults.delay = 0.05;
    faults.seed = 5;
    open(faults);
    // Frequent reports leave plenty to keep the watchdog quiet even when some are lost.
    fake->setHeartbeat(100ms, 0x07, true);
    const unsigned total = 400;
    auto delivered = [&] { return static_cast<unsigned>(fake->count(7)); };
    for (unsigned i = 0; i < total; ++i) {
        // Stay well inside the engine's queue: the test is about loss, not overflow.
        ASSERT_TRUE(pumpUntil([&] { return i - delivered() < 48; }, 20s)) << i;
        const uint8_t payload[] = {uint8_t(i), uint8_t(i >> 8), 0xAA, 0xAA, 0x55};
        ASSERT_TRUE(dongle->queueFrame(7, payload, sizeof payload));
    }
    ASSERT_TRUE(fake->waitForCount(7, total, 60s));
    // Gives a late duplicate time to arrive before the exact count.
    std::this_thread::sleep_for(200ms);
    std::vector<unsigned> order;
    for (const auto& f : fake->received())
        if (f.id == 7)
            order.push_back(f.payload.at(0) | (f.payload.at(1) << 8));
    // The number is put together from two bytes, low one first, since 400 frames do not fit in
    // one: 300 arrives as 2C 01, or 44 + 256.
    ASSERT_EQ(order.size(), total);
    for (unsigned i = 0; i < total; ++i)
        ASSERT_EQ(order[i], i);
    EXPECT_EQ(fake->opens(), 1);  // no watchdog restart lost anything on the way
    EXPECT_FALSE(log.contains("Failed to queue min frame!"));
}

// ---- firmware ----

struct ScriptedPrompt : DongleFirmwarePrompt {
    wxString path;
    bool cancel = false;
    int asked = 0;
    wxString offered;
    std::vector<wxString> messages;
    // Plays the user: hands back the scripted path and returns false for a cancelled dialog, even
    // though the path is filled in.
    bool chooseFirmwareFile(const wxString& defaultName, wxString& out) override
    {
        ++asked;
        offered = defaultName;
        out = path;
        return !cancel;
    }
    void showFirmwareMessage(const wxString& message) override { messages.push_back(message); }
};

TEST_F(DongleTest, FirmwareFilesAreAlwaysRefused)
{
    TempDir dir;
    const std::string update = dir.root() + "/emulator_firmware_2_update.cab";
    std::ofstream(update) << "MSCF not really a cabinet";
    const std::string initial = dir.root() + "/emulator_firmware_2_initial.cab";
    std::ofstream(initial) << "x";
    const std::string huge = dir.root() + "/huge.cab";
    { std::ofstream(huge) << ""; }
    // Extends the empty file to 17 MiB without writing that much data.
    ASSERT_EQ(::truncate(huge.c_str(), 17 * 1024 * 1024), 0);

    struct Case {
        std::string path;
        wxString expected;
    };
    // The first file is turned down by name, before its content matters. Error 2 is a missing
    // file; error 21 is a directory, which can be opened but not read, hence the different
    // wording.
    const Case cases[] = {
        {initial, wxString::FromUTF8(initial) + " is not a firmware update file."},
        {dir.root() + "/missing.cab", "Error 2 opening " + wxString::FromUTF8(dir.root()) + "/missing.cab"},
        {dir.root(), wxString::Format("Error 21 reading firmware file %s.", wxString::FromUTF8(dir.root()))},
        {update, wxString::FromUTF8(update) + " is an invalid firmware file (not signed by Quorvex)."},
        {huge, wxString::FromUTF8(huge) + " is an invalid firmware file (not signed by Quorvex)."},
    };
    fake = std::make_unique<FakeDongle>();
    auto quiet = Dongle::create<PlainDongle>(boundFor(fake->path(), "0000000000000000"));
    ScriptedPrompt prompt;
    // The prompt is set for the class, not for one dongle, and points to a local variable, so the
    // last line of the test takes it out again.
    Dongle::setFirmwarePrompt(&prompt);
    for (const auto& c : cases) {
        prompt.messages.clear();
        prompt.path = wxString::FromUTF8(c.path);
        postEvent(EVT_KVM_DONGLE_FIRMWARE_UPDATE, AddressConnIdStringPayload(kAddr, kConn, "emulator_firmware_*_update.cab"));
        pumpPending();
        // Pumping has run the whole handler, so the one refusal is already there.
        ASSERT_EQ(prompt.messages.size(), 1u) << c.path;
        EXPECT_EQ(prompt.messages[0], c.expected);
    }
    EXPECT_EQ(prompt.offered, "emulator_firmware_*_update.cab");

    // Cancelled, or for another device: no message at all.
    prompt.messages.clear();
    prompt.cancel = true;
    postEvent(EVT_KVM_DONGLE_FIRMWARE_UPDATE, AddressConnIdStringPayload(kAddr, kConn, "x"));
    // Read while both events may still be queued: the cancelled request then adds one question,
    // the one for another address none.
    const int asked = prompt.asked;
    postEvent(EVT_KVM_DONGLE_FIRMWARE_UPDATE, AddressConnIdStringPayload(kAddr + 1, kConn, "x"));
    pumpPending();
    EXPECT_TRUE(prompt.messages.empty());
    EXPECT_EQ(prompt.asked, asked + 1);
    Dongle::setFirmwarePrompt(nullptr);
}

}
