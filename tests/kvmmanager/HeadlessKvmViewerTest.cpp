// The daemon's windowless viewer: it asks for its ATX dongle, takes the one of its adapter
// when that announces itself, and ends when its card is free again, releasing the card's
// companions through the manager.

#include <gtest/gtest.h>

#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "kvmip/manager/HeadlessKvmViewer.h"
#include "tests/kvmmanager/KvmTestSupport.h"
#include "tests/support/EventSink.h"
#include "tests/support/WxTestEnvironment.h"

namespace {
class HeadlessKvmViewerTest : public WxLoopTest {};

TEST_F(HeadlessKvmViewerTest, HoldsTheCompanionsUntilTheCardIsFree)
{
    FakeKvmEnvironment env;
    env.ports[kvmDeviceKey(1, 11)] = 2;
    EventSink sink({EVT_USE_DEVICE, EVT_STOP_USING_DEVICE, EVT_KVM_ATX_QUERY}, true);
    KVMIP manager(env, &HeadlessKvmViewer::create);
    postEvent(EVT_DEVICE_CHANGED, report(1, 13, 7, 1, 10));  // the adapter's ATX dongle, free
    postEvent(EVT_DEVICE_CHANGED, report(1, 14, 7, 1, 20));  // another hub's
    pumpPending();
    manager.openViewer(bound(1, 11, 3, 10), OsDeviceBoundEventPayload(), bound(1, 12, 1, 10, "EMU0000000000001"));
    pumpPending();
    KvmViewer* viewer = manager.findViewer(1, 11);
    ASSERT_NE(viewer, nullptr);
    EXPECT_EQ(sink.count(EVT_KVM_ATX_QUERY), 1u);
    ASSERT_EQ(sink.count(EVT_USE_DEVICE), 1u);
    EXPECT_EQ(sink.payload<QualifiedAddressPayload>(EVT_USE_DEVICE).address, 13u);
    EXPECT_EQ(viewer->emulatorSerial(), "EMU0000000000001");

    // The dongles announce themselves: another hub's is not taken, the adapter's is.
    postEvent(EVT_KVM_ATX_DONGLE_BOUND, bound(1, 14, 7, 20));
    postEvent(EVT_KVM_ATX_DONGLE_BOUND, bound(2, 13, 7, 10));
    pumpPending();
    EXPECT_EQ(viewer->atxDevice().address, 0u);
    postEvent(EVT_KVM_ATX_DONGLE_BOUND, bound(1, 13, 7, 10));
    pumpPending();
    EXPECT_EQ(viewer->atxDevice().address, 13u);

    // Reports of other devices and the card still in use leave it open.
    postEvent(EVT_DEVICE_CHANGED, report(1, 12, 1, 1, 10));
    postEvent(EVT_DEVICE_CHANGED, report(2, 11, 3, 1, 10));
    postEvent(EVT_DEVICE_CHANGED, report(1, 11, 3, 3, 10));
    pumpPending();
    ASSERT_EQ(manager.viewerCount(), 1u);
    EXPECT_EQ(sink.count(EVT_STOP_USING_DEVICE), 0u);

    // The card is free: emulator, ATX dongle and card are released, the viewer is gone.
    postEvent(EVT_DEVICE_CHANGED, report(1, 11, 3, 1, 10));
    pumpPending();
    EXPECT_EQ(manager.viewerCount(), 0u);
    ASSERT_EQ(sink.count(EVT_STOP_USING_DEVICE), 3u);
    std::vector<uint32_t> released;
    for (size_t i = 0; i < 3; ++i)
        released.push_back(sink.payload<QualifiedAddressPayload>(EVT_STOP_USING_DEVICE, i).address);
    EXPECT_EQ(released, (std::vector<uint32_t> {12, 13, 11}));
}
}  // namespace
