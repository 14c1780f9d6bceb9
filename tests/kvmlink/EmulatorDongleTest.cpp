// The keyboard/mouse emulator over a pty: byte-exact descriptor answers in its three
// modes, the input records, mouse coalescing and the mouse mode.

#include <chrono>

#include "core/Events.h"
#include "kvmip/link/EmulatorDongle.h"
#include "kvmip/link/KVMPayloads.h"
#include "tests/kvmlink/DongleFixture.h"
#include "tests/support/EventSink.h"
#include "tests/support/MemorySettingsApplication.h"

using namespace std::chrono_literals;

namespace {

// Runs an EmulatorDongle against a FakeDongle on the other end of a pty and compares the raw
// frames that come back. Two paths are exercised: the fake sends a descriptor request and ask()
// returns the answer, or a test posts an EVT_KVM_EMULATOR_ event, pumps the wx loop and reads the
// resulting frames with framesOf(). Settings are written before open(), and the emulator is
// destroyed before it is opened again, since the cases check the modes on a freshly created one.
// Mouse cases also depend on real time, because motion is held back for a 40 ms window.
const char* const kDevice = "12 01 00 02 00 00 00 40 09 12 02 00 23 01 01 02 03 01";
const char* const kConfigKeyboard =
    "09 02 22 00 01 01 00 A0 32 09 04 00 00 01 03 01 01 00 09 21 11 01 00 01 22 62 00 07 05 81 03 10 00 0A";
// Beyond the keyboard form, this one has a second endpoint and another report length: 0xD6 is 214,
// the size of kReport1, kReport2A and kReport3 together (98 + 80 + 36). Changing any of those
// three means changing this byte too.
const char* const kConfigAbsolute =
    "09 02 29 00 01 01 00 A0 32 09 04 00 00 02 03 00 00 00 09 21 11 01 00 01 22 D6 00 07 05 01 03 10 00 01 07 05 81 03 10 00 01";
const char* const kReport1 =
    "05 01 09 06 A1 01 85 01 05 07 19 E0 29 E7 15 00 25 01 95 08 75 01 81 02 95 01 75 08 81 01 05 08 19 01 29 05 95 05 75 01 91 "
    "02 95 01 75 03 91 01 05 07 19 00 2A FF 00 15 00 26 FF 00 95 06 75 08 81 00 C0 05 0C 09 01 A1 01 85 02 15 00 26 FF 03 19 00 "
    "2A FF 03 95 01 75 10 81 00 95 01 75 70 81 01 C0";
const char* const kReport2R =
    "05 01 09 02 A1 01 85 03 09 01 A1 00 05 09 19 01 29 05 15 00 25 01 95 05 75 01 81 02 95 01 75 03 81 01 05 01 09 30 09 31 15 "
    "81 25 7F 95 02 75 08 81 06 09 38 15 81 25 7F 95 01 75 08 81 06 05 0C 0A 38 02 15 81 25 7F 95 01 75 08 81 06 C0 C0";
const char* const kReport2A =
    "05 01 09 02 A1 01 85 03 09 01 A1 00 05 09 19 01 29 05 15 00 25 01 95 05 75 01 81 02 95 01 75 03 81 01 05 01 09 30 09 31 15 "
    "00 26 FF 7F 75 10 95 02 81 02 09 38 15 81 25 7F 95 01 75 08 81 06 05 0C 0A 38 02 15 81 25 7F 95 01 75 08 81 06 C0 C0";
const char* const kReport3 =
    "06 00 FF 09 01 A1 01 85 04 09 02 15 00 26 FF 00 75 08 95 10 81 02 09 03 15 00 26 FF 00 75 08 95 10 91 02 C0";

// Builds a string descriptor: a length byte counting itself and the type byte, then 0x03, then two
// bytes per character. Holds only for ASCII text, as the high byte is always zero, and for at most
// 126 characters, beyond which the length no longer fits its byte.
Bytes utf16(const std::string& text)
{
    Bytes out {static_cast<uint8_t>(2 + 2 * text.size()), 0x03};
    for (char c : text) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class EmulatorDongleTest : public WxLoopTest {
protected:
    void TearDown() override
    {
        // The emulator goes first, while the loop fixture and the fake are both still there; its
        // destructor can still send a held mouse move.
        dongle.reset();
        WxLoopTest::TearDown();
    }
    void open(const wxString& serial = "ABCDEF0123456789")
    {
        // Replaces the previous fake, so a test that opens twice must reset the emulator
        // beforehand.
        fake = std::make_unique<FakeDongle>();
        fake->setHeartbeat(300ms, 0x0F);
        dongle = Dongle::create<EmulatorDongle>(settings, boundFor(fake->path(), serial));
        ASSERT_TRUE(fake->waitOpens(1));
    }
    // The answer (id 16) to one descriptor request.
    Bytes ask(uint8_t request)
    {
        // Counted before sending, so that an earlier answer with the same id cannot be taken for
        // this one. The newest id 16 frame is then the reply; a timeout gives empty Bytes.
        const size_t before = fake->count(16);
        fake->send(request, {});
        if (!fake->waitForCount(16, before + 1))
            return {};
        std::vector<FakeDongle::Received> answers;
        for (const auto& f : fake->received())
            if (f.id == 16)
                answers.push_back(f);
        return answers.back().payload;
    }
    KVMIPEmulatorRequestPayload request(uint32_t address = kAddr) { return KVMIPEmulatorRequestPayload(kConn, address); }
    KVMIPEmulatorRequestPayload mouse(int16_t x, int16_t y, uint8_t buttons = 0)
    {
        auto r = request();
        r.x = x;
        r.y = y;
        r.buttons = buttons;
        return r;
    }
    // Copies the frames with this id in arrival order. Order between different ids is lost here,
    // so tests that need it walk received() themselves.
    std::vector<FakeDongle::Received> framesOf(uint8_t id)
    {
        std::vector<FakeDongle::Received> out;
        for (const auto& f : fake->received())
            if (f.id == id)
                out.push_back(f);
        return out;
    }
    // Declared first and therefore destroyed last; it also keeps its values when a test resets the
    // emulator and opens a new one.
    MemorySettingsApplication settings;
    std::unique_ptr<FakeDongle> fake;
    std::unique_ptr<EmulatorDongle> dongle;
};

TEST_F(EmulatorDongleTest, DescriptorAnswersAreByteExactInEachMode)
{
    open();
    // The firmware version reaches the emulator in this frame, and has to precede the device
    // descriptor request that reports it.
    fake->send(1, {1, 2, 3});
    EXPECT_EQ(ask(15), hex(kDevice));  // vendor 0x1209, firmware 1.2.3 -> bcdDevice 0x0123
    EXPECT_EQ(ask(17), hex(kConfigAbsolute));
    EXPECT_EQ(ask(18), concat({hex(kReport1), hex(kReport2A), hex(kReport3)}));
    EXPECT_EQ(ask(18).size(), 214u);
    EXPECT_EQ(ask(19), concat({hex("04 03 09 04"), utf16("Quorvex"), utf16("KVM Peripheral Emulator"), utf16("ABCDEF0123456789")}));

    // Relative mode, stored per emulator.
    settings.set("/KVM/Emulator_MouseMode.server-1.ABCDEF0123456789", "1");
    settings.set("/KVM/VendorId", wxString::Format("%d", 0xABCD));
    dongle.reset();
    open();
    Bytes config = hex(kConfigAbsolute);
    // The relative mouse report is one byte shorter than the absolute one: 98 + 79 + 36 = 213 =
    // 0xD5. Nothing else in the configuration differs.
    config[25] = 0xD5;
    EXPECT_EQ(ask(17), config);
    EXPECT_EQ(ask(18), concat({hex(kReport1), hex(kReport2R), hex(kReport3)}));
    // Byte 8 is the low half of the vendor id, stored low byte first, so 0xABCD shows 0xCD here.
    EXPECT_EQ(ask(15)[8], 0xCD);

    // Keyboard pass-through: a boot keyboard only.
    settings.set("/KVM/KeyboardPassthrough", "1");
    dongle.reset();
    open();
    // The stored relative mode is still set at this point; pass-through takes precedence over it.
    EXPECT_EQ(ask(17), hex(kConfigKeyboard));
    EXPECT_EQ(ask(18), hex(kReport1));
}

TEST_F(EmulatorDongleTest, StringAnswerFitsOneFrameAndTheSerialHasSixteenCharacters)
{
    settings.set("/KVM/Manufacturer", wxString('M', 90));
    open("SHORT");
    const Bytes strings = ask(19);
    ASSERT_FALSE(strings.empty());
    // Adds up to 4 + 168 + 48 + 34 = 254 bytes. The 90 characters are cut to 83, because an 84th
    // would make 256 and a frame's length is a single byte.
    EXPECT_EQ(strings.size(), 4u + (2 + 2 * 83) + 48 + 34);
    EXPECT_EQ(strings[4], 2 + 2 * 83);
    // A short serial is filled up on the right with '0' characters.
    EXPECT_EQ(Bytes(strings.end() - 34, strings.end()), utf16("SHORT00000000000"));
}

TEST_F(EmulatorDongleTest, KeyboardConsumerHandshakeAndReleaseGoOutAtOnce)
{
    open();
    auto keys = request();
    keys.modifiers = 0x05;
    keys.keys[0] = 0x4C;
    postEvent(EVT_KVM_EMULATOR_KEYBOARD_REPORT, keys);
    postEvent(EVT_KVM_EMULATOR_KEYBOARD_REPORT, request());
    auto consumer = request();
    consumer.keys[0] = 0xE9;
    consumer.keys[1] = 0x00;
    postEvent(EVT_KVM_EMULATOR_REQUEST_208, consumer);
    postEvent(EVT_KVM_EMULATOR_REQUEST_206, request());
    postEvent(EVT_KVM_EMULATOR_REQUEST_199, request());
    keys.address = kAddr + 1;  // another dongle
    postEvent(EVT_KVM_EMULATOR_KEYBOARD_REPORT, keys);
    pumpPending();
    // Id 8 answers the last request meant for this emulator, so once it is in, the frames sent
    // before it are in as well.
    ASSERT_TRUE(fake->waitForCount(8, 1));
    const auto keyboard = framesOf(7);
    ASSERT_EQ(keyboard.size(), 2u);
    EXPECT_EQ(keyboard[0].payload, hex("01 05 4C 00 00 00 00 00"));
    EXPECT_EQ(keyboard[1].payload, hex("01 00 00 00 00 00 00 00"));
    ASSERT_EQ(framesOf(27).size(), 1u);
    EXPECT_EQ(framesOf(27)[0].payload, hex("02 00 E9 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
    EXPECT_EQ(framesOf(4).size(), 1u);
    // In posting order.
    std::vector<uint8_t> order;
    for (const auto& f : fake->received())
        if (f.id == 7 || f.id == 27 || f.id == 4 || f.id == 8)
            order.push_back(f.id);
    EXPECT_EQ(order, (std::vector<uint8_t> {7, 7, 27, 4, 8}));
}

TEST_F(EmulatorDongleTest, AbsoluteMotionIsCoalescedOver40ms)
{
    open();
    const auto start = std::chrono::steady_clock::now();
    postEvent(EVT_KVM_EMULATOR_ABSOLUTE_MOUSE_REPORT, mouse(100, 100));
    postEvent(EVT_KVM_EMULATOR_ABSOLUTE_MOUSE_REPORT, mouse(200, 200));
    postEvent(EVT_KVM_EMULATOR_ABSOLUTE_MOUSE_REPORT, mouse(300, 300));
    pumpPending();
    ASSERT_TRUE(fake->waitForCount(5, 1));
    // Longer than a second window, so a wrongly sent extra record would have shown up by now.
    std::this_thread::sleep_for(100ms);
    const auto records = framesOf(5);
    ASSERT_EQ(records.size(), 1u);
    // Only the last position survives: 300 is 0x012C, sent low byte first as 2C 01 for x and again
    // for y.
    EXPECT_EQ(records[0].payload, hex("03 00 2C 01 2C 01 00 00 00"));
    // The clock starts before the first post; 2 ms are allowed for timer rounding.
    EXPECT_GE(records[0].at - start, 38ms);

    // The same position again sends nothing; a button during a pending move sends the move
    // first, then the press, without waiting for the window.
    postEvent(EVT_KVM_EMULATOR_ABSOLUTE_MOUSE_REPORT, mouse(300, 300));
    postEvent(EVT_KVM_EMULATOR_ABSOLUTE_MOUSE_REPORT, mouse(400, 10));
    postEvent(EVT_KVM_EMULATOR_ABSOLUTE_MOUSE_REPORT, mouse(400, 10, 1));
    pumpPending();
    // One record from before plus two new ones; a record for the repeated position would shift the
    // payloads checked below.
    ASSERT_TRUE(fake->waitForCount(5, 3));
    const auto after = framesOf(5);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[1].payload, hex("03 00 90 01 0A 00 00 00 00"));
    EXPECT_EQ(after[2].payload, hex("03 01 90 01 0A 00 00 00 00"));
}

TEST_F(EmulatorDongleTest, RelativeMotionAddsUpWithinRangeAndFlushesBeyond)
{
    settings.set("/KVM/MouseAlwaysRelative", "true");
    open();
    ASSERT_TRUE(dongle->isRelativeMouse());
    // +100 then +50: the sum would leave -127..127, so +100 goes out, then +50, both at once.
    postEvent(EVT_KVM_EMULATOR_RELATIVE_MOUSE_REPORT, mouse(100, 0));
    postEvent(EVT_KVM_EMULATOR_RELATIVE_MOUSE_REPORT, mouse(50, 0));
    pumpPending();
    ASSERT_TRUE(fake->waitForCount(6, 2));
    auto records = framesOf(6);
    EXPECT_EQ(records[0].payload, hex("03 00 64 00 00 00 00 00 00"));
    EXPECT_EQ(records[1].payload, hex("03 00 32 00 00 00 00 00 00"));

    // Small moves add up into one record; a zero move sends nothing; values are the low
    // byte of the request taken as a signed byte.
    fake->clear();
    // Outlasts the 40 ms window, so the moves above have no influence on the timing of the next
    // ones.
    std::this_thread::sleep_for(60ms);
    postEvent(EVT_KVM_EMULATOR_RELATIVE_MOUSE_REPORT, mouse(-10, 5));
    postEvent(EVT_KVM_EMULATOR_RELATIVE_MOUSE_REPORT, mouse(0, 0));
    postEvent(EVT_KVM_EMULATOR_RELATIVE_MOUSE_REPORT, mouse(static_cast<int16_t>(0x1FE), 3));  // -2
    pumpPending();
    ASSERT_TRUE(fake->waitForCount(6, 1));
    std::this_thread::sleep_for(100ms);
    records = framesOf(6);
    ASSERT_EQ(records.size(), 1u);
    // x is -10 + 0 - 2 = -12, sent as the 16-bit value F4 FF, and y is 5 + 0 + 3 = 8. Inputs are
    // read as signed bytes, but the sum goes out sign-extended.
    EXPECT_EQ(records[0].payload, hex("03 00 F4 FF 08 00 00 00 00"));
    // Mode changes are refused while the setting forces relative.
    postEvent(EVT_KVM_EMULATOR_SET_MOUSE_MODE, request());
    pumpPending();
    EXPECT_TRUE(dongle->isRelativeMouse());
}

TEST_F(EmulatorDongleTest, ModeChangeFlushesStoresAnnouncesAndAnswersTheNewMode)
{
    EventSink sink({EVT_KVM_EMULATOR_MOUSE_MODE, EVT_KVM_EMULATOR_MOUSE_MODE_CHANGED});
    open();
    postEvent(EVT_KVM_EMULATOR_REQUEST_200, request());
    postEvent(EVT_KVM_EMULATOR_ABSOLUTE_MOUSE_REPORT, mouse(5, 6));
    auto change = request();
    change.mouseMode = 1;
    postEvent(EVT_KVM_EMULATOR_SET_MOUSE_MODE, change);
    ASSERT_TRUE(pumpUntil([&] { return sink.count(EVT_KVM_EMULATOR_MOUSE_MODE) == 1; }));
    // The event names are easily mixed up: MOUSE_MODE_CHANGED answers REQUEST_200 with the mode at
    // that moment, still 0, while MOUSE_MODE reports the new mode after the change.
    EXPECT_EQ(sink.payload<KVMIPEmulatorMouseModePayload>(EVT_KVM_EMULATOR_MOUSE_MODE_CHANGED).mouseMode, 0u);
    EXPECT_EQ(sink.payload<KVMIPEmulatorMouseModePayload>(EVT_KVM_EMULATOR_MOUSE_MODE).mouseMode, 1u);
    EXPECT_EQ(settings.get("/KVM/Emulator_MouseMode.server-1.ABCDEF0123456789"), "1");
    ASSERT_TRUE(fake->waitForCount(20, 1));
    // The pending move went out first, under the old (absolute) id.
    std::vector<uint8_t> order;
    for (const auto& f : fake->received())
        if (f.id == 5 || f.id == 6 || f.id == 20)
            order.push_back(f.id);
    EXPECT_EQ(order, (std::vector<uint8_t> {5, 20}));
    // The new descriptor length is served by the same emulator, without reopening it.
    EXPECT_EQ(ask(17)[25], 0xD5);
}

TEST_F(EmulatorDongleTest, KeyboardPassthroughIgnoresMouseRequests)
{
    EventSink sink({EVT_KVM_EMULATOR_MOUSE_MODE_CHANGED});
    settings.set("/KVM/KeyboardPassthrough", "1");
    open();
    postEvent(EVT_KVM_EMULATOR_ABSOLUTE_MOUSE_REPORT, mouse(1, 1, 1));
    postEvent(EVT_KVM_EMULATOR_RELATIVE_MOUSE_REPORT, mouse(1, 1, 1));
    postEvent(EVT_KVM_EMULATOR_REQUEST_200, request());
    // Posted last as a marker: when its frame arrives, the mouse requests before it have already
    // been handled.
    postEvent(EVT_KVM_EMULATOR_KEYBOARD_REPORT, request());
    pumpPending();
    ASSERT_TRUE(fake->waitForCount(7, 1));
    // A move held back for the 40 ms window would be sent during this wait, so the zero counts
    // cover delayed records too.
    std::this_thread::sleep_for(60ms);
    pumpPending();
    EXPECT_EQ(fake->count(5) + fake->count(6), 0u);
    EXPECT_EQ(sink.count(EVT_KVM_EMULATOR_MOUSE_MODE_CHANGED), 0u);
}

TEST_F(EmulatorDongleTest, DestroyingWithAPendingMoveSendsItFirst)
{
    open();
    postEvent(EVT_KVM_EMULATOR_ABSOLUTE_MOUSE_REPORT, mouse(7, 7));
    pumpPending();
    // Normally comes before the window has run out, so the destructor itself has to send the move.
    // The fake stays alive to receive it.
    dongle.reset();
    EXPECT_TRUE(fake->waitForCount(5, 1, 2s));
}

}
