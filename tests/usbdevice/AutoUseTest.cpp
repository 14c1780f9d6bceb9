/*
 * Checks when device events lead to a request to use a device, and how toggles rewrite the stored
 * rules. Each test sets up connections, devices and rule values on the fixture's host, posts
 * events, and then looks at the recorded requests, the rule values and the waiting lists. A rule
 * key names a server serial, optionally followed by product id, vendor id and address, or just the
 * address; one key covers everything. Request counts add up within a test until the recorded items
 * are cleared.
 */
#include "tests/usbdevice/DeviceUseFixture.h"

namespace {
constexpr uint16_t kConn = 7;
constexpr uint32_t kAddr = 5;

DeviceEvent record(uint32_t address, uint8_t state)
{
    DeviceEvent d;
    // Rule keys hold the ids in decimal with the product first: 0x1666 is 5734 and 0x0951 is 2385,
    // which gives S1.5734.2385.
    d.idVendor = 0x0951;
    d.idProduct = 0x1666;
    d.address = address;
    d.connectionId = kConn;
    d.state = state;
    d.serverSerial = "S1";
    d.connectionUUID.fill(1);
    return d;
}
}

using AutoUseTest = DeviceUseTest;

TEST_F(AutoUseTest, AFreeDeviceCoveredByARuleIsUsed)
{
    host.addConnection(kConn, "S1");
    for (const char* key : {"/AutoShare/S1.5734.2385.5", "/AutoShare/S1.5734.2385", "/AutoShare/S1.5", "/AutoShare/S1",
                            "/AutoShare/All"}) {
        SCOPED_TRACE(key);
        // Replaces the whole rule set, so each key has to be enough by itself, from the narrowest
        // to the widest.
        host.config.values = {{key, "1"}};
        requests.items.clear();
        post(EVT_DEVICE_CHANGED, record(kAddr, kDevicePresent));
        EXPECT_EQ(requests.count(EVT_USE_DEVICE), 1u);
    }
    // Off, in use, gone, or on another server: no request.
    host.config.values = {{"/AutoShare/S1.5734.2385", "true"}, {"/AutoShare/S2", "1"}};
    // Cleared once for the four posts below, so the final zero covers them together. The value
    // "true" does not count as on, and the S2 rule does not reach a device on S1.
    requests.items.clear();
    post(EVT_DEVICE_CHANGED, record(kAddr, kDevicePresent));
    host.config.values = {{"/AutoShare/All", "1"}};
    post(EVT_DEVICE_CHANGED, record(kAddr, kDevicePresent | kDeviceInUse));
    post(EVT_DEVICE_CHANGED, record(kAddr, 0));
    DeviceEvent elsewhere = record(kAddr, kDevicePresent);
    // No connection 99 was added to the host, so even the rule for all gives no request.
    elsewhere.connectionId = 99;
    post(EVT_DEVICE_CHANGED, elsewhere);
    EXPECT_EQ(requests.count(EVT_USE_DEVICE), 0u);
}

TEST_F(AutoUseTest, DelaysKickedOffAndQueuedDevices)
{
    host.addConnection(kConn, "S1");
    host.addDevice(kConn, kAddr, kDevicePresent | kDeviceInUse, true);
    host.config.values = {{"/AutoShare/All", "1"}};
    UnbindAckEvent kicked;
    kicked.address = kAddr;
    kicked.connectionId = kConn;
    // This result puts the device on the kicked-off list; the next event that shows it free takes
    // it off and leaves one scheduled use instead of a request.
    kicked.result = 2;
    post(EVT_UNBIND_ACK, kicked);
    ASSERT_EQ(use->kickedOff().size(), 1u);

    // Kicked off with no delay setting: waits (3 s) instead of asking at once.
    post(EVT_DEVICE_CHANGED, record(kAddr, kDevicePresent));
    EXPECT_EQ(requests.count(EVT_USE_DEVICE), 0u);
    EXPECT_EQ(use->scheduler().pendingCount(), 1u);
    EXPECT_TRUE(use->kickedOff().empty());

    // A queued bind without a rule is asked for again at once when the device shows free.
    host.config.values.clear();
    post(EVT_DEVICE_USE_PENDING, QualifiedAddressPayload(kAddr, kConn));
    // The same address queued twice gives two entries, and each device event uses up one: the
    // first event takes the list from 2 to 1 with a request, the second from 1 to 0 without.
    post(EVT_DEVICE_USE_PENDING, QualifiedAddressPayload(kAddr, kConn));
    EXPECT_EQ(use->pendingUses().size(), 2u);
    post(EVT_DEVICE_CHANGED, record(kAddr, kDevicePresent));
    EXPECT_EQ(requests.count(EVT_USE_DEVICE), 1u);
    EXPECT_EQ(use->pendingUses().size(), 1u);
    // ... and leaves the list without a request when it shows in use.
    post(EVT_DEVICE_CHANGED, record(kAddr, kDevicePresent | kDeviceInUse));
    EXPECT_TRUE(use->pendingUses().empty());
    EXPECT_EQ(requests.count(EVT_USE_DEVICE), 1u);

    // A closing connection drops its entries.
    post(EVT_DEVICE_USE_PENDING, QualifiedAddressPayload(kAddr, kConn));
    ConnectionEvent closed;
    closed.connectionId = kConn;
    closed.state = kConnectionClosed;
    post(EVT_CONNECTION_CHANGED, closed);
    EXPECT_TRUE(use->pendingUses().empty());
}

TEST_F(AutoUseTest, DeviceLevelTogglesKeepOneRuleOn)
{
    host.addConnection(kConn, "S1");
    // Both wider rules start on. Turning on the narrowest one must write "0" to them, and
    // comparing the whole map also shows that no other key was added.
    host.config.values = {{"/AutoShare/S1.5734.2385", "1"}, {"/AutoShare/S1.5", "1"}};
    ToggleAutoUsePayload toggle;
    toggle.serverSerial = "S1";
    toggle.serverName = "hub";
    toggle.idVendor = 0x0951;
    toggle.idProduct = 0x1666;
    toggle.address = kAddr;
    toggle.connectionId = kConn;
    toggle.state = kDevicePresent;
    post(EVT_TOGGLE_AUTO_USE_DEVICE_PORT, toggle);
    std::map<wxString, wxString> on = {
        {"/AutoShare/S1.5734.2385.5", "1"}, {"/AutoShare/S1.5734.2385", "0"}, {"/AutoShare/S1.5", "0"}};
    EXPECT_EQ(host.config.values, on);
    EXPECT_EQ(requests.count(EVT_USE_DEVICE), 1u);
    // The second toggle switches the rule off, and the count stays at 1 because switching off asks
    // for nothing.
    post(EVT_TOGGLE_AUTO_USE_DEVICE_PORT, toggle);
    EXPECT_EQ(host.config.values["/AutoShare/S1.5734.2385.5"], "0");
    EXPECT_EQ(requests.count(EVT_USE_DEVICE), 1u);

    // By address: the toggle is built from the table's record.
    host.addDevice(kConn, kAddr, kDevicePresent | kDeviceInUse, false);
    post(EVT_AUTO_USE_PORT_BY_ADDRESS, QualifiedAddressPayload(kAddr, kConn));
    // This event flips the address rule, which the first toggle had left at "0", not the rule that
    // also names the product and vendor.
    EXPECT_EQ(host.config.values["/AutoShare/S1.5"], "1");
    EXPECT_EQ(requests.count(EVT_USE_DEVICE), 1u);  // in use elsewhere: not requested
}

TEST_F(AutoUseTest, AllAndServerTogglesUseEveryFreeDevice)
{
    host.addConnection(kConn, "S1");
    host.addDevice(kConn, 1, kDevicePresent);
    host.addDevice(kConn, 2, kDevicePresent | kDeviceInUse);
    host.addConnection(9, "S2", "other");
    host.addDevice(9, 3, kDevicePresent);
    ASSERT_TRUE(postEvent(EVT_TOGGLE_AUTO_USE_ALL));
    pumpPending();
    EXPECT_EQ(host.config.values["/AutoShare/All"], "1");
    // Devices 1 and 3 are free on two different servers and device 2 is in use, hence two
    // requests.
    EXPECT_EQ(requests.count(EVT_USE_DEVICE), 2u);

    requests.items.clear();
    ASSERT_TRUE(postStringEvent(EVT_AUTO_USE_HUB_BY_NAME, "other"));
    pumpPending();
    // The event carries the server's name, but the rule is stored under its serial: "other"
    // becomes S2. Only device 3 is asked for, because device 1 sits on S1.
    EXPECT_EQ(host.config.values["/AutoShare/S2"], "1");
    auto uses = requests.payloads<QualifiedAddressPayload>(EVT_USE_DEVICE);
    ASSERT_EQ(uses.size(), 1u);
    EXPECT_EQ(uses[0].address, 3u);

    ASSERT_TRUE(postStringEvent(EVT_AUTO_USE_HUB_BY_NAME, "nobody"));
    pumpPending();
    // An unknown name must not leave a rule with an empty serial. count() is used because
    // operator[] would insert the key being looked for.
    EXPECT_EQ(host.config.values.count("/AutoShare/"), 0u);
}
