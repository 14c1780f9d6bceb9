/*
 * Follows a device password through the module: held as pending, saved as a digest once a bind
 * succeeds, sent when a bind is refused, and dropped if the refusal comes right after sending. The
 * saved form is one settings value, a comma-separated list in which key and digest alternate.
 * Tests drive this with save requests and bind acknowledgements, and move the fixture's clock by
 * hand to tell a quick refusal from a late one.
 */
#include "tests/usbdevice/DeviceUseFixture.h"
#include "usbdevice/PasswordDigest.h"

namespace {
constexpr uint16_t kConn = 7;
constexpr uint32_t kAddr = 5;
}

using DevicePasswordsTest = DeviceUseTest;

TEST_F(DevicePasswordsTest, RememberedPasswordIsSavedOnlyAfterItsBindSucceeds)
{
    host.addConnection(kConn, "S1");
    host.addDevice(kConn, kAddr, kDevicePresent);
    host.addDevice(kConn, 15, kDevicePresent);
    LogCapture log;
    // The password waits in memory until device 5 is acknowledged with result 0. The success of
    // device 15 in between must not save it.
    post(EVT_SAVE_DEVICE_PASSWORD, AddressConnIdStringPayload(kAddr, kConn, "alice\\secret"));
    EXPECT_EQ(host.config.values.count("/General/PresavedPasswords"), 0u);
    bindAck(15, kConn, 0);  // another device
    EXPECT_EQ(host.config.values.count("/General/PresavedPasswords"), 0u);
    bindAck(kAddr, kConn, 0);
    const wxString digest = passwordDigestForm("alice\\secret");
    EXPECT_EQ(host.config.values["/General/PresavedPasswords"], "S1.5," + digest);
    // A second success must leave the list alone and not append the pair again.
    bindAck(kAddr, kConn, 0);
    EXPECT_EQ(host.config.values["/General/PresavedPasswords"], "S1.5," + digest);
    EXPECT_EQ(use->getPresavedPassword(kAddr, kConn), digest);
    EXPECT_EQ(use->getPresavedPassword(15, kConn), "");
    // Neither the password nor the first 32 characters of its digest may reach the log, since the
    // digest is what gets sent to the server.
    for (const auto& record : log.records()) {
        EXPECT_FALSE(record.message.Contains("secret")) << record.message;
        EXPECT_FALSE(record.message.Contains(digest.Left(32))) << record.message;
    }
}

TEST_F(DevicePasswordsTest, SavedDigestIsSentAndForgottenWhenRefusedAtOnce)
{
    host.addConnection(kConn, "S1");
    host.addDevice(kConn, kAddr, kDevicePresent);
    const wxString digest = passwordDigestForm("pw");
    // Key S1.15 stands before S1.5 to show that keys are compared as a whole and that the
    // neighbour's entry survives the removal below.
    host.config.values["/General/PresavedPasswords"] = "S1.15,other,S1.5," + digest;
    host.config.values["/AutoShare/S1.5734.2385"] = "1";
    LogCapture log;

    bindAck(kAddr, kConn, 6);
    auto sends = posted.payloads<AddressConnIdStringPayload>(EVT_SEND_DEVICE_PASSWORD);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].string, digest);
    EXPECT_EQ(posted.items.back().event->GetInt(), 1);
    EXPECT_EQ(host.config.values["/AutoShare/S1.5734.2385"], "1");  // a saved password keeps the rule
    EXPECT_TRUE(log.contains("Sending presaved password for device 5 on connection 7"));

    // Refused again 5 s later: sent again.
    clockMs += 5000;
    // The last send was 5000 ms ago, so this refusal does not count against the digest. The send
    // it causes starts the time anew.
    bindAck(kAddr, kConn, 7);
    EXPECT_EQ(posted.count(EVT_SEND_DEVICE_PASSWORD), 2u);

    // Refused 500 ms after the send: forgotten, and the user is asked (wrong password).
    clockMs += 500;
    // Now only 500 ms have passed since the second send, so the digest itself is taken as refused.
    bindAck(kAddr, kConn, 7);
    pumpPending();
    EXPECT_EQ(posted.count(EVT_SEND_DEVICE_PASSWORD), 2u);
    auto asks = posted.payloads<RequestDevicePasswordPayload>(EVT_REQUEST_DEVICE_PASSWORD);
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0].wrongPassword, 1);
    EXPECT_EQ(host.config.values["/General/PresavedPasswords"], "S1.15,other");

    for (const auto& record : log.records())
        EXPECT_FALSE(record.message.Contains(digest.Left(32))) << record.message;
}

TEST_F(DevicePasswordsTest, ForgettingKeepsOtherDevicesAndForgetAllEmptiesTheList)
{
    host.addConnection(kConn, "S1");
    host.config.values["/General/PresavedPasswords"] = "S1.1,a,S1.5,b,S1.15,c";
    // An empty text means forget: with a device it removes that one pair, and with address 0 and
    // connection 0 it clears the whole list.
    post(EVT_SAVE_DEVICE_PASSWORD, AddressConnIdStringPayload(kAddr, kConn, ""));
    EXPECT_EQ(host.config.values["/General/PresavedPasswords"], "S1.1,a,S1.15,c");
    // Device 3 has had no successful bind, so its password is only pending; forgetting everything
    // has to clear that as well.
    post(EVT_SAVE_DEVICE_PASSWORD, AddressConnIdStringPayload(3, kConn, "pending"));
    post(EVT_SAVE_DEVICE_PASSWORD, AddressConnIdStringPayload(0, 0, ""));
    EXPECT_EQ(host.config.values["/General/PresavedPasswords"], "");
    EXPECT_TRUE(use->pendingPasswords().empty());
}

TEST_F(DevicePasswordsTest, AHostileSerialCannotReadAnotherServersEntry)
{
    // Unescaped, the serial "S1.5,x,S2" would make the key "S1.5,x,S2.5" and split the list.
    host.addConnection(kConn, "S1.5,x,S2");
    host.addDevice(kConn, kAddr, kDevicePresent);
    // Read as pairs, this list holds S1.5 with x and S2.5 with stolen. The raw key of this
    // server's device 5 would be "S1.5,x,S2.5", which a plain text search would find here.
    host.config.values["/General/PresavedPasswords"] = "S1.5,x,S2.5,stolen";
    EXPECT_EQ(use->getPresavedPassword(kAddr, kConn), "");
    post(EVT_SAVE_DEVICE_PASSWORD, AddressConnIdStringPayload(kAddr, kConn, "pw"));
    bindAck(kAddr, kConn, 0);
    // Parsed again after the save, to show that the new entry did not shift the pairs before it.
    PresavedPasswordList list(host.config.values["/General/PresavedPasswords"]);
    EXPECT_EQ(list.find("S1.5"), "x");  // the existing pairs are unchanged
    EXPECT_EQ(use->getPresavedPassword(kAddr, kConn), passwordDigestForm("pw"));
}
