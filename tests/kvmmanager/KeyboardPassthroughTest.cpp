// The boot-keyboard stand-in of an emulator without a viewer: its start-up queries, the
// handshake answered once per state change, Ctrl+Alt+Del, and other dongles left alone.

#include <gtest/gtest.h>

#include "core/EventBus.h"
#include "core/Events.h"
#include "kvmip/link/KVMPayloads.h"
#include "kvmip/manager/KeyboardPassthrough.h"
#include "tests/kvmmanager/KvmTestSupport.h"
#include "tests/support/EventSink.h"
#include "tests/support/WxTestEnvironment.h"

namespace {
class KeyboardPassthroughTest : public WxLoopTest {};

TEST_F(KeyboardPassthroughTest, StartsTheEmulatorAnswersItsStateAndSendsCtrlAltDel)
{
    EventSink sink({EVT_KVM_DONGLE_REQUEST_192, EVT_KVM_EMULATOR_REQUEST_200, EVT_KVM_EMULATOR_REQUEST_206,
                    EVT_KVM_EMULATOR_KEYBOARD_REPORT},
                   true);
    KeyboardPassthrough keyboard(bound(4, 77, 1, 10));
    pumpPending();
    ASSERT_EQ(sink.ids(), (std::vector<int> {EVT_KVM_DONGLE_REQUEST_192, EVT_KVM_EMULATOR_REQUEST_200}));
    auto request = sink.payload<KVMIPDongleRequestPayload>(EVT_KVM_DONGLE_REQUEST_192);
    EXPECT_EQ(std::make_tuple(request.connectionId, request.address, request.value, request.text),
              std::make_tuple(uint16_t(4), uint32_t(77), uint32_t(0), wxString()));
    EXPECT_EQ(sink.payload<KVMIPEmulatorRequestPayload>(EVT_KVM_EMULATOR_REQUEST_200).address, 77u);
    EXPECT_EQ(keyboard.state(), 0x20);

    // (state, pair) -> handshake steps posted so far.
    struct Step {
        uint8_t state;
        uint16_t conn;
        uint32_t addr;
        size_t handshakes;
    };
    const Step steps[] = {
        {0x03, 4, 78, 0},  // another dongle of the same server
        {0x03, 5, 77, 0},  // the same address on another server
        {0x03, 4, 77, 1},  // initialised, not yet taking input: one handshake
        {0x03, 4, 77, 1},  // the same state again: nothing
        {0x07, 4, 77, 1},  // taking input: nothing
        {0x01, 4, 77, 1},  // bit 1 clear: nothing
        {0x0B, 4, 77, 2},  // initialised again after a change
    };
    int n = 0;
    for (const Step& s : steps) {
        postEvent(n++ % 2 ? EVT_KVM_DONGLE_STATE_193 : EVT_KVM_DONGLE_STATE_191,
                  KVMIPDongleStatePayload(s.conn, s.addr, s.state));
        pumpPending();
        EXPECT_EQ(sink.count(EVT_KVM_EMULATOR_REQUEST_206), s.handshakes) << int(s.state) << " " << s.addr;
    }
    EXPECT_EQ(sink.payload<KVMIPEmulatorRequestPayload>(EVT_KVM_EMULATOR_REQUEST_206).address, 77u);

    postEvent(EVT_KVM_CTRL_ALT_DEL_REQUEST);
    pumpPending();
    ASSERT_EQ(sink.count(EVT_KVM_EMULATOR_KEYBOARD_REPORT), 2u);
    auto press = sink.payload<KVMIPEmulatorRequestPayload>(EVT_KVM_EMULATOR_KEYBOARD_REPORT, 0);
    auto release = sink.payload<KVMIPEmulatorRequestPayload>(EVT_KVM_EMULATOR_KEYBOARD_REPORT, 1);
    EXPECT_EQ(press.modifiers, 0x05);
    EXPECT_EQ(press.keys, (std::array<uint8_t, 6> {0x4C, 0, 0, 0, 0, 0}));
    EXPECT_EQ(std::make_tuple(press.connectionId, press.address), std::make_tuple(uint16_t(4), uint32_t(77)));
    EXPECT_EQ(release.modifiers, 0);
    EXPECT_EQ(release.keys, (std::array<uint8_t, 6> {}));
    EXPECT_EQ(release.address, 77u);
}

TEST_F(KeyboardPassthroughTest, GoneObjectNoLongerReacts)
{
    EventSink sink({EVT_KVM_EMULATOR_REQUEST_206, EVT_KVM_EMULATOR_KEYBOARD_REPORT}, true);
    { KeyboardPassthrough keyboard(bound(4, 77, 1, 10)); }
    postEvent(EVT_KVM_DONGLE_STATE_191, KVMIPDongleStatePayload(4, 77, 0x03));
    postEvent(EVT_KVM_CTRL_ALT_DEL_REQUEST);
    postEvent(EVT_KVM_PLACEHOLDER_220);
    pumpPending();
    EXPECT_EQ(sink.size(), 0u);
}
}  // namespace
