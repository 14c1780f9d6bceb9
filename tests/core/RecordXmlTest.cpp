// XML forms of the connection and device records, their readers and the Base64 ids.

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/log.h>

#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "core/IdBase64.h"

namespace {
// Collects error messages while alive.
class LogCapture : public wxLog {
public:
    // SetActiveTarget hands back the target it replaces, and the destructor puts that one back.
    // Captures may therefore nest, provided they end in the reverse order of their creation, as
    // locals of one scope do.
    LogCapture() : previous(wxLog::SetActiveTarget(this)) {}
    ~LogCapture() override { wxLog::SetActiveTarget(previous); }
    std::vector<std::string> lines;

protected:
    // This hook gets the bare message, without time stamp or level prefix, so a test can compare
    // whole lines. The level is ignored.
    void DoLogRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&) override
    {
        lines.push_back(std::string(msg.utf8_str()));
    }

private:
    wxLog* previous;
};

// Byte i is start + i, so counting(16) gives 0x10 to 0x1F. Giving the id fields of one record
// different starts makes two swapped fields show up in the comparison.
Id16 counting(uint8_t start)
{
    Id16 id {};
    for (size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<uint8_t>(start + i);
    return id;
}

// Takes the reader that works on an already parsed element. The text must be well-formed XML with
// a root element, because the root is dereferenced even when the expectation above it fails;
// ASSERT_EQ cannot be used in a function that returns a value.
DeviceEvent parseDevice(const std::string& xml)
{
    tinyxml2::XMLDocument doc;
    EXPECT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS);
    return DeviceEvent::fromXML(*doc.RootElement());
}

ConnectionEvent parseConnection(const std::string& xml)
{
    tinyxml2::XMLDocument doc;
    EXPECT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS);
    return ConnectionEvent::fromXML(*doc.RootElement());
}

// The connected time is written as local time without an offset, so the expected texts hold in one
// zone only. The fixture sets that zone for the whole process and restores the earlier one after
// each test.
class RecordXml : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A zone with summer time, so the local-time form is really exercised.
        const char* tz = std::getenv("TZ");
        // The value is copied before setenv runs, since the pointer from getenv need not survive a
        // change of the environment. hadTz tells an unset TZ from one that is set but empty.
        savedTz = tz ? tz : "";
        hadTz = tz != nullptr;
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
    }
    void TearDown() override
    {
        // A variable that was unset has to be removed again, not set to an empty text, which the C
        // library treats differently. The tzset call afterwards makes it reread the zone.
        if (hadTz)
            ::setenv("TZ", savedTz.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    std::string savedTz;
    bool hadTz = false;
};
}

TEST(IdBase64, EncodeAndStrictDecode)
{
    // The bytes 0xF0 to 0xFF bring both "+" and "/" into the text. Sixteen bytes are five groups
    // of three and one byte left over, hence 24 characters ending in "==".
    const Id16 id = counting(0xF0);
    const wxString text = encodeIdBase64(id);
    EXPECT_EQ(text, "8PHy8/T19vf4+fr7/P3+/w==");
    Id16 back {};
    EXPECT_EQ(decodeIdBase64(text, back), 16);
    EXPECT_EQ(back, id);

    // result is the number of decoded bytes, or -1 for refused text. An empty text is valid and
    // gives 0.
    struct Case { const char* text; int result; };
    const Case cases[] = {
        {"", 0},
        {"AQID", 3},
        {"AQIDBA==", 4},
        {"AQIDBA=", -1},          // length not a multiple of four
        {"AQ==AQID", -1},         // filler before the end
        {"AQ ID", -1},            // blank
        {"AQI\nDBA==", -1},       // line break
        {"A===", -1},
        {"AQ*D", -1},
        {"8PHy8/T19vf4+fr7/P3+/w==AAAA", -1},  // more than 16 bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Id16 dest {};
        EXPECT_EQ(decodeIdBase64(c.text, dest), c.result);
    }
    // A non-ASCII character is refused, not folded.
    Id16 dest {};
    // The literal is split before "D" because a hex escape takes in all hex digits that follow;
    // unsplit, it would be read as \xA9D.
    EXPECT_EQ(decodeIdBase64(wxString::FromUTF8("AQ\xC3\xA9" "D"), dest), -1);
}

TEST(IdBase64, OverlongTextKeepsTheCompleteGroupsBeforeTheFault)
{
    // 32 characters = 24 bytes: five groups (15 bytes) fit, the sixth does not.
    Id16 dest {};
    // The sixth group would fill bytes 15 to 17 of a 16-byte id. It is dropped as a whole, so byte
    // 15 stays 0 although that byte alone would have fitted.
    EXPECT_EQ(decodeIdBase64("AAECAwQFBgcICQoLDA0ODxAREhMUFRYX", dest), -1);
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(dest[i], i);
    EXPECT_EQ(dest[15], 0);

    Bytes4 pin {};
    // The same rule with a four-byte target: the text holds 1 to 6, the first group stores 1, 2,
    // 3, and the second would need bytes 3 to 5.
    EXPECT_EQ(decodeIdBase64("AQIDBAUG", pin), -1);
    EXPECT_EQ(pin, (Bytes4 {1, 2, 3, 0}));
}

TEST_F(RecordXml, DeviceExactFormAndRoundTrip)
{
    // The values sit at the edges on purpose: characters that XML must escape, a non-ASCII letter,
    // the largest 16-bit and 32-bit numbers, and one flag of each value.
    DeviceEvent d;
    d.vendor = "Acme \"&<>'";
    d.product = wxString::FromUTF8("Cam\xC3\xA9");
    d.idVendor = 0x1209;
    d.idProduct = 0xFFFF;
    d.address = 0xFFFFFFFF;
    d.connectionId = 3;
    d.state = kDevicePresent | kDeviceInUse;
    d.serverSerial = "SER";
    d.serverName = "srv";
    d.serverInterfaceName = "eth0";
    d.deviceSerial = "D1";
    d.connectionUUID = counting(0);
    d.boundConnectionUUID = counting(16);
    d.boundConnectionIp = {192, 168, 1, 2};
    d.boundConnectionIp6 = counting(32);
    d.boundClientHostname = "client";
    d.nickname = "nick";
    d.clientId = "Jo (jo)";
    d.numConfigurations = 1;
    d.numInterfacesInFirstConfiguration = 2;
    d.firstInterfaceClass = 14;
    d.firstInterfaceSubClass = 1;
    d.firstInterfaceProtocol = 0;
    d.hideClientInfo = true;
    d.badSerial = false;
    d.parentHubPort = 4;
    d.parentHubAddress = 70;
    d.parentHubContainerID = counting(48);
    d.parentHubContainerIDPrefix = 2;
    d.containerID = counting(64);
    d.containerIDPrefix = 1;
    d.numPorts = 0;
    d.boundTime = "2024-01-02 03:04:05";

    // Comparing the whole text pins the attribute order, the escapes, the final line break and the
    // decimal form of numbers: 0x1209 appears as 4617, and the two state bits together as 3.
    const std::string expected =
        "<device vendor=\"Acme &quot;&amp;&lt;&gt;&apos;\" product=\"Cam\xC3\xA9\" idVendor=\"4617\" idProduct=\"65535\""
        " address=\"4294967295\" connectionId=\"3\" state=\"3\" serverSerial=\"SER\" serverName=\"srv\""
        " serverInterfaceName=\"eth0\" deviceSerial=\"D1\" connectionUUID=\"AAECAwQFBgcICQoLDA0ODw==\""
        " boundConnectionUUID=\"EBESExQVFhcYGRobHB0eHw==\" boundConnectionIp=\"wKgBAg==\""
        " boundConnectionIp6=\"ICEiIyQlJicoKSorLC0uLw==\" boundClientHostname=\"client\" nickname=\"nick\""
        " clientId=\"Jo (jo)\" numConfigurations=\"1\" numInterfacesInFirstConfiguration=\"2\""
        " firstInterfaceClass=\"14\" firstInterfaceSubClass=\"1\" firstInterfaceProtocol=\"0\""
        " hideClientInfo=\"true\" badSerial=\"false\" parentHubPort=\"4\" parentHubAddress=\"70\""
        " parentHubContainerID=\"MDEyMzQ1Njc4OTo7PD0+Pw==\" parentHubContainerIDPrefix=\"2\""
        " containerID=\"QEFCQ0RFRkdISUpLTE1OTw==\" containerIDPrefix=\"1\" numPorts=\"0\""
        " boundTime=\"2024-01-02 03:04:05\"/>\n";
    EXPECT_EQ(std::string(d.toXML().utf8_str()), expected);

    LogCapture log;
    DeviceEvent back;
    // The string overload parses the text itself and reports success. ASSERT stops here on
    // failure, so the comparison below never runs on a record that was not read.
    ASSERT_TRUE(DeviceEvent::fromXML(d.toXML(), back));
    EXPECT_EQ(back, d);
    EXPECT_TRUE(back.isPresent());
    EXPECT_TRUE(back.isInUse());
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(RecordXml, ConnectionExactFormAndRoundTrip)
{
    ConnectionEvent c;
    c.serverName = "srv <1>";
    c.interfaceName = "eth0";
    c.hostname = "box";
    c.host = "10.0.0.5";
    c.serverSerial = "SER";
    c.serverMajor = 6;
    c.serverMinor = 2;
    c.serverRevision = 255;
    c.remoteAdmin = true;
    c.port = 7575;
    c.error = false;
    c.secure = true;
    c.connectionId = 65535;
    c.state = kConnectionLoggedIn;
    // 2024-07-01 12:00:00 UTC is 14:00 in Berlin summer time.
    c.connectedTime = 1719835200;
    c.uuid = counting(0);
    c.transportId = counting(16);
    c.skyloomAvailable = true;
    c.skyloomEnabled = false;
    c.skyloomId = counting(32);
    c.skyloomPin = {0, 0, 0x30, 0x39};
    c.skyloomAuthorized = 2;

    // The attributes follow the writer's order, not the order of the assignments above. The time
    // carries no zone mark, so it can only be read back correctly in the zone it was written in.
    const std::string expected =
        "<connection connectionId=\"65535\" secure=\"true\" serverMajor=\"6\" serverMinor=\"2\" serverRevision=\"255\""
        " remoteAdmin=\"true\" serverName=\"srv &lt;1&gt;\" interfaceName=\"eth0\" hostname=\"box\" serverSerial=\"SER\""
        " state=\"3\" connectedTime=\"2024-07-01T14:00:00\" host=\"10.0.0.5\" port=\"7575\" error=\"false\""
        " uuid=\"AAECAwQFBgcICQoLDA0ODw==\" transportId=\"EBESExQVFhcYGRobHB0eHw==\" skyloomEnabled=\"false\""
        " skyloomAvailable=\"true\" skyloomId=\"ICEiIyQlJicoKSorLC0uLw==\" skyloomPin=\"AAAwOQ==\""
        " skyloomAuthorized=\"2\"/>\n";
    EXPECT_EQ(std::string(c.toXML().utf8_str()), expected);
    EXPECT_TRUE(c.isLoggedIn());

    ConnectionEvent back;
    ASSERT_TRUE(ConnectionEvent::fromXML(c.toXML(), back));
    EXPECT_EQ(back, c);

    // -1 ("no valid time") is written empty and read back as -1.
    c.connectedTime = -1;
    // back still holds 1719835200 from the first round trip, so finding -1 in it afterwards proves
    // that the reader stored the value for an empty attribute.
    EXPECT_NE(c.toXML().Find("connectedTime=\"\""), wxNOT_FOUND);
    ASSERT_TRUE(ConnectionEvent::fromXML(c.toXML(), back));
    EXPECT_EQ(back.connectedTime, -1);
}

TEST_F(RecordXml, ConnectedTimeForms)
{
    // 10:30 in Berlin winter time is 09:30 UTC, which is 1705311000. The summer offset of two
    // hours would give 3600 less, so a fixed offset cannot pass both this test and the round trip
    // above.
    struct Case { const char* text; int64_t seconds; };
    const Case cases[] = {
        {"2024-01-15T10:30:00", 1705311000},   // winter: UTC+1
        {"2024-01-15 10:30:00", -1},           // blank instead of T
        {"2024-01-15T10:30:00Z", -1},          // trailing text
        {"1969-12-31T12:00:00", -1},           // before 1970
        {"", -1},
        {"yesterday", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseConnectedTime(c.text), c.seconds);
    }
    EXPECT_EQ(parseConnection("<connection/>").connectedTime, -1);
}

TEST_F(RecordXml, SparseDeviceReadsOnlyWhatIsThereAndLogsNothing)
{
    LogCapture log;
    DeviceEvent d = parseDevice("<device address=\"5\" connectionId=\"2\"/>");
    // A default record with just these two values changed stands for the rule that a missing
    // attribute leaves its field at the default. The empty log shows that a missing id is not
    // reported as a broken one.
    DeviceEvent expected;
    expected.address = 5;
    expected.connectionId = 2;
    EXPECT_EQ(d, expected);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(RecordXml, BrokenIdsAreLoggedAndKeepTheDecodedPrefix)
{
    LogCapture log;
    // The ids fail in different ways: too long, a blank, a wrong length, a bad second group, and
    // filler only. "AQID*===" still leaves 1, 2, 3 from its first group. "True" is not "true", and
    // -1 wraps to 0xFFFFFFFF in the unsigned address.
    DeviceEvent d = parseDevice(
        "<device connectionUUID=\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYX\" boundConnectionUUID=\"AQ ID\""
        " boundConnectionIp=\"AQIDBAUG\" boundConnectionIp6=\"!!\" parentHubContainerID=\"AQID*===\""
        " containerID=\"====\" hideClientInfo=\"True\" state=\"3\" address=\"-1\"/>");
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(d.connectionUUID[i], i);
    EXPECT_EQ(d.connectionUUID[15], 0);
    EXPECT_EQ(d.boundConnectionIp, (Bytes4 {1, 2, 3, 0}));
    EXPECT_EQ(d.parentHubContainerID[0], 1);
    EXPECT_EQ(d.parentHubContainerID[3], 0);
    EXPECT_FALSE(d.hideClientInfo);
    EXPECT_EQ(d.address, 0xFFFFFFFFu);
    // The messages are compared in order and by exact wording, including the comma after
    // boundConnectionUUID. Six lines for six broken ids also show that the odd flag and address
    // are accepted silently.
    const std::vector<std::string> expected = {
        "Failed to base64 decode connectionUUID (AAECAwQFBgcICQoLDA0ODxAREhMUFRYX)",
        "Failed to base64 decode boundConnectionUUID, (AQ ID)",
        "Failed to base64 decode boundConnectionIp (AQIDBAUG)",
        "Failed to base64 decode boundConnectionIp6 (!!)",
        "Failed to base64 decode parentHubContainerID (AQID*===)",
        "Failed to base64 decode containerID (====)",
    };
    EXPECT_EQ(log.lines, expected);

    // This capture takes over from the one above, so the connection messages are not added to the
    // list already checked.
    LogCapture connLog;
    ConnectionEvent c = parseConnection(
        "<connection uuid=\"x\" transportId=\"AA\" skyloomId=\"A=AA\" skyloomPin=\"AQIDBAUG\" skyloomAuthorized=\"true\"/>");
    EXPECT_EQ(c.skyloomPin, (Bytes4 {1, 2, 3, 0}));
    EXPECT_EQ(c.skyloomAuthorized, 0);
    const std::vector<std::string> connExpected = {
        "Failed to base64 decode uuid (x)",
        "Failed to base64 decode transportId (AA)",
        "Failed to base64 decode skyloomId (A=AA)",
        "Failed to base64 decode skyloomPin (AQIDBAUG)",
    };
    EXPECT_EQ(connLog.lines, connExpected);
}

TEST_F(RecordXml, InvalidUtf8AttributeGivesEmptyTextAndNotXmlLeavesRecordAlone)
{
    // tinyxml2 does not check the encoding, so these bytes pass the parser and fail only in the
    // conversion to wxString. The second attribute shows that reading goes on afterwards.
    DeviceEvent d = parseDevice("<device vendor=\"\xff\xfe\" product=\"ok\"/>");
    EXPECT_TRUE(d.vendor.empty());
    EXPECT_EQ(d.product, "ok");

    // The address starts at 9, not at the default, so a reader that reset the record before
    // failing would be noticed.
    DeviceEvent kept;
    kept.address = 9;
    EXPECT_FALSE(DeviceEvent::fromXML("<device", kept));
    EXPECT_EQ(kept.address, 9u);
}

TEST(DeviceState, Bits)
{
    EXPECT_TRUE(isDeviceGone(0));
    EXPECT_TRUE(isDevicePresent(1));
    EXPECT_FALSE(isDeviceInUse(1));
    EXPECT_TRUE(isDeviceInUse(3));
    DeviceEvent a;
    a.nickname = "x";
    DeviceEvent b = a;
    b.nickname += "y";
    EXPECT_EQ(a.nickname, "x");  // copies hold independent texts
}

TEST_F(RecordXml, OutOfRangeNumbersAreCutToTheFieldWidth)
{
    // Only the low bits that fit the field remain: 70000 - 65536 = 4464 in 16 bits, and 300 - 256
    // = 44 in 8 bits. The port keeps 32 bits, which makes 99999999999 into 1215752191.
    ConnectionEvent c = parseConnection(
        "<connection connectionId=\"70000\" serverMajor=\"300\" state=\"-2\" port=\"99999999999\" secure=\"1\"/>");
    EXPECT_EQ(c.connectionId, 4464);
    EXPECT_EQ(c.serverMajor, 44);
    EXPECT_EQ(c.state, kConnectionNew);
    EXPECT_EQ(c.port, static_cast<int32_t>(99999999999LL));
    EXPECT_FALSE(c.secure);  // only "true" is true
    EXPECT_FALSE(c.isLoggedIn());

    // 4294967296 is 2^32, so its low 32 bits are 0. For the state, 259 - 256 = 3, which reads as
    // present and in use.
    DeviceEvent d = parseDevice("<device address=\"4294967296\" state=\"259\" parentHubAddress=\"-1\"/>");
    EXPECT_EQ(d.address, 0u);
    EXPECT_EQ(d.state, 3);
    EXPECT_EQ(d.parentHubAddress, 0xFFFFFFFFu);
}
