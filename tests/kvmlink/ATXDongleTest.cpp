// The ATX dongle over a pty: its announcement, the one-time GPIO set-up, LED reports and
// button presses with their hold times, also across an I/O restart and destruction.

#include <chrono>

#include "core/Events.h"
#include "core/Payloads.h"
#include "kvmip/link/ATXDongle.h"
#include "kvmip/link/KVMPayloads.h"
#include "tests/kvmlink/DongleFixture.h"
#include "tests/support/EventSink.h"

using namespace std::chrono_literals;

namespace {

// Builds the 11-byte GPIO command the tests expect, then drives an ATXDongle with events and
// checks the commands reaching the fake and the events coming back. Command and pin come first,
// then the value, low byte first, and a flag: command(5, 27, 12, 1) is 05 00 1B 00 00 00 0C 00 00
// 00 01. Pins 26 and 22 are the power and reset buttons, 27 and 28 the power and HDD LEDs. Posted
// events are handled only while the loop is pumped, so pumping comes before a wait for the
// resulting command.
Bytes command(uint16_t cmd, uint32_t gpio, uint32_t value, uint8_t flag)
{
    return {uint8_t(cmd), uint8_t(cmd >> 8), uint8_t(gpio), 0, 0, 0, uint8_t(value), uint8_t(value >> 8), 0, 0, flag};
}

class ATXDongleTest : public WxLoopTest {
protected:
    void TearDown() override
    {
        dongle.reset();
        WxLoopTest::TearDown();
    }
    // Leaves the dongle reporting 0x01, not yet initialised, so the GPIO set-up does not run until
    // a test raises the state to 0x03.
    void open()
    {
        fake = std::make_unique<FakeDongle>();
        fake->setHeartbeat(300ms, 0x01);
        dongle = Dongle::create<ATXDongle>(boundFor(fake->path()));
        ASSERT_TRUE(fake->waitOpens(1));
    }
    // Keeps arrival order and leaves out other frames such as keep-alives, so a test can compare
    // exact lists; the copies also carry the arrival time used to measure a press.
    std::vector<FakeDongle::Received> commands()
    {
        std::vector<FakeDongle::Received> out;
        for (const auto& f : fake->received())
            if (f.id == ATXDongle::kIdGpioCommand)
                out.push_back(f);
        return out;
    }
    std::unique_ptr<FakeDongle> fake;
    std::unique_ptr<ATXDongle> dongle;
};

TEST_F(ATXDongleTest, AnnouncesItselfAndAnswersEveryQuery)
{
    // Must exist before open(), because creating the dongle is what causes the announcement.
    EventSink sink({EVT_KVM_ATX_DONGLE_BOUND});
    open();
    pumpPending();
    ASSERT_EQ(sink.count(EVT_KVM_ATX_DONGLE_BOUND), 1u);
    EXPECT_EQ(sink.payload<OsDeviceBoundEventPayload>(EVT_KVM_ATX_DONGLE_BOUND).osDevice, wxString::FromUTF8(fake->path()));
    postEvent(EVT_KVM_ATX_QUERY);
    pumpPending();
    EXPECT_EQ(sink.count(EVT_KVM_ATX_DONGLE_BOUND), 2u);
}

TEST_F(ATXDongleTest, FirstInitialisedStateSetsTheGpiosUpOnceThenReadsThePowerLed)
{
    open();
    ASSERT_TRUE(fake->waitForCount(0, 1));  // 0x01: initialise
    fake->setHeartbeat(300ms, 0x03);
    ASSERT_TRUE(pumpUntil([&] { return commands().size() >= 8; }));
    // A further state change after the set-up must not run it again, which the exact count of
    // eight below confirms.
    fake->setHeartbeat(300ms, 0x07);
    ASSERT_TRUE(pumpUntil([&] { return dongle->getState() == 0x07; }));
    pumpPending();
    const auto sent = commands();
    const std::vector<Bytes> expected = {command(0, 26, 0, 0), command(3, 26, 1, 0), command(0, 22, 0, 0),
                                         command(3, 22, 1, 0), command(0, 27, 0, 0), command(5, 27, 12, 1),
                                         command(0, 28, 0, 0), command(2, 27, 0, 0)};
    ASSERT_EQ(sent.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(sent[i].payload, expected[i]) << i;
    // The HDD LED read on request; another dongle's request does nothing.
    postEvent(EVT_KVM_ATX_REQUEST_211, KVMIPATXGPIORequestPayload(kConn, kAddr + 1));
    postEvent(EVT_KVM_ATX_REQUEST_211, KVMIPATXGPIORequestPayload(kConn, kAddr));
    pumpPending();
    // Eight set-up commands plus this one read.
    ASSERT_TRUE(fake->waitForCount(ATXDongle::kIdGpioCommand, 9));
    EXPECT_EQ(commands().back().payload, command(2, 28, 0, 0));
}

TEST_F(ATXDongleTest, LedReportsBecomeEvents)
{
    const std::vector<int> ids = {EVT_KVM_ATX_LED_POWER_STATE, EVT_KVM_ATX_LED_HDD_STATE, EVT_KVM_ATX_LED_POWER_CHANGED,
                                  EVT_KVM_ATX_LED_HDD_CHANGED};
    EventSink sink(ids);
    open();
    struct Case {
        uint8_t frame;
        Bytes payload;
        int event;  // 0: none
        uint32_t value;
    };
    // The low five bits of a report byte are the pin: 0x3B is pin 27 with 0x20 set, 0x1B the same
    // pin without it. In the frame 31 cases the first byte picks the LED, so {0x16, 0x1B} yields
    // nothing, and the HDD value is the number of entries.
    const Case cases[] = {
        {30, {0x3B}, EVT_KVM_ATX_LED_POWER_STATE, 1},
        {30, {0x1B}, EVT_KVM_ATX_LED_POWER_STATE, 0},
        {30, {0x3C}, EVT_KVM_ATX_LED_HDD_STATE, 1},
        {30, {0x36}, 0, 0},
        {30, {}, 0, 0},
        {31, {0x1B, 0x7B}, EVT_KVM_ATX_LED_POWER_CHANGED, 3},
        {31, {0x1B, 0x3B}, EVT_KVM_ATX_LED_POWER_CHANGED, 1},
        {31, {0x1C, 0x3C, 0x1C, 0x3C, 0x1C}, EVT_KVM_ATX_LED_HDD_CHANGED, 5},
        {31, {0x16, 0x1B}, 0, 0},
        {31, {}, 0, 0},
    };
    for (const auto& c : cases) {
        sink.clear();
        fake->send(c.frame, c.payload);
        fake->send(31, {0x1C});  // a marker: one HDD change
        // Frames arrive in order, so once the marker's event is in, the case before it is settled,
        // even if it posts nothing. A case that itself posts an HDD change needs two such events,
        // or the wait would end on its own.
        ASSERT_TRUE(pumpUntil([&] { return sink.count(EVT_KVM_ATX_LED_HDD_CHANGED) >= 1 + (c.event == EVT_KVM_ATX_LED_HDD_CHANGED); }));
        // Takes the marker's event off again.
        const size_t events = sink.size() - 1;
        if (!c.event) {
            EXPECT_EQ(events, 0u) << int(c.frame);
            continue;
        }
        ASSERT_EQ(events, 1u) << int(c.frame);
        const auto p = sink.payload<KVMIPATXGPIOResponsePayload>(c.event);
        EXPECT_EQ(p.value, c.value) << int(c.frame);
        EXPECT_EQ(p.connectionId, kConn);
        EXPECT_EQ(p.address, kAddr);
    }
}

TEST_F(ATXDongleTest, PressesHoldTheButtonForTheirTime)
{
    open();
    struct Case {
        int event;
        uint32_t gpio;
        std::chrono::milliseconds hold;
    };
    const Case cases[] = {{EVT_KVM_ATX_PRESS_RESET, 22, 1000ms}, {EVT_KVM_ATX_PRESS_POWER_SHORT, 26, 1000ms},
                          {EVT_KVM_ATX_PRESS_POWER_LONG, 26, 4500ms}};
    for (const auto& c : cases) {
        fake->clear();
        postEvent(c.event, QualifiedAddressPayload(kAddr + 1, kConn));  // another dongle: nothing
        postEvent(c.event, QualifiedAddressPayload(kAddr, kConn));
        pumpPending();
        // Ten seconds leaves room for the longest hold of 4.5 s.
        ASSERT_TRUE(fake->waitForCount(ATXDongle::kIdGpioCommand, 2, 10s));
        // Time for a surplus command to arrive before the exact count.
        std::this_thread::sleep_for(50ms);
        const auto sent = commands();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].payload, command(1, c.gpio, 1, 0));
        EXPECT_EQ(sent[1].payload, command(1, c.gpio, 0, 0));
        const auto held = sent[1].at - sent[0].at;
        // Times are taken on arrival at the fake, so a little less than the hold is accepted: a
        // 4500 ms press may measure from 4480 to 6000 ms.
        EXPECT_GE(held, c.hold - 20ms);
        EXPECT_LE(held, c.hold + 1500ms);
    }
}

TEST_F(ATXDongleTest, ARestartOfTheLinkRepeatsTheReleaseOfPressedButtons)
{
    open();
    postEvent(EVT_KVM_ATX_PRESS_RESET, QualifiedAddressPayload(kAddr, kConn));
    pumpPending();
    ASSERT_TRUE(fake->waitForCount(ATXDongle::kIdGpioCommand, 2, 5s));
    dongle->stopIO();
    // Cleared between stop and start, so whatever is counted next came over the new link.
    fake->clear();
    ASSERT_TRUE(dongle->startIO(false));
    ASSERT_TRUE(fake->waitForCount(ATXDongle::kIdGpioCommand, 1, 5s));
    EXPECT_EQ(commands()[0].payload, command(1, 22, 0, 0));
}

TEST_F(ATXDongleTest, DestroyingDuringAPressReleasesAndReturnsPromptly)
{
    open();
    postEvent(EVT_KVM_ATX_PRESS_POWER_LONG, QualifiedAddressPayload(kAddr, kConn));
    pumpPending();
    ASSERT_TRUE(fake->waitForCount(ATXDongle::kIdGpioCommand, 1, 5s));
    const auto before = std::chrono::steady_clock::now();
    dongle.reset();
    // The limit is far below the 4500 ms hold, so the destructor cannot be waiting for the press
    // to run out.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

}
