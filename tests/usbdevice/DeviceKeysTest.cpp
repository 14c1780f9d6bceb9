/*
 * Checks how settings keys are built from values that a server supplies, and how the settings
 * behind them are read. qualifyServerName picks and escapes the server part, and autoUseRuleKeys
 * and hookKeys then append device numbers to it. Escaping therefore has to happen before a key is
 * put together, because the slashes that belong to the key must stay. The hostile-text test writes
 * such keys into a real wxFileConfig and counts groups and entries to show where they landed.
 */
#include <memory>

#include <gtest/gtest.h>
#include <wx/fileconf.h>
#include <wx/sstream.h>

#include "usbdevice/ClientEventHooks.h"
#include "usbdevice/DeviceKeys.h"

using namespace devicekeys;

TEST(DeviceKeysTest, RuleKeysPutProductBeforeVendorInUnsignedDecimal)
{
    // The layout is server part, product, vendor, address. For 0x0951 and 0x1666 that gives 5734
    // (the product) before 2385 (the vendor). The largest address must come out as 4294967295, not
    // as a negative number.
    struct Case {
        const char* serverPart;
        uint16_t vendor, product;
        uint32_t address;
        const char* devicePort;
        const char* device;
        const char* port;
        const char* server;
    } cases[] = {
        {"S1", 0x0951, 0x1666, 5, "/AutoShare/S1.5734.2385.5", "/AutoShare/S1.5734.2385", "/AutoShare/S1.5",
         "/AutoShare/S1"},
        {"S1", 0x8086, 0xFFFF, 4294967295u, "/AutoShare/S1.65535.32902.4294967295", "/AutoShare/S1.65535.32902",
         "/AutoShare/S1.4294967295", "/AutoShare/S1"},
        {"hub|eth0", 0, 0, 0, "/AutoShare/hub|eth0.0.0.0", "/AutoShare/hub|eth0.0.0", "/AutoShare/hub|eth0.0",
         "/AutoShare/hub|eth0"},
    };
    for (const Case& c : cases) {
        RuleKeys keys = autoUseRuleKeys(c.serverPart, c.vendor, c.product, c.address);
        EXPECT_EQ(keys.devicePort, c.devicePort);
        EXPECT_EQ(keys.device, c.device);
        EXPECT_EQ(keys.port, c.port);
        EXPECT_EQ(keys.server, c.server);
        EXPECT_EQ(keys.all, "/AutoShare/All");
    }
}

TEST(DeviceKeysTest, ServerPartFollowsTheQualifySwitches)
{
    // byName puts the server name in place of the serial. byInterface appends a bar and the
    // interface, but only if the interface is not empty, so no key ends in a lone bar.
    struct Case {
        bool byName, byInterface;
        const char* iface;
        const char* expected;
    } cases[] = {
        {false, false, "eth0", "S1"},
        {true, false, "eth0", "hub"},
        {true, true, "eth0", "hub|eth0"},
        {true, true, "", "hub"},
        {false, true, "eth0", "S1|eth0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qualifyServerName("hub", "S1", c.iface, c.byName, c.byInterface), c.expected);
}

TEST(DeviceKeysTest, OrdinaryServerTextsAreNotChanged)
{
    for (const char* text : {"S1", "QX-2304-00017", "hub.local", "Lab server 3", "usb_hub-2.x", "Büro"})
        EXPECT_EQ(escapeKeyPart(wxString::FromUTF8(text)), wxString::FromUTF8(text)) << text;
}

// A hostile server must not be able to name a key outside its area, in the file as it is
// really written and read back.
TEST(DeviceKeysTest, HostileServerTextsStayInsideTheirGroup)
{
    const char* hostile[] = {"x/../../General/Foo", "..", ".", "../General", "a/b", "S1,evil,key", "a=b",
                             "[General]", "x\\..\\y", " pad ", "a\nb", "a|b", "%2F"};
    for (const char* serial : hostile) {
        wxString part = qualifyServerName("", serial, "", false, false);
        EXPECT_FALSE(part.Contains("/")) << serial;
        EXPECT_FALSE(part.Contains("..")) << serial;
        EXPECT_FALSE(part.Contains(",")) << serial;
        EXPECT_FALSE(part.StartsWith(".")) << serial;
        EXPECT_FALSE(part.empty()) << serial;

        // A new empty configuration for each serial keeps the counts below from adding up across
        // rounds.
        wxStringInputStream empty("");
        wxFileConfig config(empty);
        RuleKeys keys = autoUseRuleKeys(part, 0x0951, 0x1666, 5);
        for (const wxString& key : {keys.devicePort, keys.device, keys.port, keys.server})
            ASSERT_TRUE(config.Write(key, "1"));
        for (const wxString& key : clienthooks::hookKeys(clienthooks::HookKind::BeforeBind, 1, 2, 3, part))
            ASSERT_TRUE(config.Write(key, "true"));

        // Only the two groups exist, and nothing was written at the top level.
        config.SetPath("/");
        EXPECT_EQ(config.GetNumberOfEntries(false), 0u) << serial;
        EXPECT_EQ(config.GetNumberOfGroups(false), 2u) << serial;
        EXPECT_TRUE(config.HasGroup("AutoShare")) << serial;
        EXPECT_TRUE(config.HasGroup("Events")) << serial;
        config.SetPath("/AutoShare");
        EXPECT_EQ(config.GetNumberOfGroups(false), 0u) << serial;
        // Four rule keys were written, so four entries also prove that none of them fell together;
        // the same goes for the three hook keys below.
        EXPECT_EQ(config.GetNumberOfEntries(false), 4u) << serial;
        config.SetPath("/Events");
        EXPECT_EQ(config.GetNumberOfGroups(false), 0u) << serial;
        EXPECT_EQ(config.GetNumberOfEntries(false), 3u) << serial;
        // Distinct texts give distinct keys (the escape is reversible).
        EXPECT_NE(qualifyServerName("", serial, "", false, false), qualifyServerName("", wxString(serial) + "x", "", false, false));
    }
    // The percent sign has to be escaped as well. If a slash became %2F while a typed "%2F" stayed
    // as it is, both texts would give one key.
    EXPECT_NE(escapeKeyPart("a/b"), escapeKeyPart("a%2Fb"));
    // A bar inside a name must differ from the bar that joins name and interface, or a server
    // named "a|b" would share its rules with server "a" on interface "b".
    EXPECT_NE(qualifyServerName("a|b", "", "", true, false), qualifyServerName("a", "", "b", true, true));
}

TEST(DeviceKeysTest, PresavedPasswordKeyIsServerPartDotAddress)
{
    EXPECT_EQ(presavedPasswordKey("S1", 15), "S1.15");
    EXPECT_EQ(presavedPasswordKey("hub|eth0", 4294967295u), "hub|eth0.4294967295");
}

TEST(DeviceKeysTest, DelaySettingsAreReadAsALeadingNumber)
{
    // A text without a leading number, or with one too large for a long, counts as 0. The retry
    // delay equals the number unless that is 0, in which case it is 2: "7s" gives 7 and 7, "abc"
    // gives 0 and 2, and -1 stays -1.
    struct Case {
        const char* text;
        long number, retry;
    } cases[] = {
        {"", 0, 2}, {"0", 0, 2}, {"abc", 0, 2}, {"5", 5, 5}, {"-1", -1, -1}, {"7s", 7, 7}, {" 3", 3, 3},
        {"99999999999999999999999", 0, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(leadingNumber(c.text), c.number) << c.text;
        EXPECT_EQ(retryDelaySeconds(c.text), c.retry) << c.text;
    }
}

TEST(DeviceKeysTest, OnlyExactlyOneSwitchesARuleOn)
{
    // The text is compared as it stands, without trimming or number parsing, so " 1" and "01"
    // leave the rule off.
    EXPECT_TRUE(ruleIsOn("1"));
    for (const char* text : {"", "0", "true", "yes", " 1", "1 ", "01"})
        EXPECT_FALSE(ruleIsOn(text)) << text;
}
