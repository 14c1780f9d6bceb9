// The "GET CLIENT STATE" document: form, rule precedence, and reading it back into the
// same records.

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "ipc/ClientStateXml.h"
#include "ipc/ReplyTexts.h"
#include "tests/ipc/IpcFixtures.h"

namespace {
wxString document(FakeHost& host)
{
    ClientStateInput in;
    in.connections = &host.table;
    for (const auto& s : host.table) {
        in.serverKeys.push_back(s.connectionEvent.serverSerial);
        in.peerAddresses.push_back(host.connectionPeerAddress(s.connectionEvent.connectionId));
    }
    return buildClientStateXml(in, host.settings);
}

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
    EXPECT_EQ(document(host), "<state/>\n");
}

TEST(ClientStateXml, ReadsBackIntoTheSameRecords)
{
    FakeHost host;
    ConnectionState a = makeConnection(7, "GARNET");
    ConnectionEvent& c = a.connectionEvent;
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
    a.addOsDeviceName(114, "ttyUSB0");
    ConnectionState b = makeConnection(8, "", "Empty", "S-EMPTY");
    host.table = {a, b};

    wxString xml = document(host);
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(xml.utf8_str().data()), tinyxml2::XML_SUCCESS) << xml;
    const tinyxml2::XMLElement* state = doc.RootElement();
    ASSERT_STREQ(state->Name(), "state");
    EXPECT_EQ(state->FirstAttribute(), nullptr);

    const tinyxml2::XMLElement* server = state->FirstChildElement("server");
    ASSERT_NE(server, nullptr);
    const tinyxml2::XMLElement* conn = server->FirstChildElement();
    ASSERT_STREQ(conn->Name(), "connection");
    EXPECT_EQ(ConnectionEvent::fromXML(*conn), c);
    EXPECT_STREQ(conn->Attribute("ip"), "192.0.2.7");
    // The hub is left out; the device below it is there.
    const tinyxml2::XMLElement* dev = conn->NextSiblingElement();
    ASSERT_NE(dev, nullptr);
    ASSERT_STREQ(dev->Name(), "device");
    EXPECT_EQ(DeviceEvent::fromXML(*dev), d);
    EXPECT_STREQ(dev->Attribute("comPortName"), "ttyUSB0");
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
    const char* keys[] = {"/AutoShare/All", "/AutoShare/S-GARNET", "/AutoShare/S-GARNET.5734.2385.114",
                          "/AutoShare/S-GARNET.5734.2385", "/AutoShare/S-GARNET.114"};
    const char* names[] = {"all", "server", "devicePort", "device", "port"};
    for (int mask = 0; mask < 32; ++mask) {
        FakeHost host;
        ConnectionState s = makeConnection(1, "GARNET");
        s.devices = {makeDevice(1, 114, "Flash Disk")};
        host.table = {s};
        const char* expected = "not-set";
        for (int i = 4; i >= 0; --i) {
            host.settings.values[keys[i]] = (mask >> i) & 1 ? "1" : "0";
            if ((mask >> i) & 1)
                expected = names[i];
        }
        tinyxml2::XMLDocument doc;
        ASSERT_EQ(doc.Parse(document(host).utf8_str().data()), tinyxml2::XML_SUCCESS);
        const tinyxml2::XMLElement* dev = doc.RootElement()->FirstChildElement()->FirstChildElement("device");
        EXPECT_STREQ(dev->Attribute("autoUse"), expected) << "mask " << mask;
        EXPECT_EQ(readAutoUseRules(host.settings, "S-GARNET", s.devices[0]).any(), mask != 0);
    }
}

TEST(ClientStateXml, ControlCharactersFromAServerKeepTheDocumentReadable)
{
    FakeHost host;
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
