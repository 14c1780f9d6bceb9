// The composed replies over a connection-table fixture, byte for byte.

#include <gtest/gtest.h>

#include "ipc/HelpText.h"
#include "ipc/ReplyTexts.h"
#include "tests/ipc/IpcFixtures.h"

namespace {
// The first connection holds one device for each kind of user: nobody, this client, another
// client, and another client whose details are hidden, plus a hub. The second has no hostname and
// a device used from an IPv6 address. The expected texts below depend on these exact records and
// their order.
class ReplyTexts : public ::testing::Test {
protected:
    void SetUp() override
    {
        ConnectionState garnet = makeConnection(1, "GARNET");
        DeviceEvent hub = makeDevice(1, 1, "Hub");
        // Class 9 is the USB hub class. The expected list has no line for this device, so hubs are
        // left out of it.
        hub.firstInterfaceClass = 9;
        DeviceEvent free = makeDevice(1, 114, "Flash Disk");
        free.deviceSerial = "S123";
        DeviceEvent mine = makeDevice(1, 115, "Serial");
        // A nickname that tries to pass for another entry. The list must turn its line break into
        // a space, so the text stays inside the line for 115 and the real address and user still
        // follow it.
        mine.nickname = "Console\nFAKE (GARNET.1) (In-use by you)";
        mine.clientId = "me";
        mine.connectionUUID = mine.boundConnectionUUID = {{1, 2, 3}};
        DeviceEvent theirs = makeDevice(1, 116, "Camera");
        theirs.clientId = "bob";
        theirs.connectionUUID = {{1}};
        // Differs from the device's connection UUID above, so the device counts as held by
        // somebody else.
        theirs.boundConnectionUUID = {{2}};
        theirs.boundConnectionIp = {{192, 0, 2, 7}};
        theirs.boundClientHostname = "bobs-pc";
        // Keeps the user name and address of the copied record, so only the hide flag can account
        // for the "someone" in the texts.
        DeviceEvent hidden = theirs;
        hidden.address = 117;
        hidden.hideClientInfo = true;
        garnet.devices = {hub, free, mine, theirs, hidden};
        // Two names for one address: the list joins them with a comma and puts them before the
        // device name.
        garnet.addOsDeviceName(115, "ttyACM0");
        garnet.addOsDeviceName(115, "ttyACM1");

        // Without a hostname the list header falls back to the host, and device addresses are
        // written as one number: 2 << 32 | 2 is 8589934594.
        ConnectionState nameless = makeConnection(2, "", "Nameless", "S-NAMELESS");
        DeviceEvent v6 = makeDevice(2, 2, "Mouse");
        v6.clientId = "eve";
        v6.connectionUUID = {{3}};
        v6.boundConnectionIp6 = {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
        nameless.devices = {v6};
        host.table = {garnet, nameless};
    }
    wxString list()
    {
        ListInput in;
        in.connections = &host.table;
        // One key for each connection, in the order of the table; a test that adds a connection
        // needs a key at the same position.
        in.serverKeys = {"S-GARNET", "S-NAMELESS"};
        in.switches.runningAsService = true;
        return buildListText(in, host.settings);
    }
    FakeHost host;
};
}

TEST_F(ReplyTexts, ListShowsDevicesMarksAndUsers)
{
    // A rule for the whole server puts a star at the end of its header line and also marks its
    // device.
    host.settings.values["/AutoShare/S-NAMELESS"] = "1";
    host.settings.values["/AutoShare/S-GARNET.5734.2385"] = "1";  // vendor-and-product rule alone
    // A "0" for the address does not cancel the wider rule. Device 115 shares its product and
    // vendor ids with the others and keeps its star.
    host.settings.values["/AutoShare/S-GARNET.115"] = "0";
    EXPECT_EQ(list(),
              "Quorvex Client IPC, below are the available devices:\n"
              "(Value in brackets = address, * = Auto-Use)\n\n"
              "Garnet Hub (GARNET:7575) \n"
              "  *--> Flash Disk (GARNET.114) \n"
              "  *--> (ttyACM0,ttyACM1) Console FAKE (GARNET.1) (In-use by you) (GARNET.115) (In-use by you)\n"
              "  *--> Camera (GARNET.116) (In-use by:bob at 192.0.2.7)\n"
              "  *--> Camera (GARNET.117) (In-use by someone)\n"
              "Nameless (127.0.0.1:7575) *\n"
              "  *--> Mouse (8589934594) (In-use by:eve at 2001:db8::1)\n"
              "\nAuto-Find currently on\nAuto-Use All currently off\nReverse Lookup currently off\n"
              "Reverse SSL Lookup currently off\nQuorvex Client is running as a service");
    // With the other rules gone, a rule for address 116 marks that device alone and 114 loses its
    // star.
    host.settings.values.clear();
    host.settings.values["/AutoShare/S-GARNET.116"] = "1";
    EXPECT_NE(list().Find("  *--> Camera (GARNET.116)"), wxNOT_FOUND);
    EXPECT_NE(list().Find("   --> Flash Disk (GARNET.114)"), wxNOT_FOUND);
}

TEST_F(ReplyTexts, DeviceInfoForEachKindOfUser)
{
    EXPECT_EQ(buildDeviceInfoText(host.table, 1, 114),
              "ADDRESS: GARNET.114\nVENDOR: Kingston\nVENDOR ID: 0x0951\nPRODUCT: Flash Disk\nPRODUCT ID: 0x1666\n"
              "SERIAL: S123\nIN USE BY: NO ONE\n");
    EXPECT_TRUE(buildDeviceInfoText(host.table, 1, 115).EndsWith("IN USE BY: YOU\n"));
    EXPECT_TRUE(buildDeviceInfoText(host.table, 1, 116).EndsWith("IN USE BY: bob AT 192.0.2.7 (bobs-pc)\n"));
    // This ending has no line break after it, unlike the other three forms.
    EXPECT_TRUE(buildDeviceInfoText(host.table, 1, 117).EndsWith("\nIN USE BY: SOMEONE"));
    EXPECT_TRUE(buildDeviceInfoText(host.table, 2, 2).StartsWith("ADDRESS: 8589934594\n"));
    // An unknown address and an unknown connection both give an empty text rather than an error.
    EXPECT_EQ(buildDeviceInfoText(host.table, 1, 999), "");
    EXPECT_EQ(buildDeviceInfoText(host.table, 9, 114), "");
}

TEST_F(ReplyTexts, ServerInfo)
{
    ConnectionEvent c = host.table[0].connectionEvent;
    c.serverMajor = 5;
    c.serverMinor = 2;
    c.serverRevision = 11;
    c.connectedTime = 1000;
    c.interfaceName = "eth0";
    // The connection time is the given clock less the start, 1042 - 1000 = 42 seconds. The
    // connection is not secure yet, so the certificate text passed in does not appear in the
    // address line.
    EXPECT_EQ(buildServerInfoText(c, "CN=garnet", "127.0.0.1", 1042),
              "NAME: Garnet Hub\nVERSION: 5.2.11\nSTATE: Logged in\nADDRESS: 127.0.0.1 (127.0.0.1)\nPORT: 7575\n"
              "CONNECTED FOR: 42 sec\nCONNECTION ID: 1\nINTERFACE: eth0\nSERIAL NUMBER: S-GARNET\n"
              "SKYLOOM: not available\n");
    struct StateCase {
        int32_t state;
        bool error;
        const char* text;
    };
    // States 1 and 3 have their own words, while 4 and -2 both read as connecting. The error mark
    // is added independently of the state, so even a logged-in connection can show it.
    for (const StateCase& s : {StateCase{1, false, "STATE: Connected\n"}, StateCase{4, true, "STATE: Connecting (error)\n"},
                               StateCase{-2, false, "STATE: Connecting\n"}, StateCase{3, true, "STATE: Logged in (error)\n"}}) {
        c.state = s.state;
        c.error = s.error;
        EXPECT_NE(buildServerInfoText(c, "", "", 0).Find(s.text), wxNOT_FOUND) << s.text;
    }
    c.secure = true;
    // A start time of zero leaves the duration blank instead of counting from zero to 5.
    c.connectedTime = 0;
    c.skyloomAvailable = true;
    wxString text = buildServerInfoText(c, "CN=garnet", "::1", 5);
    EXPECT_NE(text.Find("ADDRESS: 127.0.0.1 (CN=garnet) (::1)\n"), wxNOT_FOUND);
    EXPECT_NE(text.Find("CONNECTED FOR: \n"), wxNOT_FOUND);
    // The record still holds S-GARNET, yet the line must come out blank here.
    EXPECT_NE(text.Find("SERIAL NUMBER: \n"), wxNOT_FOUND);
    EXPECT_TRUE(text.EndsWith("SKYLOOM: not enabled\n"));
    c.skyloomEnabled = true;
    c.skyloomId = {{0, 1}};
    // The part after the dash is this value in base58. Each of the three leading zero bytes
    // becomes a "1", and 58 is one times 58 plus zero, written "21", so together they read
    // "11121".
    c.skyloomPin = {{0, 0, 0, 58}};
    EXPECT_TRUE(buildServerInfoText(c, "", "", 0).EndsWith("SKYLOOM: 12d7dWtQMvj9WttA3mMnX-11121"));
}

TEST(HelpText, SwitchWordsAndEnds)
{
    // The help offers the opposite of the current setting. The defaults therefore read as auto-use
    // all off and auto-find on, and the switches set further down turn each of those words round.
    HelpSwitches sw;
    wxString text = buildHelpText(sw, "./qxui");
    EXPECT_TRUE(text.StartsWith("\nQuorvex Client (v6.0.2) API commands (<> = required, [] = optional, | = OR):\n\n"
                                "List devices:\n    \"LIST\"\n"));
    EXPECT_TRUE(text.EndsWith("Help:\n    \"HELP\"\n\nE.g: To get a list of devices, ./qxui -t \"LIST\""
                              "\nE.g: Use a device, ./qxui -t \"USE,GARNET.114\""));
    EXPECT_NE(text.Find("Turn auto-use all devices on:\n"), wxNOT_FOUND);
    EXPECT_NE(text.Find("Turn auto-find off:\n"), wxNOT_FOUND);
    sw = {true, false, true, true};
    text = buildHelpText(sw, "q");
    for (const char* s : {"Turn auto-use all devices off:\n", "Turn auto-find on:\n", "Turn reverse lookup off:\n",
                          "Turn reverse SSL lookup off:\n"})
        EXPECT_NE(text.Find(s), wxNOT_FOUND) << s;
}

TEST(ReplyBytes, AsciiCopiedOtherTextEncodedAndANulEndsIt)
{
    EXPECT_EQ(replyBytes("<state/>\n"), "<state/>\n");
    // Text outside ASCII goes out as UTF-8: two bytes for the accented letter and three for the
    // euro sign.
    EXPECT_EQ(replyBytes(wxString::FromUTF8("caf\xc3\xa9 \xe2\x82\xac")), "caf\xc3\xa9 \xe2\x82\xac");
    wxString withNul("ab");
    // Appended as a character because a string literal would end at the NUL. The text is five
    // characters long, but the reply stops after the first two.
    withNul += wxUniChar(0);
    withNul += "cd";
    EXPECT_EQ(replyBytes(withNul), "ab");
    EXPECT_EQ(replyBytes(wxString()), "");
}
