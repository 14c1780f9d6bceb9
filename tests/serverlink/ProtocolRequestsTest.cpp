// Request events through protocol handlers: which connection acts, what it sends, and
// whether the event goes on to older handlers.
#include <functional>
#include <string>

#include "core/AppPayloads.h"
#include "core/DeviceEvent.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "core/RequestPayloads.h"
#include "tests/serverlink/ProtocolTestSupport.h"
#include "tests/support/EventSink.h"
#include "tests/support/WxTestEnvironment.h"

namespace {
// Takes the length from the message, so zero bytes inside or at the end of the payload take part
// in the comparison.
std::string payloadBytes(const Message& m)
{
    return std::string(reinterpret_cast<const char*>(m.payload()), m.payloadLength());
}

// Puts two handlers on two connections in the same event loop, as both see every request and must
// work out which of them it is for. A sink behind them catches what they let through.
class ProtocolRequestsTest : public WxLoopTest {
protected:
    void SetUp() override
    {
        WxLoopTest::SetUp();
        // The sink is older than both handlers: it sees what they pass on.
        passedOn = std::make_unique<EventSink>(std::vector<int>(std::begin(kAllRequests), std::end(kAllRequests)), true);
        first = std::make_unique<ProtocolHandler>(&link1, [this] { return &driver; });
        second = std::make_unique<ProtocolHandler>(&link2, [this] { return &driver; });
    }
    void TearDown() override
    {
        // Taken down in the reverse order of creation, so the handlers are gone before the sink
        // they pass events on to.
        second.reset();
        first.reset();
        passedOn.reset();
        WxLoopTest::TearDown();
    }

    // The list holds the requests the tests post, plus the message box event, which shows when a
    // handler turned a request down with a text for the user.
    static constexpr int kAllRequests[] = {
        EVT_PERFORM_USE_DEVICE, EVT_PERFORM_STOP_USING_DEVICE, EVT_RENAME_SERVER, EVT_RENAME_SERVER_BY_HOST_PORT,
        EVT_SET_DEVICE_NICKNAME, EVT_SEND_CUSTOM_EVENT, EVT_PORT_POWER_CONTROL, EVT_REQUEST_SERVER_ADMIN,
        EVT_ENCRYPTED_REQUEST, EVT_SET_ADMIN_PASSWORD, EVT_IGNORE_DEVICE, EVT_ADD_REVERSE_CLIENT,
        EVT_REMOVE_REVERSE_CLIENT, EVT_UNIGNORE_DEVICE, EVT_LIST_REVERSE_CLIENTS, EVT_LIST_IGNORED_DEVICES,
        EVT_GET_BOUND_TIME, EVT_SEND_DEVICE_PASSWORD, EVT_TOGGLE_SKYLOOM, EVT_CLAIM_PORT, EVT_RELEASE_PORT,
        EVT_GET_LAST_ACCESS, EVT_AUTOPROBE_OFF, EVT_AUTOPROBE_ON, EVT_GET_GADGETS, EVT_SEND_TO_GADGET,
        EVT_DISPLAY_COALESCABLE_MESSAGE_BOX,
    };

    // The two links differ in id, host and port, so a match on any one of these can be tested.
    FakeLink link1 {1, "10.0.0.1", 7575};
    FakeLink link2 {2, "10.0.0.2", 7576};
    RecordingDriver driver;
    std::unique_ptr<EventSink> passedOn;
    std::unique_ptr<ProtocolHandler> first, second;
};
// Before C++17 the line in the class is only a declaration, and std::begin binds a reference to
// the array, so this definition is needed to link.
constexpr int ProtocolRequestsTest::kAllRequests[];

// One request and the message it must turn into. The event is built inside post, so it is created
// when its case runs. The last field tells whether the event also reaches the older sink or ends
// at the handler.
struct RequestCase {
    const char* name;
    std::function<void()> post;
    uint8_t type;
    uint32_t address;
    std::string payload;
    bool passedOn;
};

AddressConnIdStringPayload aci(uint32_t address, uint16_t connectionId, const wxString& text = "")
{
    return AddressConnIdStringPayload(address, connectionId, text);
}
}

// Every request addressed to connection 2 leaves on connection 2 only, with its layout.
TEST_F(ProtocolRequestsTest, EachRequestIsSentByTheMatchingConnectionOnly)
{
    // Laid out as 200 bytes: vendor and product id with the low byte first, the device address at
    // 4, the nickname at 8 in a field of 64 bytes and the serial at 72 in one of 128. What is not
    // set stays zero.
    std::string nickname(200, '\0');
    nickname[0] = '\x34';
    nickname[1] = '\x12';
    nickname[2] = '\x78';
    nickname[3] = '\x56';
    nickname[4] = 9;
    nickname.replace(8, 4, "Cam1");
    nickname.replace(72, 3, "SN9");
    // 133 bytes: the two ids, one byte telling whether the serial counts, and the serial in the
    // remaining 128 bytes.
    std::string ignore(133, '\0');
    ignore[0] = '\x34';
    ignore[1] = '\x12';
    ignore[2] = '\x78';
    ignore[3] = '\x56';
    ignore[4] = 1;
    ignore.replace(5, 3, "SN9");

    // Texts that must end with a zero byte are given with an explicit length, since the string
    // constructor would otherwise stop before it. The new server name in the rename case is sent
    // without such a byte.
    const RequestCase cases[] = {
        {"use", [] { postEvent(EVT_PERFORM_USE_DEVICE, QualifiedAddressPayload(5, 2)); }, MSG_BIND, 5, "", true},
        {"rename by serial",
         [] {
             RenameServerPayload p;
             // The connection is found by the serial of its server here, not by a connection id.
             p.serverSerial = "SERIAL-2";
             p.serverName = "Lab";
             postEvent(EVT_RENAME_SERVER, p);
         },
         MSG_RENAME_SERVER, 0, "Lab", true},
        {"nickname",
         [] { postEvent(EVT_SET_DEVICE_NICKNAME, SetDeviceNicknamePayload(9, 2, 0x1234, 0x5678, "SN9", "Cam1")); },
         MSG_SET_DEVICE_NICKNAME, 0, nickname, true},
        {"custom event", [] { postEvent(EVT_SEND_CUSTOM_EVENT, aci(9, 2, "reset,9")); }, MSG_CUSTOM_EVENT, 0,
         std::string("reset,9\0", 8), true},
        {"port power on",
         [] {
             // The switch is one number in the event but takes four bytes in the message, low byte
             // first.
             PortPowerControlPayload p;
             p.address = 9;
             p.connectionId = 2;
             p.on = 1;
             postEvent(EVT_PORT_POWER_CONTROL, p);
         },
         MSG_PORT_POWER, 9, std::string("\x01\0\0\0", 4), true},
        {"admin request", [] { postIntEvent(EVT_REQUEST_SERVER_ADMIN, 2); }, MSG_ADMIN_REQUEST, 0, "", true},
        {"remote exec",
         [] {
             EncryptedRequest r;
             // The data starts with a zero byte and must arrive whole, so it cannot be handled as
             // text.
             r.data = {0, 1, 2, 0xFF};
             r.connectionId = 2;
             postEvent(EVT_ENCRYPTED_REQUEST, r);
         },
         MSG_REMOTE_EXEC, 0, std::string("\0\x01\x02\xFF", 4), true},
        {"admin password",
         [] {
             EncryptedRequest r;
             r.data = {7};
             r.connectionId = 2;
             postEvent(EVT_SET_ADMIN_PASSWORD, r);
         },
         MSG_SET_ADMIN_PASSWORD, 0, "\x07", true},
        {"ignore",
         [] {
             IgnoreDevicePayload p;
             p.idVendor = 0x1234;
             p.idProduct = 0x5678;
             p.connectionId = 2;
             p.deviceSerial = "SN9";
             p.qualifyBySerial = true;
             postEvent(EVT_IGNORE_DEVICE, p);
         },
         MSG_IGNORE_DEVICE, 0, ignore, true},
        {"add reverse client",
         [] {
             ReversePayload p;
             p.serverSerial = "SERIAL-2";
             // Host and port are joined into one text with a colon and a closing zero: 8 + 1 + 4 +
             // 1 = 14 bytes.
             p.clientHost = "10.9.9.9";
             p.clientPort = 7573;
             postEvent(EVT_ADD_REVERSE_CLIENT, p);
         },
         MSG_ADD_REVERSE_CLIENT, 0, std::string("10.9.9.9:7573\0", 14), true},
        {"remove reverse client",
         [] {
             ReversePayload p;
             p.serverSerial = "SERIAL-2";
             p.clientHost = "h";
             p.clientPort = 1;
             postEvent(EVT_REMOVE_REVERSE_CLIENT, p);
         },
         MSG_REMOVE_REVERSE_CLIENT, 0, std::string("h:1\0", 4), true},
        {"unignore", [] { postEvent(EVT_UNIGNORE_DEVICE, aci(0, 2, "1234:5678")); }, MSG_UNIGNORE_DEVICE, 0,
         std::string("1234:5678\0", 10), false},
        {"list reverse", [] { postEvent(EVT_LIST_REVERSE_CLIENTS, StringPayload("SERIAL-2")); },
         MSG_LIST_REVERSE_CLIENTS, 0, "", false},
        {"list ignored", [] { postEvent(EVT_LIST_IGNORED_DEVICES, aci(0, 2)); }, MSG_LIST_IGNORED, 0, "", false},
        {"bound time", [] { postEvent(EVT_GET_BOUND_TIME, aci(9, 2)); }, MSG_GET_BOUND_TIME, 9, "", false},
        {"relay on",
         [] {
             ToggleSkyloomPayload p;
             p.serverSerial = "SERIAL-2";
             p.on = true;
             postEvent(EVT_TOGGLE_SKYLOOM, p);
         },
         MSG_TOGGLE_SKYLOOM, 0, "\x01", true},
        {"claim port", [] { postEvent(EVT_CLAIM_PORT, QualifiedAddressPayload(9, 2)); }, MSG_CLAIM_PORT, 9, "", true},
        {"release port", [] { postEvent(EVT_RELEASE_PORT, QualifiedAddressPayload(9, 2)); }, MSG_RELEASE_PORT, 9, "",
         true},
        {"last access", [] { postEvent(EVT_GET_LAST_ACCESS, QualifiedAddressPayload(9, 2)); }, MSG_GET_LAST_ACCESS, 9,
         "", false},
        {"autoprobe off", [] { postEvent(EVT_AUTOPROBE_OFF, QualifiedAddressPayload(9, 2)); }, MSG_AUTOPROBE_OFF, 0, "",
         false},
        {"autoprobe on", [] { postEvent(EVT_AUTOPROBE_ON, QualifiedAddressPayload(9, 2)); }, MSG_AUTOPROBE_ON, 0, "",
         false},
        {"gadgets", [] { postEvent(EVT_GET_GADGETS, QualifiedAddressPayload(9, 2)); }, MSG_GET_GADGETS, 9, "", false},
        {"send to gadget",
         [] {
             SendToGadgetPayload p;
             p.address = 9;
             // Two connection ids are involved. This one selects the handler that sends, while the
             // target id is the payload, as two bytes with the low one first.
             p.myConnectionId = 2;
             p.targetConnectionId = 5;
             postEvent(EVT_SEND_TO_GADGET, p);
         },
         MSG_SEND_TO_GADGET, 9, std::string("\x05\0", 2), false},
    };
    // Some requests are held back from older servers, so the version is set high enough for all
    // the cases.
    link2.setVersion(5, 0, 0);
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        link1.sent.clear();
        link2.sent.clear();
        passedOn->clear();
        c.post();
        pumpPending();
        // The first handler sees the same event and must stay silent, or the request would reach a
        // second server.
        EXPECT_TRUE(link1.sent.empty());
        ASSERT_EQ(link2.sent.size(), 1u);
        const Message& m = link2.sent[0];
        EXPECT_EQ(m.type(), c.type);
        EXPECT_EQ(uint32_t(m.header().address), c.address);
        EXPECT_EQ(m.payloadLength(), c.payload.size());
        EXPECT_EQ(payloadBytes(m), c.payload);
        // An event that is passed on arrives once, even though two handlers have seen it.
        EXPECT_EQ(passedOn->size(), c.passedOn ? 1u : 0u);
    }
}

TEST_F(ProtocolRequestsTest, RequestsForNoKnownConnectionArePassedOnAndSendNothing)
{
    // No handler has connection 7, so nobody sends anything.
    postEvent(EVT_PERFORM_USE_DEVICE, QualifiedAddressPayload(5, 7));
    // This request ends at the handler when its connection exists. It is passed on here because a
    // handler may swallow a request only if it is its own.
    postEvent(EVT_GET_LAST_ACCESS, QualifiedAddressPayload(5, 7));
    // The trailing blank makes this a different serial: the comparison is exact and nothing is
    // trimmed.
    postEvent(EVT_LIST_REVERSE_CLIENTS, StringPayload("SERIAL-2 "));
    postEvent(EVT_SEND_DEVICE_PASSWORD, aci(5, 7, "x"));
    pumpPending();
    EXPECT_TRUE(link1.sent.empty());
    EXPECT_TRUE(link2.sent.empty());
    EXPECT_EQ(passedOn->size(), 4u);
}

TEST_F(ProtocolRequestsTest, StopUsingTellsTheDriverBeforeTheReleaseIsSent)
{
    // Stopping involves two parties. The local driver is told which device on which connection to
    // let go, and the server gets the unbind for the same address.
    postEvent(EVT_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(12, 1));
    pumpPending();
    ASSERT_EQ(driver.unbinds.size(), 1u);
    EXPECT_EQ(driver.unbinds[0], std::make_pair(uint32_t(12), uint16_t(1)));
    ASSERT_EQ(link1.sent.size(), 1u);
    EXPECT_EQ(link1.sent[0].type(), MSG_UNBIND);
    EXPECT_EQ(uint32_t(link1.sent[0].header().address), 12u);
    EXPECT_TRUE(link2.sent.empty());
    EXPECT_EQ(passedOn->size(), 1u);
}

TEST_F(ProtocolRequestsTest, TypedPasswordsGoAsDigestPlusPrefixAndSavedDigestsUnchanged)
{
    // The kind travels as the number of the event: 0 for a password as typed, 1 for a digest saved
    // earlier.
    struct Case {
        const char* text;
        int kind;
        std::string payload;
    };
    // A typed text is split at its first backslash. The part behind it is hashed with MD5, and the
    // part before it follows the 32 hex digits as it is, so dom\secret gives the digest of secret
    // and then dom. Without a backslash, or with nothing before it, the digest stands alone. A
    // saved text is already in this form, and hashing it again would spoil it.
    const Case cases[] = {
        {"dom\\secret", 0, "5ecv2249bey6g5r94uox5068e9i8vh86yqv"},
        {"secret", 0, "5eb65d433a752f20d1da4eb86c784c8a"},
        {"\\x", 0, "9dd4e461268c8034f5c8564e155c67a6"},
        {"user\\", 0, "d41d8cd98f00b204e9800998ecf8427euser"},
        {"a\\b\\c", 0, md5Hex("b\\c") + "a"},  // split at the first backslash only
        {"5ecv2249bey6g5r94uox5068e9i8vh86yqv", 1, "5ecv2249bey6g5r94uox5068e9i8vh86yqv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        link1.sent.clear();
        passedOn->clear();
        postEvent(EVT_SEND_DEVICE_PASSWORD, aci(7, 1, c.text), c.kind);
        pumpPending();
        ASSERT_EQ(link1.sent.size(), 1u);
        EXPECT_EQ(link1.sent[0].type(), MSG_DEVICE_PASSWORD);
        EXPECT_EQ(uint32_t(link1.sent[0].header().address), 7u);
        EXPECT_EQ(payloadBytes(link1.sent[0]), c.payload);
        // The event with the password ends at the handler and is not seen by older listeners.
        EXPECT_EQ(passedOn->size(), 0u);
    }
}

TEST_F(ProtocolRequestsTest, VersionGatesSendNothingToOlderServers)
{
    IgnoreDevicePayload ignore;
    ignore.idVendor = 1;
    ignore.idProduct = 2;
    ignore.connectionId = 1;
    ignore.deviceSerial = "never sent";
    // With this off the serial must stay out of the message, even though the event has one.
    ignore.qualifyBySerial = false;

    // One revision below the limit: the request is not sent, and a message box names the needed
    // version and the present one.
    link1.setVersion(2, 4, 2);
    postEvent(EVT_IGNORE_DEVICE, ignore);
    pumpPending();
    EXPECT_TRUE(link1.sent.empty());
    ASSERT_EQ(passedOn->count(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX), 1u);
    EXPECT_EQ(passedOn->payload<MessageBoxEvent>(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX).message,
              "Only supported with server version 2.4.3 or later.\n\nThis server is version 2.4.2");

    link1.setVersion(2, 4, 3);
    postEvent(EVT_IGNORE_DEVICE, ignore);
    pumpPending();
    ASSERT_EQ(link1.sent.size(), 1u);
    // 33 header bytes and the fixed 133 of the payload. The size stays the same without a serial.
    EXPECT_EQ(link1.sent[0].size(), 166u);
    // Only the two ids are set, 1 and 2 with the low byte first. The flag and the 128 serial bytes
    // are zero: 1 + 128 = 129.
    EXPECT_EQ(payloadBytes(link1.sent[0]), std::string("\x01\0\x02\0", 4) + std::string(129, '\0'));

    struct Gate {
        uint8_t major, minor, revision;
        bool sends;
    };
    // The version is compared from the major number down, not number by number: 3.99.99 is too old
    // for 4.8.1 although its other parts are larger, and 4.9.0 is new enough although its revision
    // is 0.
    for (const Gate& g : {Gate {4, 8, 0, false}, Gate {4, 7, 9, false}, Gate {3, 99, 99, false},
                          Gate {4, 8, 1, true}, Gate {4, 9, 0, true}, Gate {5, 0, 0, true}}) {
        SCOPED_TRACE(testing::Message() << int(g.major) << "." << int(g.minor) << "." << int(g.revision));
        link1.sent.clear();
        passedOn->clear();
        link1.setVersion(g.major, g.minor, g.revision);
        postEvent(EVT_GET_GADGETS, QualifiedAddressPayload(4, 1));
        pumpPending();
        EXPECT_EQ(link1.sent.size(), g.sends ? 1u : 0u);
        EXPECT_EQ(passedOn->size(), 0u);  // consumed either way, and nothing shown
    }
}

TEST_F(ProtocolRequestsTest, RenameByHostAndPortMatchesNameOrPeerAddressWithThePort)
{
    link1.facts.hostname = "lab-hub";
    link1.transport.setPeer("192.168.7.7");
    // link2 reports no host name: its transport's host text decides.
    struct Case {
        const char* host;
        int port;
        size_t on1, on2;
    };
    const Case cases[] = {
        {"lab-hub", 7575, 1, 0},      {"192.168.7.7", 7575, 1, 0}, {"192.168.7.7", 7576, 0, 0},
        {"10.0.0.1", 7575, 0, 0},     {"10.0.0.2", 7576, 0, 1},    {"10.0.0.2", 7575, 0, 0},
    };
    // Both handlers see each rename, so the counts of both links are checked: at most one of them
    // may send.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.host << ":" << c.port);
        link1.sent.clear();
        link2.sent.clear();
        RenameServerByHostnamePortEvent e;
        e.host = c.host;
        e.port = c.port;
        e.newName = "Renamed";
        postEvent(EVT_RENAME_SERVER_BY_HOST_PORT, e);
        pumpPending();
        EXPECT_EQ(link1.sent.size(), c.on1);
        EXPECT_EQ(link2.sent.size(), c.on2);
    }
}

TEST_F(ProtocolRequestsTest, UnboundHandlersNoLongerAnswer)
{
    // The handler object still exists and is destroyed later in TearDown. It has merely stopped
    // listening, so the request for its connection goes past it to the older sink.
    second->unbindRequestHandlers();
    postEvent(EVT_PERFORM_USE_DEVICE, QualifiedAddressPayload(5, 2));
    pumpPending();
    EXPECT_TRUE(link2.sent.empty());
    EXPECT_EQ(passedOn->size(), 1u);
}
