/*
 * Sends custom event texts through a running DeviceUse module and checks where each one ends up: a
 * port event, a message for the server, or a hook entry in the settings map. The post helper pumps
 * the loop before it returns, so the effects can be read straight after each call.
 */
#include "tests/usbdevice/DeviceUseFixture.h"

namespace {
constexpr uint16_t kConn = 7;
constexpr uint32_t kAddr = 5;
}

using CustomDeviceEventsTest = DeviceUseTest;

TEST_F(CustomDeviceEventsTest, TextsReachPortsHooksOrTheServer)
{
    host.addConnection(kConn, "S1");
    host.addDevice(kConn, kAddr, kDevicePresent);
    post(EVT_CUSTOM_EVENT, AddressConnIdStringPayload(kAddr, kConn, "port=on"));
    post(EVT_CUSTOM_EVENT, AddressConnIdStringPayload(kAddr, kConn, "Port=on"));
    post(EVT_CUSTOM_EVENT, AddressConnIdStringPayload(kAddr, kConn, "claim_port"));
    post(EVT_CUSTOM_EVENT, AddressConnIdStringPayload(kAddr, kConn, "onclientafterbind.$VENDOR_ID$.$PRODUCT_ID$=logger up"));
    // Address 6 is not in the table, so this text posts nothing and the single power event below
    // is the one from "port=on".
    post(EVT_CUSTOM_EVENT, AddressConnIdStringPayload(kAddr + 1, kConn, "port=off"));  // unknown device

    auto power = posted.payloads<PortPowerControlPayload>(EVT_PORT_POWER_CONTROL);
    ASSERT_EQ(power.size(), 1u);
    EXPECT_EQ(power[0].on, 1);
    auto sent = posted.payloads<AddressConnIdStringPayload>(EVT_SEND_CUSTOM_EVENT);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].string, "Port=on");
    EXPECT_EQ(posted.count(EVT_CLAIM_PORT), 1u);
    // The fixture's devices have vendor 0x0951 and product 0x1666, which fill the two
    // placeholders.
    EXPECT_EQ(host.config.values["/Events/onclientafterbind.0951.1666"], "logger up");

    post(EVT_CUSTOM_EVENT, AddressConnIdStringPayload(kAddr, kConn, "onclientafterbind.$VENDOR_ID$.$PRODUCT_ID$=REMOVE"));
    EXPECT_EQ(host.config.values.count("/Events/onclientafterbind.0951.1666"), 0u);
}

TEST_F(CustomDeviceEventsTest, ADefinitionNeverWritesOutsideEvents)
{
    // The semicolon in this serial is what gets the third text dropped, since that text inserts
    // the serial. The first two are refused for the key they name.
    host.addConnection(kConn, "a;b");
    host.addDevice(kConn, kAddr, kDevicePresent);
    LogCapture log;
    post(EVT_EDIT_CLIENT_EVENT_HOOK, AddressConnIdStringPayload(kAddr, kConn, "General/AdminMode=1"));
    post(EVT_EDIT_CLIENT_EVENT_HOOK, AddressConnIdStringPayload(kAddr, kConn, "onClientAfterBind/../../General/X=1"));
    post(EVT_CUSTOM_EVENT, AddressConnIdStringPayload(kAddr, kConn, "onClientAfterBind.$SERVER_SERIAL$=echo hi"));
    EXPECT_TRUE(host.config.values.empty());
    EXPECT_TRUE(log.contains("dropped"));
}
