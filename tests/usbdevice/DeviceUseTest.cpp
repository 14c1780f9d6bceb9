/*
 * Drives the device-use logic with events and checks what it does against a fake host. A test
 * first fills the host with connections, devices and a flat map of settings, then posts a use,
 * stop, bind-answer or unbind-answer event. The results are read back from three places: the hooks
 * the host was asked to run, the events that went out, and the settings map, where auto-use rules
 * may have been switched off. Setup has to come before the event, because handlers look at the
 * host's state as it is when the event is handled.
 */
#include "tests/usbdevice/DeviceUseFixture.h"

using clienthooks::HookKind;

namespace {
// Both numbers are also spelled out in strings below, in setting keys such as "/AutoShare/S1.5",
// in the expected hook environment and in log text, so a change here must be made there too.
constexpr uint16_t kConn = 7;
constexpr uint32_t kAddr = 5;
}

TEST_F(DeviceUseTest, UseRunsEveryBeforeBindHookInOrderThenAsksTheServer)
{
    host.addConnection(kConn, "S1");
    host.addDevice(kConn, kAddr, kDevicePresent);
    // Three keys match this device, from the narrowest (vendor, product, address, server serial)
    // to the widest (serial alone). Before a bind all three run, in that order.
    host.config.values["/Events/onClientBeforeBind.0951.1666.5.S1"] = "first";
    host.config.values["/Events/onClientBeforeBind.0951.1666"] = "second";
    host.config.values["/Events/onClientBeforeBind.S1"] = "third";
    // This key matches the device too, but belongs to a later stage. If it ran now, the count of
    // three below would be four.
    host.config.values["/Events/onClientAfterBind.0951.1666"] = "not now";

    post(EVT_USE_DEVICE, QualifiedAddressPayload(kAddr, kConn));
    // A fatal check, because the lines after it index into the list.
    ASSERT_EQ(host.hooks.size(), 3u);
    EXPECT_EQ(host.hooks[0].second, "first");
    EXPECT_EQ(host.hooks[1].second, "second");
    EXPECT_EQ(host.hooks[2].second, "third");
    EXPECT_EQ(host.postedBeforeHook, std::vector<int>({0, 0, 0}));  // all before the request
    // The whole environment is compared, so an additional variable fails the test as well as a
    // missing one. The ids are four hex digits, as in the hook keys, while address and connection
    // are decimal.
    const HookEnvironment expectedEnv = {{"QX_HOOK", "onClientBeforeBind"}, {"QX_VENDOR_ID", "0951"},
                                         {"QX_PRODUCT_ID", "1666"},         {"QX_ADDRESS", "5"},
                                         {"QX_CONNECTION_ID", "7"},          {"QX_SERVER_NAME", "hub"},
                                         {"QX_SERVER_SERIAL", "S1"},         {"QX_PRODUCT", "DataTraveler"}};
    EXPECT_EQ(host.lastEnv, expectedEnv);
    auto perform = posted.payloads<QualifiedAddressPayload>(EVT_PERFORM_USE_DEVICE);
    ASSERT_EQ(perform.size(), 1u);
    EXPECT_EQ(perform[0].address, kAddr);
    EXPECT_EQ(perform[0].connectionId, kConn);
}

// A server asking again and again to use a device runs its hooks once: the requests merge
// with the use in progress until its answer (or, unanswered, for a while).
TEST_F(DeviceUseTest, RepeatedUseRequestsMergeWithTheUseInProgress)
{
    host.addConnection(kConn, "S1");
    host.addDevice(kConn, kAddr, kDevicePresent);
    host.config.values["/Events/onClientBeforeBind.S1"] = "hook";
    // All fifty requests are posted before the loop is pumped, so they are handled with no answer
    // in between.
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(postEvent(EVT_USE_DEVICE, QualifiedAddressPayload(kAddr, kConn)));
    pumpPending();
    EXPECT_EQ(host.hooks.size(), 1u);
    EXPECT_EQ(posted.count(EVT_PERFORM_USE_DEVICE), 1u);

    bindAck(kAddr, kConn, 1);  // answered: a new request is a new use
    post(EVT_USE_DEVICE, QualifiedAddressPayload(kAddr, kConn));
    EXPECT_EQ(host.hooks.size(), 2u);
    post(EVT_USE_DEVICE, QualifiedAddressPayload(kAddr, kConn));
    EXPECT_EQ(host.hooks.size(), 2u);
    // Moving the clock by exactly the window is enough, so a use is held only for less than
    // kUseMergeWindowMs.
    clockMs += DeviceUse::kUseMergeWindowMs;  // never answered: no longer held
    post(EVT_USE_DEVICE, QualifiedAddressPayload(kAddr, kConn));
    EXPECT_EQ(host.hooks.size(), 3u);
    post(EVT_DEVICE_USE_PENDING, QualifiedAddressPayload(kAddr, kConn));  // queued by the server
    post(EVT_USE_DEVICE, QualifiedAddressPayload(kAddr, kConn));
    EXPECT_EQ(host.hooks.size(), 4u);
    // The four uses are the first one, then one each after the answer, after the window and after
    // the pending notice. Each ran the hook once and sent one request.
    EXPECT_EQ(posted.count(EVT_PERFORM_USE_DEVICE), 4u);
}

TEST_F(DeviceUseTest, UseOfAnUnknownDeviceOrWithoutDriverDoesNothing)
{
    host.addConnection(kConn, "S1");
    host.addDevice(kConn, kAddr, kDevicePresent);
    host.config.values["/Events/onClientBeforeBind.S1"] = "hook";
    // Each request has a single flaw: address 6 is unknown, then connection 8 is unknown, then the
    // driver is missing. The hook is configured, so an empty hook list shows that these checks
    // come before hooks run.
    post(EVT_USE_DEVICE, QualifiedAddressPayload(kAddr + 1, kConn));
    post(EVT_USE_DEVICE, QualifiedAddressPayload(kAddr, kConn + 1));
    host.driver = false;
    post(EVT_USE_DEVICE, QualifiedAddressPayload(kAddr, kConn));
    EXPECT_TRUE(host.hooks.empty());
    EXPECT_EQ(posted.count(EVT_PERFORM_USE_DEVICE), 0u);
}

TEST_F(DeviceUseTest, OnlyTheFirstExistingHookRunsForTheOtherKinds)
{
    host.addConnection(kConn, "S1");
    host.addDevice(kConn, kAddr, kDevicePresent | kDeviceInUse, true);
    // Each kind gets two matching keys, and only the narrower vendor and product one may run.
    // Before a bind, both would.
    for (const char* stem : {"onClientAfterBind", "onClientBeforeUnbind", "onClientAfterUnbind"}) {
        host.config.values[wxString::Format("/Events/%s.0951.1666", stem)] = wxString(stem) + " vp";
        host.config.values[wxString::Format("/Events/%s.S1", stem)] = wxString(stem) + " server";
    }
    bindAck(kAddr, kConn, 0);
    post(EVT_STOP_USING_DEVICE, QualifiedAddressPayload(kAddr, kConn));
    UnbindAckEvent unbind;
    unbind.address = kAddr;
    unbind.connectionId = kConn;
    post(EVT_UNBIND_ACK, unbind);
    ASSERT_EQ(host.hooks.size(), 3u);
    EXPECT_EQ(host.hooks[0].second, "onClientAfterBind vp");
    EXPECT_EQ(host.hooks[1].second, "onClientBeforeUnbind vp");
    EXPECT_EQ(host.hooks[2].second, "onClientAfterUnbind vp");
    EXPECT_EQ(host.postedBeforeHook[1], 0);  // before-unbind runs before the stop request
    EXPECT_EQ(posted.count(EVT_PERFORM_STOP_USING_DEVICE), 1u);
}

TEST_F(DeviceUseTest, RefusedBindsOfAutoUsedDevices)
{
    struct Case {
        const char* name;
        int result;
        // The complete settings before and after the answer. The maps are compared whole, so a
        // rule written needlessly fails the case too.
        std::map<wxString, wxString> before;
        std::map<wxString, wxString> after;
        const char* box;  // nullptr: no box
        // Unlike box, nullptr here means the log is not checked, not that it must be empty.
        const char* log;
        bool retried;
    };
    // The ids in these keys are decimal with the product first: 5734 is hex 1666 and 2385 is hex
    // 0951, the reverse of the order and base used in hook keys.
    const wxString dp = "/AutoShare/S1.5734.2385.5", dev = "/AutoShare/S1.5734.2385", port = "/AutoShare/S1.5",
                   srv = "/AutoShare/S1", all = "/AutoShare/All";
    // Refusals write "0" even for rules that did not exist: with only dev at "1", result 4 leaves
    // dp, dev and port all at "0". The server and all rules survive that, but result 6 switches
    // them off as well. In the last case "true" does not count as on; only "1" does.
    Case cases[] = {
        {"error, auto-used: retried, nothing shown", 1, {{dev, "1"}}, {{dev, "1"}}, nullptr,
         "Retrying to use device at address 5 on server hub (10.0.0.7:7575)", true},
        {"error, not auto-used: box", 1, {}, {}, "There was a error using this device.\n", nullptr, false},
        {"not authorised via device rule", 4, {{dev, "1"}}, {{dp, "0"}, {dev, "0"}, {port, "0"}},
         "You are not authorized to access this device.", nullptr, false},
        {"not authorised via all: log only", 4, {{all, "1"}}, {{all, "1"}, {dp, "0"}, {dev, "0"}, {port, "0"}}, nullptr,
         "Note, you are auto-using server '10.0.0.7' but you are not authorized to use attached device 'DataTraveler'",
         false},
        {"password needed, nothing saved: all five off", 6, {{dev, "1"}},
         {{dp, "0"}, {dev, "0"}, {port, "0"}, {srv, "0"}, {all, "0"}}, nullptr, nullptr, false},
        {"result 8, not auto-used: nothing", 8, {{dev, "true"}}, {{dev, "true"}}, nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.connections.clear();
        host.addConnection(kConn, "S1");
        host.addDevice(kConn, kAddr, kDevicePresent);
        host.config.values = c.before;
        posted.items.clear();
        requests.items.clear();
        // Created inside the loop so that a line logged by an earlier case cannot satisfy this
        // one.
        LogCapture log;
        bindAck(kAddr, kConn, c.result);
        EXPECT_EQ(host.config.values, c.after);
        auto boxes = posted.payloads<MessageBoxEvent>(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX);
        if (c.box) {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].message, c.box);
            EXPECT_EQ(boxes[0].style, 516);
        } else {
            EXPECT_TRUE(boxes.empty());
        }
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log));
        }
        EXPECT_EQ(use->scheduler().pendingCount(), c.retried ? 1u : 0u);
        // A retried case leaves one entry pending. Replacing the object makes the next case count
        // from zero, and the new one is started only after the old one is destroyed.
        use->scheduler().stop();
        use = std::make_unique<DeviceUse>(host, *wxTheApp);
        use->start();
    }
}

TEST_F(DeviceUseTest, RetryDelaySettingDecidesWhenTheDeviceIsAskedForAgain)
{
    host.addConnection(kConn, "S1");
    host.addDevice(kConn, kAddr, kDevicePresent);
    host.config.values["/AutoShare/All"] = "1";
    host.config.values["/General/RetryAutoUseDelaySec"] = "-1";
    bindAck(kAddr, kConn, 1);
    // The immediate retry goes through the ordinary use event, which is why a perform request
    // follows it.
    EXPECT_EQ(requests.count(EVT_USE_DEVICE), 1u);  // at once
    EXPECT_EQ(posted.count(EVT_PERFORM_USE_DEVICE), 1u);
    // Text that is not a number, and zero, are scheduled like a real delay; neither fires at once
    // as -1 does.
    for (const char* setting : {"abc", "0", "5"}) {
        host.config.values["/General/RetryAutoUseDelaySec"] = setting;
        bindAck(kAddr, kConn, 1);
    }
    EXPECT_EQ(use->scheduler().pendingCount(), 3u);
    EXPECT_EQ(requests.count(EVT_USE_DEVICE), 1u);
    EXPECT_EQ(posted.count(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX), 0u);
}

TEST_F(DeviceUseTest, FailureForAddressZeroOnlyShowsTheError)
{
    host.addConnection(kConn, "S1");
    // With this rule on, a real device would be retried on result 1 and lose the rule on result 6.
    // Address zero must cause neither.
    host.config.values["/AutoShare/All"] = "1";
    for (int result : {1, 4, 6, 8}) {
        posted.items.clear();
        bindAck(0, kConn, result);
        auto boxes = posted.payloads<MessageBoxEvent>(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].message, "There was a error using this device.\n");
    }
    // The size is checked first because indexing the map on the next line would insert a missing
    // key.
    EXPECT_EQ(host.config.values.size(), 1u);
    EXPECT_EQ(host.config.values["/AutoShare/All"], "1");
}

TEST_F(DeviceUseTest, StoppingTurnsOnlyRulesThatAreOnOff)
{
    host.addConnection(kConn, "S1");
    host.addDevice(kConn, kAddr, kDevicePresent | kDeviceInUse, true);
    // Only the "1" changes. "0" and "yes" stay as they are, and no missing rule is added, unlike
    // after a refused bind.
    host.config.values = {{"/AutoShare/S1.5734.2385", "1"}, {"/AutoShare/S1.5", "0"}, {"/AutoShare/All", "yes"}};
    post(EVT_STOP_USING_DEVICE, QualifiedAddressPayload(kAddr, kConn));
    std::map<wxString, wxString> expected = {
        {"/AutoShare/S1.5734.2385", "0"}, {"/AutoShare/S1.5", "0"}, {"/AutoShare/All", "yes"}};
    EXPECT_EQ(host.config.values, expected);
    EXPECT_EQ(posted.count(EVT_PERFORM_STOP_USING_DEVICE), 1u);
}

TEST_F(DeviceUseTest, StoppingADeviceOfAnotherClientNeedsAdministratorOrDaemonMode)
{
    host.addConnection(kConn, "S1");
    host.addDevice(kConn, kAddr, kDevicePresent | kDeviceInUse, false);
    host.config.values = {{"/AutoShare/S1.5734.2385", "1"}};
    post(EVT_STOP_USING_DEVICE, QualifiedAddressPayload(kAddr, kConn));
    // No device has address 99. Without permission an unknown device is dropped just like another
    // client's.
    post(EVT_STOP_USING_DEVICE, QualifiedAddressPayload(99, kConn));
    EXPECT_EQ(posted.count(EVT_PERFORM_STOP_USING_DEVICE), 0u);

    host.foreignStops = true;
    post(EVT_STOP_USING_DEVICE, QualifiedAddressPayload(kAddr, kConn));
    post(EVT_STOP_USING_DEVICE, QualifiedAddressPayload(99, kConn));  // unknown: passed to the server
    EXPECT_EQ(posted.count(EVT_PERFORM_STOP_USING_DEVICE), 2u);
    EXPECT_EQ(host.config.values["/AutoShare/S1.5734.2385"], "1");  // rules untouched
}

TEST_F(DeviceUseTest, KickOffIsNotedOnlyWhileTheDeviceIsStillOurs)
{
    host.addConnection(kConn, "S1");
    host.addDevice(kConn, kAddr, kDevicePresent | kDeviceInUse, true);
    host.addDevice(kConn, 6, kDevicePresent | kDeviceInUse, false);
    host.config.values["/Events/onClientAfterUnbind.S1"] = "after";
    LogCapture log;
    // The suffix on 6u matters: the elements of a braced list must share one type for the loop to
    // compile.
    for (uint32_t address : {kAddr, 6u}) {
        UnbindAckEvent unbind;
        unbind.address = address;
        unbind.connectionId = kConn;
        // Both answers carry the same result, so only who was using the device decides whether a
        // kick-off is noted.
        unbind.result = 2;
        post(EVT_UNBIND_ACK, unbind);
    }
    ASSERT_EQ(use->kickedOff().size(), 1u);
    EXPECT_EQ(use->kickedOff()[0].address, kAddr);
    EXPECT_TRUE(log.contains("You were just kicked off 'DataTraveler'"));
    EXPECT_EQ(host.hooks.size(), 2u);  // the after-unbind hook runs for both
}

TEST_F(DeviceUseTest, StopUsingAllLocalReleasesOnlyOurPresentDevices)
{
    host.addConnection(kConn, "S1");
    // Devices 1 and 4 are ours, on two connections. Device 2 is used by another client and device
    // 3 by nobody, so neither may be released.
    host.addDevice(kConn, 1, kDevicePresent | kDeviceInUse, true);
    host.addDevice(kConn, 2, kDevicePresent | kDeviceInUse, false);
    host.addDevice(kConn, 3, kDevicePresent, false);
    host.addConnection(9, "S2");
    host.addDevice(9, 4, kDevicePresent | kDeviceInUse, true);
    host.config.values["/Events/onClientBeforeUnbind.S1"] = "hook";
    host.config.values["/AutoShare/All"] = "1";
    ASSERT_TRUE(postEvent(EVT_STOP_USING_ALL_LOCAL));
    pumpPending();
    auto stops = posted.payloads<QualifiedAddressPayload>(EVT_PERFORM_STOP_USING_DEVICE);
    ASSERT_EQ(stops.size(), 2u);
    EXPECT_EQ(stops[0].address, 1u);
    EXPECT_EQ(stops[1].address, 4u);
    EXPECT_EQ(stops[1].connectionId, 9);
    // The hook is configured yet must not run here, whereas stopping a single device does run it.
    // The auto-use rule also stays on.
    EXPECT_TRUE(host.hooks.empty());
    EXPECT_EQ(host.config.values["/AutoShare/All"], "1");
}
