// The "GET CLIENT STATE" document: form, rule precedence, and reading it back into the
// same records.

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <string>

#include "ipc/ClientStateXml.h"
#include "ipc/ReplyTexts.h"
#include "tests/ipc/IpcFixtures.h"

namespace {
// Builds the input from the host's table and prints it. The three lists run in parallel, with one
// entry per connection at the same index. The connection entries are pointers into host.table, so
// the table must not change before the call returns. The server serial serves as the key for the
// auto-use rules.
wxString document(FakeHost& host)
{
    ClientStateInput in;
    for (const auto& s : host.table) {
        in.connections.push_back(&s);
        in.serverKeys.push_back(s.connectionEvent.serverSerial);
        in.peerAddresses.push_back(host.connectionPeerAddress(s.connectionEvent.connectionId));
    }
    return buildClientStateXml(in, host.settings);
}

// Makes an id whose bytes rise by 7 from the start value: ramp(1) is 1, 8, 15 and so on up to 106.
// Different starts give ids that differ in every byte, so two id fields swapped in the document,
// or bytes out of order, show up in a comparison.
Id16 ramp(uint8_t start)
{
    Id16 id {};
    for (size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<uint8_t>(start + i * 7);
    return id;
}
}

TEST(ClientStateXml, EmptyTableIsTheEmptyRoot)
{
    FakeHost host;
    // Without connections the root closes itself, and the text still ends with a line end.
    EXPECT_EQ(document(host), "<state/>\n");
}

TEST(ClientStateXml, ReadsBackIntoTheSameRecords)
{
    FakeHost host;
    ConnectionState a = makeConnection(7, "GARNET");
    ConnectionEvent& c = a.connectionEvent;
    // The fields are moved off their defaults, and each id gets its own ramp, so that an attribute
    // lost or mixed up on the way makes the record comparison below fail.
    c.secure = true;
    c.serverMajor = 5;
    c.remoteAdmin = true;
    c.interfaceName = "eth0";
    c.connectedTime = 1700000000;
    c.error = true;
    c.uuid = ramp(1);
    c.transportId = ramp(2);
    c.skyloomEnabled = c.skyloomAvailable = true;
    c.skyloomId = ramp(3);
    c.skyloomPin = {{1, 2, 3, 4}};
    c.skyloomAuthorized = 2;
    DeviceEvent hub = makeDevice(7, 1, "Hub");
    // Class 9 marks a hub, which the document omits. It is put first in the device list so that
    // the first device element found must be the disk.
    hub.firstInterfaceClass = 9;
    DeviceEvent d = makeDevice(7, 114, "Flash \"Disk\" <&>");
    d.deviceSerial = "S123";
    d.nickname = "Ünïcødé";
    d.clientId = "bob";
    d.connectionUUID = ramp(4);
    d.boundConnectionUUID = ramp(5);
    d.boundConnectionIp = {{10, 0, 0, 9}};
    d.boundConnectionIp6 = ramp(6);
    d.boundClientHostname = "bobs-pc";
    d.numConfigurations = 1;
    d.parentHubAddress = 1;
    d.parentHubPort = 3;
    d.parentHubContainerID = ramp(7);
    d.containerID = ramp(8);
    d.hideClientInfo = true;
    d.boundTime = "12";
    a.devices = {hub, d};
    // The port name is kept in the connection state by device address, not in the device record.
    // It shows up only as the comPortName attribute.
    a.addOsDeviceName(114, "ttyUSB0");
    ConnectionState b = makeConnection(8, "", "Empty", "S-EMPTY");
    // The table receives copies. The local records, including a's event behind the reference c,
    // stay as they are and serve as the expected values.
    host.table = {a, b};

    wxString xml = document(host);
    tinyxml2::XMLDocument doc;
    // tinyxml2 copies the text it parses, so the temporary UTF-8 buffer may go away after this
    // statement.
    ASSERT_EQ(doc.Parse(xml.utf8_str().data()), tinyxml2::XML_SUCCESS) << xml;
    const tinyxml2::XMLElement* state = doc.RootElement();
    ASSERT_STREQ(state->Name(), "state");
    EXPECT_EQ(state->FirstAttribute(), nullptr);

    const tinyxml2::XMLElement* server = state->FirstChildElement("server");
    ASSERT_NE(server, nullptr);
    // The first child is taken without a name on purpose: the connection element has to come
    // before the devices.
    const tinyxml2::XMLElement* conn = server->FirstChildElement();
    ASSERT_STREQ(conn->Name(), "connection");
    // The whole record is compared at once. The ip attribute is checked on its own because it
    // comes from the host's peer address and not from the record.
    EXPECT_EQ(ConnectionEvent::fromXML(*conn), c);
    EXPECT_STREQ(conn->Attribute("ip"), "192.0.2.7");
    // The hub is left out; the device below it is there.
    const tinyxml2::XMLElement* dev = conn->NextSiblingElement();
    ASSERT_NE(dev, nullptr);
    ASSERT_STREQ(dev->Name(), "device");
    EXPECT_EQ(DeviceEvent::fromXML(*dev), d);
    EXPECT_STREQ(dev->Attribute("comPortName"), "ttyUSB0");
    // The settings hold no rule in this test, which is reported as a value of its own rather than
    // by leaving the attribute out.
    EXPECT_STREQ(dev->Attribute("autoUse"), "not-set");
    EXPECT_EQ(dev->NextSiblingElement(), nullptr);

    // A connection without devices holds only its "connection".
    const tinyxml2::XMLElement* second = server->NextSiblingElement("server");
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->FirstChildElement()->Name(), "connection");
    EXPECT_EQ(second->FirstChildElement()->NextSiblingElement(), nullptr);
    EXPECT_EQ(second->NextSiblingElement(), nullptr);
    // Indenting printer, no declaration.
    EXPECT_TRUE(xml.StartsWith("<state>\n    <server>\n        <connection connectionId=\"7\" secure=\"true\""));
}

TEST(ClientStateXml, AutoUsePrecedenceOverEveryRuleCombination)
{
    // Ordered from the strongest rule to the weakest, with the names below at the same index. The
    // long key is server serial, product id, vendor id and address: 5734 is the product and 2385
    // the vendor. The shorter ones drop the address or keep only the address.
    const char* keys[] = {"/AutoShare/All", "/AutoShare/S-GARNET", "/AutoShare/S-GARNET.5734.2385.114",
                          "/AutoShare/S-GARNET.5734.2385", "/AutoShare/S-GARNET.114"};
    const char* names[] = {"all", "server", "devicePort", "device", "port"};
    // Five rules give 32 combinations; bit i of the mask switches the rule keys[i] on. The host is
    // new in each round, so no rule carries over.
    for (int mask = 0; mask < 32; ++mask) {
        FakeHost host;
        ConnectionState s = makeConnection(1, "GARNET");
        s.devices = {makeDevice(1, 114, "Flash Disk")};
        host.table = {s};
        const char* expected = "not-set";
        // Runs from the weakest rule to the strongest, so the last name written is the one that
        // wins. With mask 12, bits 2 and 3 are set: i = 3 writes "device", then i = 2 replaces it
        // with "devicePort".
        for (int i = 4; i >= 0; --i) {
            // Rules that are off are stored as "0" instead of being left out, so a key that is
            // present but off must count as no rule. Mask 0 therefore still expects "not-set".
            host.settings.values[keys[i]] = (mask >> i) & 1 ? "1" : "0";
            if ((mask >> i) & 1)
                expected = names[i];
        }
        tinyxml2::XMLDocument doc;
        ASSERT_EQ(doc.Parse(document(host).utf8_str().data()), tinyxml2::XML_SUCCESS);
        const tinyxml2::XMLElement* dev = doc.RootElement()->FirstChildElement()->FirstChildElement("device");
        EXPECT_STREQ(dev->Attribute("autoUse"), expected) << "mask " << mask;
        // Checks the rule reader directly as well: any() must be true exactly when at least one
        // bit is set.
        EXPECT_EQ(readAutoUseRules(host.settings, "S-GARNET", s.devices[0]).any(), mask != 0);
    }
}

TEST(ClientStateXml, ControlCharactersFromAServerKeepTheDocumentReadable)
{
    FakeHost host;
    // XML 1.0 does not allow this character even as a numeric entity, so escaping would not help
    // and it has to be replaced by a space. The device name below does the same with ESC.
    ConnectionState s = makeConnection(1, "GARNET", wxString("Bad\x01Name"));
    DeviceEvent d = makeDevice(1, 114, wxString("Flash\x1b[2JDisk"));
    s.devices = {d};
    host.table = {s};
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(document(host).utf8_str().data()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* server = doc.RootElement()->FirstChildElement();
    EXPECT_STREQ(server->FirstChildElement("connection")->Attribute("serverName"), "Bad Name");
    EXPECT_STREQ(server->FirstChildElement("device")->Attribute("product"), "Flash [2JDisk");
}

namespace {
// A table that reaches every attribute and every text a server or a local user can get
// into the document: the five XML specials, multi-byte UTF-8, control characters
// (blanked), tab and line ends (kept), a NUL (ends the text), a hub (left out), joined
// port names, each auto-use rule, and a server without devices.
ClientStateInput everyCase(FakeHost& host)
{
    // The last two characters take two and three bytes in UTF-8, and the device name further down
    // ends with one of four bytes.
    ConnectionState a = makeConnection(7, "GARNET", wxString::FromUTF8("Q&A <\"lab\"> 'west' \xc3\xa9\xe2\x82\xac"));
    ConnectionEvent& c = a.connectionEvent;
    c.secure = true;
    c.serverMajor = 5;
    c.serverMinor = 2;
    c.serverRevision = 255;
    c.interfaceName = "eth0\tlan";
    // DEL is allowed by XML but is blanked like the control character before it: the document
    // shows "h st " with a space at the end.
    c.host = wxString("h\x01st\x7f");
    // A negative time is written as empty text, which keeps the expected document independent of
    // the machine's time zone.
    c.connectedTime = -1;  // printed in local time otherwise
    c.port = -1;
    c.uuid = ramp(1);
    c.transportId = ramp(2);
    c.skyloomAvailable = true;
    c.skyloomId = ramp(3);
    c.skyloomPin = {{1, 2, 3, 4}};
    c.skyloomAuthorized = 2;
    DeviceEvent hub = makeDevice(7, 1, "Hub");
    hub.firstInterfaceClass = 9;
    // The last character lies beyond U+FFFF, so it needs a surrogate pair where wide characters
    // have 16 bits and must still come out as a single four-byte sequence.
    DeviceEvent d = makeDevice(7, 114, wxString::FromUTF8("Flash \"Disk\" <&> 'x' \xc3\x9c\xe2\x82\xac\xf0\x9d\x84\x9e"));
    d.vendor = wxString("Ven\x1b[2Jdor\x1f");
    d.deviceSerial = "line1\nline2\rend";
    // The length has to be given, because without it the string would end at the NUL already here.
    // All nine characters are stored, and only writing the document cuts the value to "nick".
    d.nickname = wxString(L"nick\0tail", 9);
    d.clientId = "bob&alice";
    d.connectionUUID = ramp(4);
    d.boundConnectionUUID = ramp(5);
    d.boundConnectionIp = {{10, 0, 0, 9}};
    d.boundConnectionIp6 = ramp(6);
    d.boundClientHostname = "<bobs-pc>";
    d.numConfigurations = 1;
    d.numInterfacesInFirstConfiguration = 2;
    d.firstInterfaceSubClass = 6;
    d.firstInterfaceProtocol = 80;
    d.hideClientInfo = true;
    d.badSerial = true;
    d.parentHubAddress = 1;
    d.parentHubPort = 3;
    d.parentHubContainerID = ramp(7);
    d.parentHubContainerIDPrefix = 4;
    d.containerID = ramp(8);
    d.containerIDPrefix = 5;
    d.numPorts = 0;
    d.boundTime = "12";
    d.serverSerial = "S-GARNET";
    d.serverName = "Q&A";
    d.serverInterfaceName = "eth0";
    // The largest 32-bit address has to be printed unsigned, as 4294967295 and not as -1. The ids
    // 1 and 2 set below let this device match a product and vendor rule that its neighbours, with
    // 5734 and 2385, do not match.
    DeviceEvent byDevice = makeDevice(7, 4294967295u, "Device rule");
    byDevice.idProduct = 1;
    byDevice.idVendor = 2;
    DeviceEvent byPort = makeDevice(7, 116, "Port rule");
    // Its port rule exists but is "0", so this device must end up as "not-set".
    DeviceEvent none = makeDevice(7, 117, "");
    a.devices = {hub, d, byDevice, byPort, none};
    a.addOsDeviceName(114, "ttyUSB0");
    // A second name for the same address: the two are joined by a comma, and the ampersand is
    // escaped in the joined text.
    a.addOsDeviceName(114, "ttyACM&1");
    ConnectionState b = makeConnection(8, "", "Second", "S-SECOND");
    b.connectionEvent.connectedTime = -1;
    b.devices = {makeDevice(8, 5, "On a server rule")};
    ConnectionState empty = makeConnection(9, "", "Empty", "S-EMPTY");
    empty.connectionEvent.connectedTime = -1;
    // Present but off, so it must not outrank the other rules. The later test switches this same
    // key on.
    host.settings.values["/AutoShare/All"] = "0";
    host.settings.values["/AutoShare/S-GARNET.5734.2385.114"] = "1";
    // Product 1 and vendor 2 without an address, the form of the "device" rule; it matches only
    // the device at the largest address.
    host.settings.values["/AutoShare/S-GARNET.1.2"] = "1";
    host.settings.values["/AutoShare/S-GARNET.116"] = "1";
    host.settings.values["/AutoShare/S-GARNET.117"] = "0";
    // A rule for the whole server, reached by the serial given in serverKeys; the device record
    // itself has an empty serverSerial.
    host.settings.values["/AutoShare/S-SECOND"] = "1";
    host.table = {a, b, empty};

    ClientStateInput in;
    // These point into host.table, so the table is filled first. The host must outlive the
    // returned input, and its table must not be reassigned or resized while the input is in use.
    in.connections = {&host.table[0], &host.table[1], &host.table[2]};
    in.serverKeys = {"S-GARNET", "S-SECOND", "S-EMPTY"};
    // The peer address is text like the rest: one value has an interface suffix, and one consists
    // only of characters that need escaping.
    in.peerAddresses = {"192.0.2.7", "fe80::1%eth0", "<&>"};
    return in;
}
}

// The whole document, byte for byte.
TEST(ClientStateXml, WholeDocumentForEveryAttributeAndEscape)
{
    FakeHost host;
    const ClientStateInput in = everyCase(host);
    // The form scripts parse: indenting, attribute order, entities.
    const char expected[] =
        "<state>\n"
        "    <server>\n"
        "        <connection connectionId=\"7\" secure=\"true\" serverMajor=\"5\" serverMinor=\"2\" serverRevision=\"255\" remoteAdmin=\"false\" serverName=\"Q&amp;A &lt;&quot;lab&quot;&gt; &apos;west&apos; \303\251\342\202\254\" interfaceName=\"eth0\tlan\" hostname=\"GARNET\" serverSerial=\"S-GARNET\" state=\"3\" connectedTime=\"\" host=\"h st \" port=\"-1\" error=\"false\" uuid=\"AQgPFh0kKzI5QEdOVVxjag==\" transportId=\"AgkQFx4lLDM6QUhPVl1kaw==\" skyloomEnabled=\"false\" skyloomAvailable=\"true\" skyloomId=\"AwoRGB8mLTQ7QklQV15lbA==\" skyloomPin=\"AQIDBA==\" skyloomAuthorized=\"2\" ip=\"192.0.2.7\"/>\n"
        "        <device vendor=\"Ven [2Jdor \" product=\"Flash &quot;Disk&quot; &lt;&amp;&gt; &apos;x&apos; \303\234\342\202\254\360\235\204\236\" idVendor=\"2385\" idProduct=\"5734\" address=\"114\" connectionId=\"7\" state=\"1\" serverSerial=\"S-GARNET\" serverName=\"Q&amp;A\" serverInterfaceName=\"eth0\" deviceSerial=\"line1\n"
        "line2\rend\" connectionUUID=\"BAsSGSAnLjU8Q0pRWF9mbQ==\" boundConnectionUUID=\"BQwTGiEoLzY9REtSWWBnbg==\" boundConnectionIp=\"CgAACQ==\" boundConnectionIp6=\"Bg0UGyIpMDc+RUxTWmFobw==\" boundClientHostname=\"&lt;bobs-pc&gt;\" nickname=\"nick\" clientId=\"bob&amp;alice\" numConfigurations=\"1\" numInterfacesInFirstConfiguration=\"2\" firstInterfaceClass=\"8\" firstInterfaceSubClass=\"6\" firstInterfaceProtocol=\"80\" hideClientInfo=\"true\" badSerial=\"true\" parentHubPort=\"3\" parentHubAddress=\"1\" parentHubContainerID=\"Bw4VHCMqMTg/Rk1UW2JpcA==\" parentHubContainerIDPrefix=\"4\" containerID=\"CA8WHSQrMjlAR05VXGNqcQ==\" containerIDPrefix=\"5\" numPorts=\"0\" boundTime=\"12\" comPortName=\"ttyUSB0,ttyACM&amp;1\" autoUse=\"devicePort\"/>\n"
        "        <device vendor=\"Kingston\" product=\"Device rule\" idVendor=\"2\" idProduct=\"1\" address=\"4294967295\" connectionId=\"7\" state=\"1\" serverSerial=\"\" serverName=\"\" serverInterfaceName=\"\" deviceSerial=\"\" connectionUUID=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundConnectionUUID=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundConnectionIp=\"AAAAAA==\" boundConnectionIp6=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundClientHostname=\"\" nickname=\"\" clientId=\"\" numConfigurations=\"0\" numInterfacesInFirstConfiguration=\"0\" firstInterfaceClass=\"8\" firstInterfaceSubClass=\"0\" firstInterfaceProtocol=\"0\" hideClientInfo=\"false\" badSerial=\"false\" parentHubPort=\"0\" parentHubAddress=\"0\" parentHubContainerID=\"AAAAAAAAAAAAAAAAAAAAAA==\" parentHubContainerIDPrefix=\"0\" containerID=\"AAAAAAAAAAAAAAAAAAAAAA==\" containerIDPrefix=\"0\" numPorts=\"0\" boundTime=\"\" autoUse=\"device\"/>\n"
        "        <device vendor=\"Kingston\" product=\"Port rule\" idVendor=\"2385\" idProduct=\"5734\" address=\"116\" connectionId=\"7\" state=\"1\" serverSerial=\"\" serverName=\"\" serverInterfaceName=\"\" deviceSerial=\"\" connectionUUID=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundConnectionUUID=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundConnectionIp=\"AAAAAA==\" boundConnectionIp6=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundClientHostname=\"\" nickname=\"\" clientId=\"\" numConfigurations=\"0\" numInterfacesInFirstConfiguration=\"0\" firstInterfaceClass=\"8\" firstInterfaceSubClass=\"0\" firstInterfaceProtocol=\"0\" hideClientInfo=\"false\" badSerial=\"false\" parentHubPort=\"0\" parentHubAddress=\"0\" parentHubContainerID=\"AAAAAAAAAAAAAAAAAAAAAA==\" parentHubContainerIDPrefix=\"0\" containerID=\"AAAAAAAAAAAAAAAAAAAAAA==\" containerIDPrefix=\"0\" numPorts=\"0\" boundTime=\"\" autoUse=\"port\"/>\n"
        "        <device vendor=\"Kingston\" product=\"\" idVendor=\"2385\" idProduct=\"5734\" address=\"117\" connectionId=\"7\" state=\"1\" serverSerial=\"\" serverName=\"\" serverInterfaceName=\"\" deviceSerial=\"\" connectionUUID=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundConnectionUUID=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundConnectionIp=\"AAAAAA==\" boundConnectionIp6=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundClientHostname=\"\" nickname=\"\" clientId=\"\" numConfigurations=\"0\" numInterfacesInFirstConfiguration=\"0\" firstInterfaceClass=\"8\" firstInterfaceSubClass=\"0\" firstInterfaceProtocol=\"0\" hideClientInfo=\"false\" badSerial=\"false\" parentHubPort=\"0\" parentHubAddress=\"0\" parentHubContainerID=\"AAAAAAAAAAAAAAAAAAAAAA==\" parentHubContainerIDPrefix=\"0\" containerID=\"AAAAAAAAAAAAAAAAAAAAAA==\" containerIDPrefix=\"0\" numPorts=\"0\" boundTime=\"\" autoUse=\"not-set\"/>\n"
        "    </server>\n"
        "    <server>\n"
        "        <connection connectionId=\"8\" secure=\"false\" serverMajor=\"0\" serverMinor=\"0\" serverRevision=\"0\" remoteAdmin=\"false\" serverName=\"Second\" interfaceName=\"\" hostname=\"\" serverSerial=\"S-SECOND\" state=\"3\" connectedTime=\"\" host=\"127.0.0.1\" port=\"7575\" error=\"false\" uuid=\"AAAAAAAAAAAAAAAAAAAAAA==\" transportId=\"AAAAAAAAAAAAAAAAAAAAAA==\" skyloomEnabled=\"false\" skyloomAvailable=\"false\" skyloomId=\"AAAAAAAAAAAAAAAAAAAAAA==\" skyloomPin=\"AAAAAA==\" skyloomAuthorized=\"0\" ip=\"fe80::1%eth0\"/>\n"
        "        <device vendor=\"Kingston\" product=\"On a server rule\" idVendor=\"2385\" idProduct=\"5734\" address=\"5\" connectionId=\"8\" state=\"1\" serverSerial=\"\" serverName=\"\" serverInterfaceName=\"\" deviceSerial=\"\" connectionUUID=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundConnectionUUID=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundConnectionIp=\"AAAAAA==\" boundConnectionIp6=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundClientHostname=\"\" nickname=\"\" clientId=\"\" numConfigurations=\"0\" numInterfacesInFirstConfiguration=\"0\" firstInterfaceClass=\"8\" firstInterfaceSubClass=\"0\" firstInterfaceProtocol=\"0\" hideClientInfo=\"false\" badSerial=\"false\" parentHubPort=\"0\" parentHubAddress=\"0\" parentHubContainerID=\"AAAAAAAAAAAAAAAAAAAAAA==\" parentHubContainerIDPrefix=\"0\" containerID=\"AAAAAAAAAAAAAAAAAAAAAA==\" containerIDPrefix=\"0\" numPorts=\"0\" boundTime=\"\" autoUse=\"server\"/>\n"
        "    </server>\n"
        "    <server>\n"
        "        <connection connectionId=\"9\" secure=\"false\" serverMajor=\"0\" serverMinor=\"0\" serverRevision=\"0\" remoteAdmin=\"false\" serverName=\"Empty\" interfaceName=\"\" hostname=\"\" serverSerial=\"S-EMPTY\" state=\"3\" connectedTime=\"\" host=\"127.0.0.1\" port=\"7575\" error=\"false\" uuid=\"AAAAAAAAAAAAAAAAAAAAAA==\" transportId=\"AAAAAAAAAAAAAAAAAAAAAA==\" skyloomEnabled=\"false\" skyloomAvailable=\"false\" skyloomId=\"AAAAAAAAAAAAAAAAAAAAAA==\" skyloomPin=\"AAAAAA==\" skyloomAuthorized=\"0\" ip=\"&lt;&amp;&gt;\"/>\n"
        "    </server>\n"
        "</state>\n";

    const wxString xml = buildClientStateXml(in, host.settings);
    // Compared as UTF-8 bytes rather than as wxString, so a wrong encoding fails as well as a
    // wrong character.
    EXPECT_EQ(std::string(xml.utf8_str().data()), std::string(expected));
}

// A store that cannot list its rules is read key by key: the same document.
TEST(ClientStateXml, StoreThatCannotListGivesTheSameDocument)
{
    // Settings that hold values but answer false when asked to list their entry names, which makes
    // the builder ask for each rule by its key.
    struct Unlisted : FakeSettings {
        bool configEntryNames(const wxString&, std::vector<wxString>&) override { return false; }
    };
    FakeHost host;
    // This call also fills host.settings, so it has to come before the values are copied into the
    // unlisted store.
    const ClientStateInput in = everyCase(host);
    Unlisted unlisted;
    unlisted.values = host.settings.values;
    // Both stores hold the same rules here, so any difference comes from the way they are read.
    EXPECT_EQ(buildClientStateXml(in, unlisted), buildClientStateXml(in, host.settings));
    // All on outranks every other rule, in both ways of reading.
    unlisted.values["/AutoShare/All"] = host.settings.values["/AutoShare/All"] = "1";
    const wxString all = buildClientStateXml(in, host.settings);
    EXPECT_EQ(buildClientStateXml(in, unlisted), all);
    EXPECT_NE(all.Find("autoUse=\"all\""), wxNOT_FOUND);
    // The closing quote is part of the search text, so "device" is not found inside "devicePort".
    // No other value may remain, not even for the device whose own port rule is "0".
    for (const char* other : {"server", "devicePort", "device", "port", "not-set"})
        EXPECT_EQ(all.Find(wxString::Format("autoUse=\"%s\"", other)), wxNOT_FOUND) << other;
}
