// Keyboard and mouse input through the real emulator dongle object to the fake dongle on
// a pty: the exact records that reach the target's side, the keep-awake jiggle included.

#include <chrono>

#include "kvmip/link/EmulatorDongle.h"
#include "tests/kvminput/InputFixture.h"
#include "tests/kvmlink/DongleFixture.h"

using namespace std::chrono_literals;
using Kind = PanelInput::MouseKind;

namespace {

// Feeds key and mouse events to an input panel and compares, byte for byte, the records that come
// out at a fake dongle behind a pty. Input runs from the panel through the emulator input and the
// real EmulatorDongle to the fake, which keeps frames by id: 7 for keys, 5 for absolute and 6 for
// relative mouse records. Each test calls open() and then activateInput() before it sends input.
// Waiting pumps the event loop, because state and mode changes travel as events.
class InputToDongleTest : public InputFixture {
protected:
    // The sending side goes first and the dongle after it, while the fake still holds the other
    // end of the pty; the base class ends the fixture last.
    void TearDown() override
    {
        panel.reset();
        emulator.reset();
        dongle.reset();
        InputFixture::TearDown();
    }
    // The dongle reports itself ready (initialised, accepting input, host awake); the
    // input learns state and mouse mode from the dongle's own events.
    void open(EmulatorInput::JiggleTiming timing = {})
    {
        fake = std::make_unique<FakeDongle>();
        fake->setHeartbeat(200ms, 0x0F);
        dongle = Dongle::create<EmulatorDongle>(settings, emulatorRecord(fake->path()));
        ASSERT_TRUE(fake->waitOpens(1));
        make(timing);
        ASSERT_TRUE(pumpUntil([&] { return emulator->getDongleState() == 0x0F; }, 10s));
        postEvent(EVT_KVM_EMULATOR_REQUEST_200, KVMIPEmulatorRequestPayload(kEmuConn, kEmuAddr));
        pumpPending();
    }
    std::vector<Bytes> payloadsOf(uint8_t id) { return fake->payloadsOf(id); }
    // Returns at n records or more, so comparing the whole list afterwards is what catches a
    // surplus record.
    bool waitRecords(uint8_t id, size_t n)
    {
        return pumpUntil([&] { return fake->count(id) >= n; }, 10s);
    }

    std::unique_ptr<FakeDongle> fake;
    std::unique_ptr<EmulatorDongle> dongle;
};

TEST_F(InputToDongleTest, TypingClickingAndCtrlAltDelArriveAsExactRecords)
{
    open();
    panel->activateInput();
    panel->handleKeyDown(key(0, WXK_SHIFT));
    panel->handleKeyDown(key('H', 'H', false, true));
    panel->handleKeyUp(key('H', 'H', false, true));
    panel->handleKeyUp(key(0, WXK_SHIFT, false, true));
    panel->handleKeyDown(key('I', 'I'));
    panel->handleKeyUp(key('I', 'I'));
    panel->handleKeyDown(key(0, WXK_NUMPAD_ENTER));
    panel->handleKeyUp(key(0, WXK_NUMPAD_ENTER));
    ASSERT_TRUE(waitRecords(7, 8));
    // Every key down or up yields one record of the full key state: the second byte holds the
    // modifiers, the third the key. H is released before Shift, so the third record still carries
    // 02.
    EXPECT_EQ(payloadsOf(7), (std::vector<Bytes> {
                                 hex("01 02 00 00 00 00 00 00"), hex("01 02 0B 00 00 00 00 00"),
                                 hex("01 02 00 00 00 00 00 00"), hex("01 00 00 00 00 00 00 00"),
                                 hex("01 00 0C 00 00 00 00 00"), hex("01 00 00 00 00 00 00 00"),
                                 hex("01 00 58 00 00 00 00 00"), hex("01 00 00 00 00 00 00 00"),
                             }));

    // A click in the middle of a 1000 x 500 panel: press and release at once, at 16383.
    panel->handleMouse(mouse(Kind::LeftDown, 500, 250));
    panel->handleMouse(mouse(Kind::LeftUp, 500, 250));
    ASSERT_TRUE(waitRecords(5, 2));
    // 500 * 32767 / 1000 truncates to 16383, which is 0x3FFF and travels low byte first as FF 3F;
    // 250 of 500 gives the same. The second byte is the button state.
    EXPECT_EQ(payloadsOf(5), (std::vector<Bytes> {hex("03 01 FF 3F FF 3F 00 00 00"), hex("03 00 FF 3F FF 3F 00 00 00")}));

    // Without this the eight records from the typing would satisfy the wait at once.
    fake->clear();
    postEvent(EVT_KVM_CTRL_ALT_DEL_REQUEST);
    ASSERT_TRUE(waitRecords(7, 2));
    EXPECT_EQ(payloadsOf(7), (std::vector<Bytes> {hex("01 05 4C 00 00 00 00 00"), hex("01 00 00 00 00 00 00 00")}));
}

TEST_F(InputToDongleTest, MotionFloodKeepsTheLastPositionAndTheWheelStepsAllArrive)
{
    open();
    panel->activateInput();
    for (int i = 0; i <= 200; ++i) {
        panel->handleMouse(mouse(Kind::Motion, 100 + i, 50 + i));
        pumpPending();
    }
    // Only the last record is compared, as positions in between may be merged. 300 of 1000 gives
    // 9830, or 0x2666, sent as 66 26.
    ASSERT_TRUE(pumpUntil([&] {
        const auto records = payloadsOf(5);
        return !records.empty() && records.back() == hex("03 00 66 26 FF 3F 00 00 00");  // (300, 250)
    }));
    // Two equal notches scroll twice.
    fake->clear();
    panel->handleMouse(mouse(Kind::Wheel, 300, 250, -120));
    panel->handleMouse(mouse(Kind::Wheel, 300, 250, -120));
    ASSERT_TRUE(waitRecords(5, 4));
    // One notch of -120 is -24 steps, E8 as a signed byte. A record with wheel 0 follows each
    // notch and keeps two equal notches apart.
    EXPECT_EQ(payloadsOf(5), (std::vector<Bytes> {
                                 hex("03 00 66 26 FF 3F E8 00 00"), hex("03 00 66 26 FF 3F 00 00 00"),
                                 hex("03 00 66 26 FF 3F E8 00 00"), hex("03 00 66 26 FF 3F 00 00 00"),
                             }));
}

TEST_F(InputToDongleTest, JiggleReachesTheTargetInBothModes)
{
    open({60ms, 60ms});
    panel->activateInput();
    // Gives the absolute jiggle a position and a panel size to work from; with no extent the axis
    // would come out as 0.
    panel->handleMouse(mouse(Kind::Motion, 500, 250));
    pumpPending();
    ASSERT_TRUE(waitRecords(5, 1));
    emulator->setJiggleEnabled(true);
    // Three records are the motion above and at least two jiggles.
    ASSERT_TRUE(waitRecords(5, 3));
    emulator->setJiggleEnabled(false);
    pumpPending();
    auto records = payloadsOf(5);
    for (size_t i = 1; i < records.size(); ++i)
        EXPECT_NE(records[i], records[i - 1]);

    // Relative: +1 and -1 in turn, each sent (a zero move would be dropped).
    auto change = KVMIPEmulatorRequestPayload(kEmuConn, kEmuAddr);
    change.mouseMode = 1;
    postEvent(EVT_KVM_EMULATOR_SET_MOUSE_MODE, change);
    // The mode has to change before the jiggle starts again, or its first moves would still go out
    // as absolute records.
    ASSERT_TRUE(pumpUntil([&] { return emulator->getMouseMode() == 1; }));
    emulator->setJiggleEnabled(true);
    ASSERT_TRUE(waitRecords(6, 2));
    emulator->setJiggleEnabled(false);
    records = payloadsOf(6);
    // Moves are 16-bit, low byte first: +1 is 01 00 and -1 is FF FF. More records may have
    // followed, so just the first two are checked.
    EXPECT_EQ(records[0], hex("03 00 01 00 00 00 00 00 00"));
    EXPECT_EQ(records[1], hex("03 00 FF FF 00 00 00 00 00"));
}

}
