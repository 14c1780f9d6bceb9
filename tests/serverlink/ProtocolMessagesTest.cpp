// Server messages through the protocol handler: events, driver hand-over, rewrites and
// the refusal of messages too short for what their handler reads.
#include <wx/defs.h>  // message box style flags

#include "core/AppPayloads.h"
#include "core/DeviceEvent.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "core/RequestPayloads.h"
#include "core/Translation.h"
#include "serverlink/PendingCompletions.h"
#include "tests/serverlink/ProtocolTestSupport.h"
#include "tests/support/EventSink.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WxTestEnvironment.h"

namespace {
// Runs one handler with a fake link and a recording driver on the test's own thread. A test feeds
// a server message and then reads what came out at three places: events in a sink, messages in the
// driver, and messages sent on the link.
class ProtocolMessagesTest : public WxLoopTest {
protected:
    void SetUp() override
    {
        WxLoopTest::SetUp();
        // The driver is handed over as a callback, not as a pointer, so a test can clear
        // withDriver after the handler was built and the handler then finds no driver.
        handler = std::make_unique<ProtocolHandler>(&link, [this] { return withDriver ? &driver : nullptr; });
    }
    void TearDown() override
    {
        // The handler goes before the base class takes its environment down, because it is bound
        // to events of that environment.
        handler.reset();
        WxLoopTest::TearDown();
    }
    void feed(Message msg)
    {
        // dispatch runs the message handler directly, without the handler thread. The events it
        // posts are only queued, so they must be pumped before a sink can see them; that is why
        // expectations may follow a feed at once.
        handler->dispatch(std::move(msg));
        pumpPending();
    }

    // The id 3 decides which events concern this handler: requests carrying 3 are its own, those
    // carrying 4 belong to somebody else. Host and port reappear in the texts of message boxes.
    FakeLink link {3, "server.example", 7575};
    RecordingDriver driver;
    bool withDriver = true;
    std::unique_ptr<ProtocolHandler> handler;
};

// A device record of the given payload length with every field set to a recognisable value.
Message deviceRecord(uint32_t payloadLength, uint8_t flags)
{
    // Offsets here count from the start of the message, and the payload begins at 33. A payload of
    // 226 bytes therefore ends before offset 259, just after the five single bytes at 254 to 258.
    Message m = incoming(MSG_DEVICE_INFO, payloadLength);
    writeField<uint16_t>(m, 33, 0x0781);
    writeField<uint16_t>(m, 35, 0x5567);
    writeText(m, 37, 64, "SanDisk");
    writeText(m, 101, 64, "Cruzer Blade");
    writeField<uint32_t>(m, 165, 0x10203);
    writeField<uint8_t>(m, 169, flags);
    // Arrays are filled with a running value from a different start for each one, so a field
    // copied from the wrong offset shows up: the last byte of this one is 0xA0 + 15 = 0xAF.
    for (int i = 0; i < 16; ++i)
        m.data()[170 + i] = uint8_t(0xA0 + i);
    const uint8_t ip[4] = {192, 168, 1, 9};
    std::memcpy(m.data() + 186, ip, 4);
    writeText(m, 190, 64, "stick");
    m.data()[254] = 1;
    m.data()[255] = 2;
    m.data()[256] = 8;
    m.data()[257] = 6;
    m.data()[258] = 0x50;
    // The second half exists only in the long record. It starts at 259, which is already one past
    // the end of the short one, and its last text ends at 572 + 32 = 604 = 33 + 571.
    if (payloadLength >= 571) {
        writeText(m, 259, 64, "alice (laptop)");
        for (int i = 0; i < 16; ++i)
            m.data()[323 + i] = uint8_t(i);
        writeText(m, 339, 128, "4C530001");
        writeText(m, 467, 64, "laptop");
        m.data()[531] = 1;
        m.data()[532] = 4;
        writeField<uint32_t>(m, 533, 77);
        for (int i = 0; i < 16; ++i)
            m.data()[537 + i] = uint8_t(0x30 + i);
        m.data()[553] = 9;
        for (int i = 0; i < 16; ++i)
            m.data()[554 + i] = uint8_t(0x60 + i);
        m.data()[570] = 11;
        m.data()[571] = 7;
        writeText(m, 572, 32, "2026-12-17 10:00:00");
    }
    return m;
}
}

TEST_F(ProtocolMessagesTest, DeviceRecordsOfBothSizesBecomeDeviceEventsWithEveryField)
{
    EventSink sink({EVT_DEVICE_CHANGED});
    // The order of these two feeds matters, as the payloads are fetched by index below: 0 is the
    // short record, 1 the long one. The flags 0x06 have a bit set above the low two, so 0x06 & 3
    // gives state 2.
    feed(deviceRecord(226, 0x06));
    feed(deviceRecord(571, 0x03));
    ASSERT_EQ(sink.size(), 2u);

    auto small = sink.payload<DeviceEvent>(EVT_DEVICE_CHANGED, 0);
    EXPECT_EQ(small.state, 2);  // only the two low flag bits count
    EXPECT_EQ(small.idVendor, 0x0781);
    EXPECT_EQ(small.idProduct, 0x5567);
    EXPECT_EQ(small.vendor, "SanDisk");
    EXPECT_EQ(small.product, "Cruzer Blade");
    EXPECT_EQ(small.address, 0x10203u);
    EXPECT_EQ(small.connectionId, 3);
    EXPECT_EQ(small.nickname, "stick");
    EXPECT_EQ(small.boundConnectionIp[0], 192);
    EXPECT_EQ(small.boundConnectionIp[3], 9);
    EXPECT_EQ(small.boundConnectionUUID[15], 0xAF);
    EXPECT_EQ(small.numConfigurations, 1);
    EXPECT_EQ(small.numInterfacesInFirstConfiguration, 2);
    EXPECT_EQ(small.firstInterfaceClass, 8);
    EXPECT_EQ(small.firstInterfaceSubClass, 6);
    EXPECT_EQ(small.firstInterfaceProtocol, 0x50);
    // Fields that the short record does not carry must hold their empty defaults, not bytes read
    // from behind the message.
    EXPECT_EQ(small.clientId, "");
    EXPECT_EQ(small.deviceSerial, "");
    EXPECT_EQ(small.boundClientHostname, "");
    EXPECT_FALSE(small.hideClientInfo);
    EXPECT_EQ(small.parentHubAddress, 0u);
    EXPECT_EQ(small.numPorts, 0);
    EXPECT_EQ(small.boundTime, "");
    // Taken from the connection.
    EXPECT_EQ(small.serverName, "Server3");
    EXPECT_EQ(small.serverSerial, "SERIAL-3");
    EXPECT_EQ(small.serverInterfaceName, "eth0");
    EXPECT_EQ(small.connectionUUID[0], 0x13);
    EXPECT_FALSE(small.badSerial);

    auto full = sink.payload<DeviceEvent>(EVT_DEVICE_CHANGED, 1);
    EXPECT_EQ(full.state, 3);
    EXPECT_EQ(full.clientId, "alice (laptop)");
    EXPECT_EQ(full.boundConnectionIp6[15], 15);
    EXPECT_EQ(full.deviceSerial, "4C530001");
    EXPECT_EQ(full.boundClientHostname, "laptop");
    EXPECT_TRUE(full.hideClientInfo);
    EXPECT_EQ(full.parentHubPort, 4);
    EXPECT_EQ(full.parentHubAddress, 77u);
    EXPECT_EQ(full.parentHubContainerID[1], 0x31);
    EXPECT_EQ(full.parentHubContainerIDPrefix, 9);
    EXPECT_EQ(full.containerID[2], 0x62);
    EXPECT_EQ(full.containerIDPrefix, 11);
    EXPECT_EQ(full.numPorts, 7);
    EXPECT_EQ(full.boundTime, "2026-12-17 10:00:00");
    // Device records end as events; the driver gets neither of them.
    EXPECT_EQ(driver.count(), 0u);
}

TEST_F(ProtocolMessagesTest, BindResultsMapToEventsAndOnlySuccessReachesTheDriverAfterTheEvent)
{
    // One answer of the server and what must come of it: the event posted, the result it carries
    // and whether the driver gets the message too.
    struct Case {
        int32_t server;
        int event;
        int32_t mapped;
        bool toDriver;
    };
    // The client's result codes differ from the server's: 1 becomes 0, -1 becomes 1, and -7, -8
    // and -9 become 6, 7 and 8. Both 5 and 0 end as 4, so 0 is no success here. For -6 another
    // event is posted, which has no result, and the 0 in its row is not compared.
    const Case cases[] = {
        {1, EVT_BIND_ACK, 0, true},  {-1, EVT_BIND_ACK, 1, false}, {-6, EVT_DEVICE_USE_PENDING, 0, false},
        {-7, EVT_BIND_ACK, 6, false}, {-8, EVT_BIND_ACK, 7, false}, {-9, EVT_BIND_ACK, 8, false},
        {5, EVT_BIND_ACK, 4, false},  {0, EVT_BIND_ACK, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        // A new sink for each case keeps the events of earlier cases out of the comparison. The
        // driver lives on through the loop, which is why its count is compared as a difference.
        EventSink sink({EVT_BIND_ACK, EVT_DEVICE_USE_PENDING}, true);
        const size_t before = driver.count();
        // The device has to be asked for again in every round, since an answer uses the request up
        // and the next acknowledgement would be refused as unsolicited.
        postEvent(EVT_PERFORM_USE_DEVICE, QualifiedAddressPayload(42, 3));
        pumpPending();
        feed(withResult(MSG_BIND_ACK, c.server, 42));
        ASSERT_EQ(sink.ids(), std::vector<int>({c.event}));
        if (c.event == EVT_BIND_ACK) {
            auto ack = sink.payload<BindAckEvent>(EVT_BIND_ACK);
            EXPECT_EQ(ack.result, c.mapped);
            EXPECT_EQ(ack.address, 42u);
            EXPECT_EQ(ack.connectionId, 3);
        } else {
            auto pending = sink.payload<QualifiedAddressPayload>(EVT_DEVICE_USE_PENDING);
            EXPECT_EQ(pending.address, 42u);
            EXPECT_EQ(pending.connectionId, 3);
        }
        EXPECT_EQ(driver.count() - before, c.toDriver ? 1u : 0u);
    }
    // Of the eight cases a single one, server result 1, may have reached the driver.
    ASSERT_EQ(driver.count(), 1u);
    EXPECT_EQ(driver.received[0].type(), MSG_BIND_ACK);
    EXPECT_EQ(driver.connections[0], 3);
    // The driver notes whether events were already queued when it was called. The order matters to
    // listeners, who learn of the bind before anything the driver posts in response.
    EXPECT_TRUE(driver.eventsQueuedFirst[0]);
}

// A bind acknowledgement counts only for a device this client asked for (a use or a
// device password): any other is logged, handed back to the server when it succeeded, and
// never reaches the driver or the device-use logic. A queued bind stays asked for.
TEST_F(ProtocolMessagesTest, UnsolicitedBindAcknowledgementsAreRefusedAndReleased)
{
    // Both possible outcomes of an acknowledgement are watched, so a refused one cannot slip
    // through as a pending notice.
    EventSink sink({EVT_BIND_ACK, EVT_DEVICE_USE_PENDING}, true);
    LineLogCapture log;
    postEvent(EVT_PERFORM_USE_DEVICE, QualifiedAddressPayload(7, 3));
    // This request names connection 4. The handler of connection 3 neither sends a bind for it nor
    // remembers address 8 as asked for.
    postEvent(EVT_PERFORM_USE_DEVICE, QualifiedAddressPayload(8, 4));  // another connection's
    pumpPending();
    // A refusal is an answer as well: it produces its event and ends the request for address 7, so
    // the success for 7 further down comes too late.
    feed(withResult(MSG_BIND_ACK, -1, 7));   // the asked device refused ...
    feed(withResult(MSG_BIND_ACK, 1, 1234));  // ... and another one bound instead
    feed(withResult(MSG_BIND_ACK, 1, 8));
    feed(withResult(MSG_BIND_ACK, 1, 7));    // answered already
    EXPECT_EQ(sink.ids(), std::vector<int>({EVT_BIND_ACK}));
    EXPECT_EQ(driver.count(), 0u);
    // The three are 1234, which was never requested, 8, which was requested elsewhere, and the
    // second answer for 7.
    EXPECT_EQ(log.count("did not ask for"), 3u);
    std::vector<std::pair<uint8_t, uint32_t>> sent;
    for (const Message& m : link.sent)
        sent.push_back({m.type(), uint32_t(m.header().address)});
    // The bind comes from the request for 7. Each refused success is followed by an unbind, so the
    // server does not keep a device bound that this client will not use. The refusal with -1 sends
    // nothing, because nothing was bound.
    const std::vector<std::pair<uint8_t, uint32_t>> expected = {
        {MSG_BIND, 7}, {MSG_UNBIND, 1234}, {MSG_UNBIND, 8}, {MSG_UNBIND, 7}};
    EXPECT_EQ(sent, expected);

    sink.clear();
    // Sending a device password counts as asking for the device, just like a use request.
    AddressConnIdStringPayload password(9, 3, "secret");
    postEvent(EVT_SEND_DEVICE_PASSWORD, password);
    pumpPending();
    // A result of -6 leaves the request open. Were it used up here, the grant in the next message
    // would be refused and the device released again.
    feed(withResult(MSG_BIND_ACK, -6, 9));  // queued by the server
    feed(withResult(MSG_BIND_ACK, 1, 9));   // then granted
    EXPECT_EQ(sink.ids(), std::vector<int>({EVT_DEVICE_USE_PENDING, EVT_BIND_ACK}));
    EXPECT_EQ(driver.count(), 1u);
}

TEST_F(ProtocolMessagesTest, UnbindFailureShowsAMessageAndKeepsTheDeviceAttached)
{
    EventSink sink({EVT_UNBIND_ACK, EVT_DISPLAY_COALESCABLE_MESSAGE_BOX}, true);
    // With -1 the unbind event is withheld and the driver is not told, so both go on treating the
    // device as attached. The user sees an error box instead.
    feed(withResult(MSG_UNBIND_ACK, -1, 9));
    ASSERT_EQ(sink.ids(), std::vector<int>({EVT_DISPLAY_COALESCABLE_MESSAGE_BOX}));
    auto box = sink.payload<MessageBoxEvent>(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX);
    EXPECT_EQ(box.message, "There was an error unsharing this device");
    EXPECT_EQ(box.style, wxOK | wxICON_ERROR);
    EXPECT_EQ(driver.count(), 0u);

    sink.clear();
    // A result other than 1 need not be a failure: 2 goes out in the event as it is, and the
    // driver gets the message.
    feed(withResult(MSG_UNBIND_ACK, 2, 9));
    ASSERT_EQ(sink.ids(), std::vector<int>({EVT_UNBIND_ACK}));
    auto ack = sink.payload<UnbindAckEvent>(EVT_UNBIND_ACK);
    EXPECT_EQ(ack.result, 2);
    EXPECT_EQ(ack.address, 9u);
    ASSERT_EQ(driver.count(), 1u);
    EXPECT_EQ(driver.received[0].type(), MSG_UNBIND_ACK);
}

TEST_F(ProtocolMessagesTest, RepliesForTheDriverPassUnchangedOrAreFreedWithoutOne)
{
    // These replies have no event of their own to check here. The type is also stored as the
    // sequence number, so that a received message can be traced back to the one that was fed.
    for (uint8_t type : {19, 21, 23, 27, 29, 31, 32, 34, 37, 71, 73}) {
        Message m = incoming(type, 40, 5);
        m.header().sequenceNumber = type;
        feed(std::move(m));
    }
    ASSERT_EQ(driver.count(), 11u);
    // Index 8 is the ninth type in the list, 37. Type, sequence number and payload length must all
    // have survived the hand-over.
    EXPECT_EQ(driver.received[8].type(), 37);
    EXPECT_EQ(uint32_t(driver.received[8].header().sequenceNumber), 37u);
    EXPECT_EQ(driver.received[8].payloadLength(), 40u);

    // From here on the callback returns null. A message meant for the driver is then dropped, and
    // the count stays at 11.
    withDriver = false;
    EventSink sink({EVT_BIND_ACK});
    feed(incoming(19, 40, 5));
    // The acknowledgement below needs a request first, with or without a driver; otherwise it
    // would be refused and no event would go out.
    postEvent(EVT_PERFORM_USE_DEVICE, QualifiedAddressPayload(5, 3));
    pumpPending();
    feed(withResult(MSG_BIND_ACK, 1, 5));  // the event still goes out
    EXPECT_EQ(driver.count(), 11u);
    EXPECT_EQ(sink.size(), 1u);

    // Types without a handler are freed quietly.
    LineLogCapture log;
    // An unknown type is not treated as an error: no event, no driver call and no log line, so a
    // server may send types this client does not handle.
    for (uint8_t type : {0, 2, 3, 100, 255})
        feed(incoming(type, 8));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ProtocolMessagesTest, EveryHandlerRefusesAPayloadOneByteShortOfWhatItReads)
{
    // A message type and the number of payload bytes that must be present before its handler may
    // read anything.
    struct Case {
        uint8_t type;
        uint32_t fixed;
    };
    // The sizes follow from the layouts. A server notice has its text at offset 65, so 65 - 33 =
    // 32 bytes come before it. A configuration change needs a 128-byte name and a 37-byte serial,
    // 165 together. A control transfer reply needs 8 setup bytes, a status and a length, 16
    // together.
    const Case cases[] = {
        {MSG_UNBIND_ACK, 4},          {MSG_CTRL_TRANSFER_ACK, 16}, {MSG_DEVICE_INFO, 226},
        {MSG_BULK_TRANSFER_ACK, 4},   {MSG_CLEAR_HALT_ACK, 4},     {MSG_ISO_TRANSFER_ACK, 12},
        {MSG_BIND_ACK, 4},            {MSG_SERVER_CONFIG_CHANGED, 165}, {MSG_SERVER_NOTICE, 32},
        {MSG_PORT_POWER_ACK, 4},      {MSG_ISO_TRANSFER_ACK_PACKED, 12}, {MSG_GET_BOUND_TIME_ACK, 8},
        {MSG_GET_LAST_ACCESS_ACK, 4}, {MSG_GET_GADGETS_ACK, 4},
    };
    EventSink sink({EVT_UNBIND_ACK, EVT_DEVICE_CHANGED, EVT_BIND_ACK, EVT_DEVICE_USE_PENDING, EVT_SERVER_CONFIG_CHANGED,
                    EVT_DISPLAY_SINGLE_MESSAGE_BOX, EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, EVT_PORT_POWER_CONTROL_ACK,
                    EVT_GET_BOUND_TIME_ACK, EVT_GET_LAST_ACCESS_ACK, EVT_GET_GADGETS_ACK},
                   true);
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.type));
        // The log is captured anew for each message, so the count below is exactly one refusal per
        // type.
        LineLogCapture log;
        Message m = incoming(c.type, c.fixed - 1, 1);
        // Non-zero bytes, so a handler that read them would act on them.
        std::memset(m.payload(), 0x01, c.fixed - 1);
        feed(std::move(m));
        EXPECT_EQ(sink.size(), 0u);
        EXPECT_EQ(driver.count(), 0u);
        // This line is what ties the silence to the length. The bind acknowledgement, for one, was
        // not asked for and would give no event in any case, but then the log would say something
        // else.
        EXPECT_EQ(log.count("needed"), 1u);
    }

    // A hub answer too short for its completion: taken out, never run.
    bool ran = false;
    // The completion captures a local variable by reference, so it must be out of the table before
    // the test ends; the last expectation here confirms that.
    uint64_t token = PendingCompletions::instance().registerCompletion([&](const Message&) { ran = true; });
    // The answer holds a 4-byte result, so 3 bytes are one too few. The token is read from the
    // header and is valid all the same, which lets the handler find the entry and discard it.
    Message hub = incoming(MSG_HUB_REQUEST_ACK, 3);
    hub.header().completionToken = token;
    feed(std::move(hub));
    EXPECT_FALSE(ran);
    EXPECT_FALSE(PendingCompletions::instance().takeCompletion(token));
}

TEST_F(ProtocolMessagesTest, ServerTextsAndSmallAnswersBecomeTheirEvents)
{
    EventSink sink({EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, EVT_DISPLAY_SINGLE_MESSAGE_BOX, EVT_PORT_POWER_CONTROL_ACK,
                    EVT_LIST_REVERSE_CLIENTS_ACK, EVT_USE_DEVICE, EVT_LIST_IGNORED_DEVICES_ACK, EVT_GET_BOUND_TIME_ACK,
                    EVT_GET_LAST_ACCESS_ACK, EVT_SERVER_CONFIG_CHANGED},
                   true);
    Message text = incoming(MSG_SERVER_MESSAGE, 12);
    writeText(text, 33, 12, "Disk full");
    feed(std::move(text));
    // The four letters fill the payload completely and no zero follows. The text has to end at the
    // payload length; reading on to a terminator would run past the message.
    Message unterminated = incoming(MSG_SERVER_MESSAGE, 4);
    std::memcpy(unterminated.payload(), "ABCD", 4);
    feed(std::move(unterminated));
    // The text begins after 32 leading bytes, at offset 65, and the payload of 40 leaves 8 bytes
    // for it.
    Message notice = incoming(MSG_SERVER_NOTICE, 40);
    writeText(notice, 65, 8, "Update");
    feed(std::move(notice));
    feed(withResult(MSG_PORT_POWER_ACK, 1168, 12));
    Message list = incoming(MSG_LIST_REVERSE_CLIENTS_ACK, 20);
    writeText(list, 33, 20, "10.0.0.5:7573");
    feed(std::move(list));
    // Two different messages lead to the same event. The device is named by the address in the
    // header, so the first needs no payload at all, and the addresses 21 and 22 tell the two
    // events apart.
    feed(incoming(MSG_REQUEST_USE, 0, 21));
    feed(incoming(MSG_SEND_TO_GADGET, 2, 22));
    Message ignored = incoming(MSG_LIST_IGNORED_ACK, 6);
    writeText(ignored, 33, 6, "a,b");
    feed(std::move(ignored));
    Message bound = incoming(MSG_GET_BOUND_TIME_ACK, 8, 23);
    // The value needs more than 32 bits: cut to 32 it would arrive as 0x23456789.
    writeField<int64_t>(bound, 33, 0x123456789LL);
    feed(std::move(bound));
    // The server sends 32 bits here, while the event holds a wider time. The sign must be kept, or
    // -5 would turn into 4294967295 - 4 = 4294967291.
    feed(withResult(MSG_GET_LAST_ACCESS_ACK, -5, 24));
    // The payload is longer than the required 165 bytes because the fields at 202 and 220 lie
    // behind the serial, which ends before offset 198.
    Message config = incoming(MSG_SERVER_CONFIG_CHANGED, 192);
    writeText(config, 33, 128, "Renamed");
    writeText(config, 161, 37, "SERIAL-3");
    config.data()[202] = 1;
    writeField<uint32_t>(config, 220, 1234);
    feed(std::move(config));

    // Eleven messages were fed and each gives one event, so nothing was lost, refused or reported
    // twice.
    ASSERT_EQ(sink.size(), 11u);
    EXPECT_EQ(sink.payload<MessageBoxEvent>(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, 0).message,
              "Disk full (server.example:7575)");
    EXPECT_EQ(sink.payload<MessageBoxEvent>(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, 0).style, wxOK | wxICON_INFORMATION);
    EXPECT_EQ(sink.payload<MessageBoxEvent>(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, 1).message,
              "ABCD (server.example:7575)");
    // A notice is shown exactly as sent. The server messages above get the host and port appended,
    // so the user can tell which server is speaking.
    EXPECT_EQ(sink.payload<MessageBoxEvent>(EVT_DISPLAY_SINGLE_MESSAGE_BOX).message, "Update");
    auto power = sink.payload<PortPowerControlAckPayload>(EVT_PORT_POWER_CONTROL_ACK);
    EXPECT_EQ(power.result, 1168);
    EXPECT_EQ(power.address, 12u);
    auto reverse = sink.payload<ListReverseClientsAckPayload>(EVT_LIST_REVERSE_CLIENTS_ACK);
    // The message holds just the list; the serial is added from the connection it came in on.
    EXPECT_EQ(reverse.serverSerial, "SERIAL-3");
    EXPECT_EQ(reverse.list, "10.0.0.5:7573");
    EXPECT_EQ(sink.payload<QualifiedAddressPayload>(EVT_USE_DEVICE, 0).address, 21u);
    EXPECT_EQ(sink.payload<QualifiedAddressPayload>(EVT_USE_DEVICE, 1).address, 22u);
    EXPECT_EQ(sink.payload<QualifiedAddressPayload>(EVT_USE_DEVICE, 1).connectionId, 3);
    // This answer travels as the plain string of the event, not as a payload object.
    EXPECT_EQ(sink.nth(EVT_LIST_IGNORED_DEVICES_ACK).GetString(), "a,b");
    EXPECT_EQ(sink.payload<QuafliedAddressTimePayload>(EVT_GET_BOUND_TIME_ACK).time, 0x123456789LL);
    EXPECT_EQ(sink.payload<QuafliedAddressTimePayload>(EVT_GET_LAST_ACCESS_ACK).time, -5);
    auto changed = sink.payload<ServerConfigChangedEvent>(EVT_SERVER_CONFIG_CHANGED);
    EXPECT_EQ(changed.serverName, "Renamed");
    EXPECT_EQ(changed.skyloomAvailable, 1);
    EXPECT_EQ(changed.skyloomPin, 1234u);
    EXPECT_EQ(changed.connectionId, 3);
}

TEST_F(ProtocolMessagesTest, ServerTextThatIsATranslationKeyIsShownTranslated)
{
    const wxString key = "INSTALL_SERVICE_BUSY_USING_MSG";
    // Without a loaded translation, translate would return the key itself and the comparison at
    // the end would hold even if the handler translated nothing.
    ASSERT_NE(translate(key), key);
    EventSink sink({EVT_DISPLAY_COALESCABLE_MESSAGE_BOX}, true);
    Message text = incoming(MSG_SERVER_MESSAGE, 64);
    writeText(text, 33, 64, key);
    feed(std::move(text));
    // The translation applies to the server's text alone, and the host and port are added
    // afterwards. With the suffix already in place the key would no longer be found.
    EXPECT_EQ(sink.payload<MessageBoxEvent>(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX).message,
              translate(key) + " (server.example:7575)");
}

TEST_F(ProtocolMessagesTest, AdministrationAnswersAreCopiedUnchanged)
{
    EventSink sink({EVT_START_SERVER_ADMIN, EVT_REMOTE_EXEC_RESPONSE}, true);
    // The dialog data is accepted only as the answer to a request, so one is posted first.
    postIntEvent(EVT_REQUEST_SERVER_ADMIN, 3);
    pumpPending();
    Message gui = incoming(MSG_ADMIN_GUI, 5);
    // The bytes include a zero and values above 0x7F, which would be cut or changed if the data
    // passed through a string on its way.
    std::memcpy(gui.payload(), "\x01\x00\xFF\x7F\x02", 5);
    feed(std::move(gui));
    // An empty answer is valid and still gives an event, with no data in it.
    feed(incoming(MSG_REMOTE_EXEC_ACK, 0));
    auto admin = sink.payload<StartServerAdminPayload>(EVT_START_SERVER_ADMIN);
    EXPECT_EQ(admin.data, OwnedBytes({1, 0, 0xFF, 0x7F, 2}));
    EXPECT_EQ(admin.connectionId, 3);
    EXPECT_EQ(admin.connectionName, "Server3");
    EXPECT_TRUE(sink.payload<RemoteExecResponse>(EVT_REMOTE_EXEC_RESPONSE).data.empty());
}

// The administration dialog opens only as the answer to our own request, once per request,
// and a request for another connection does not count.
TEST_F(ProtocolMessagesTest, AdministrationDialogIsTakenOnlyAfterItWasAskedFor)
{
    EventSink sink({EVT_START_SERVER_ADMIN}, true);
    LineLogCapture log;
    // Nothing has been requested yet, so this message is dropped.
    feed(incoming(MSG_ADMIN_GUI, 4));
    // The request is for connection 4, so it does not entitle connection 3 to an answer and the
    // next message is dropped as well.
    postIntEvent(EVT_REQUEST_SERVER_ADMIN, 4);
    pumpPending();
    feed(incoming(MSG_ADMIN_GUI, 4));
    EXPECT_EQ(sink.size(), 0u);
    EXPECT_TRUE(log.contains("not asked for"));

    postIntEvent(EVT_REQUEST_SERVER_ADMIN, 3);
    pumpPending();
    feed(incoming(MSG_ADMIN_GUI, 4));
    // The first of these two used the request up; the second one finds none and opens no further
    // dialog.
    feed(incoming(MSG_ADMIN_GUI, 4));
    EXPECT_EQ(sink.size(), 1u);
}

TEST_F(ProtocolMessagesTest, GadgetCountIsBoundedByTheEntriesPresent)
{
    EventSink sink({EVT_GET_GADGETS_ACK}, true);
    struct Case {
        int32_t count;
        uint32_t entriesSent;
        int32_t expected;
    };
    // The count claimed by the server is limited from both sides: 5 with two entries present gives
    // 2, -1 gives 0, and 1 without any entry gives 0.
    for (const Case& c : {Case {2, 2, 2}, Case {5, 2, 2}, Case {-1, 1, 0}, Case {1, 0, 0}}) {
        // An entry takes 130 bytes after the 4-byte count. The 7 extra bytes are an incomplete
        // entry that must not count: two entries make 4 + 260 + 7 = 271, and (271 - 4) / 130
        // rounds down to 2.
        Message m = incoming(MSG_GET_GADGETS_ACK, 4 + c.entriesSent * 130 + 7, 66);
        writeField<int32_t>(m, 33, c.count);
        for (uint32_t i = 0; i < c.entriesSent; ++i)
            writeField<uint16_t>(m, 37 + i * 130, uint16_t(100 + i));
        feed(std::move(m));
    }
    ASSERT_EQ(sink.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        auto g = sink.payload<AvailableGadgetsPayload>(EVT_GET_GADGETS_ACK, i);
        const int32_t expected[] = {2, 2, 0, 0};
        EXPECT_EQ(g.count, expected[i]);
        // The entry bytes are cut to the accepted count too, so a reader who walks count entries
        // stays within them and the 7 extra bytes are gone.
        EXPECT_EQ(g.entries.size(), size_t(expected[i]) * 130);
        EXPECT_EQ(g.address, 66);
    }
    // Byte 130 is the first of the second entry. It holds the low byte of 100 + 1, which shows
    // that the entries were copied from the right offset.
    EXPECT_EQ(sink.payload<AvailableGadgetsPayload>(EVT_GET_GADGETS_ACK, 1).entries[130], 101);
}

TEST_F(ProtocolMessagesTest, HubAnswersRunTheirRegisteredCompletionOnce)
{
    // The table is reached through instance() and not owned by the handler, so a sender can
    // register a completion and the handler can find it by token alone.
    auto& table = PendingCompletions::instance();
    int32_t seen = 0;
    int runs = 0;
    uint64_t token = table.registerCompletion([&](const Message& answer) {
        seen = readResult(answer);
        ++runs;
    });
    // A token of 0 must not be given out, since an answer carrying 0 runs nothing, as the loop
    // below shows.
    EXPECT_NE(token, 0u);
    Message ack = withResult(MSG_HUB_REQUEST_ACK, 1168);
    ack.header().completionToken = token;
    feed(std::move(ack));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(seen, 1168);

    // The same token again, an unknown one and 0: freed, nothing runs.
    for (uint64_t t : {token, token + 1000, uint64_t(0)}) {
        Message again = withResult(MSG_HUB_REQUEST_ACK, 1);
        again.header().completionToken = t;
        feed(std::move(again));
    }
    EXPECT_EQ(runs, 1);

    // Taken back by the sender before the answer came.
    uint64_t cancelled = table.registerCompletion([&](const Message&) { ++runs; });
    // Taking a completion out hands it to the caller and removes it. An answer that arrives later
    // finds no entry, so the sender can give up without being called back afterwards.
    EXPECT_TRUE(table.takeCompletion(cancelled));
    Message late = withResult(MSG_HUB_REQUEST_ACK, 1);
    late.header().completionToken = cancelled;
    feed(std::move(late));
    EXPECT_EQ(runs, 1);
}

namespace {
// A configuration descriptor answer holding one interface descriptor.
Message configAnswer(uint32_t address, uint8_t interfaceClass, uint8_t protocol, int32_t status = 0)
{
    // The four descriptors are 9 + 9 + 7 + 7 = 32 bytes long, which agrees with the total length
    // in the configuration descriptor and with the length asked for in the setup packet.
    const uint8_t descriptors[] = {
        9, 2, 32, 0, 1, 1, 0, 0x80, 50,          // configuration
        9, 4, 0, 0, 2, interfaceClass, 6, protocol, 0,  // interface
        7, 5, 0x81, 2, 0, 2, 0,                  // endpoint
        7, 5, 0x02, 2, 0, 2, 0,
    };
    Message m = incoming(MSG_CTRL_TRANSFER_ACK, 16 + sizeof(descriptors), address);
    // A standard USB request to read a descriptor: request 6, with descriptor type 2,
    // configuration, in the high byte of the value. The reply repeats it, so the handler can tell
    // what the data is.
    const uint8_t setup[8] = {0x80, 6, 0, 2, 0, 0, 32, 0};
    std::memcpy(m.data() + 33, setup, 8);
    writeField<int32_t>(m, 41, status);
    // The reply states its own data length here, apart from the payload length. The test below
    // overwrites it with a false value.
    writeField<int32_t>(m, 45, int32_t(sizeof(descriptors)));
    std::memcpy(m.data() + 49, descriptors, sizeof(descriptors));
    return m;
}

// The state is a parameter because the handler lists a device while it is in state 1 and drops it
// again at state 0.
DeviceEvent massStorage(uint16_t connectionId, uint32_t address, uint8_t state)
{
    DeviceEvent d;
    d.connectionId = connectionId;
    d.address = address;
    d.state = state;
    d.numConfigurations = 1;
    d.firstInterfaceClass = 8;
    return d;
}
}

TEST_F(ProtocolMessagesTest, UasInterfaceIsHiddenOnlyForListedMassStorageWithoutServerSupport)
{
    LineLogCapture log;
    // The handler learns which devices are mass storage from the device events themselves, and
    // takes in those of its own connection.
    postEvent(EVT_DEVICE_CHANGED, massStorage(3, 50, 1));
    postEvent(EVT_DEVICE_CHANGED, massStorage(4, 51, 1));  // another connection's
    pumpPending();
    EXPECT_TRUE(handler->isMassStorageDevice(50));
    EXPECT_FALSE(handler->isMassStorageDevice(51));

    struct Case {
        uint32_t address;
        bool uasp;
        int32_t status;
        uint8_t protocolSeen;
    };
    // The first row meets all the conditions, and each of the others breaks one of them. In USB
    // mass storage, protocol 0x62 is UAS and 0x50 is bulk-only transport, so the rewrite makes the
    // device look like a plain bulk-only one.
    const Case cases[] = {
        {50, false, 0, 0x50},    // rewritten
        {50, true, 0, 0x62},     // the server passes UASP
        {51, false, 0, 0x62},    // not a listed device
        {50, false, -32, 0x62},  // failed request
    };
    for (const Case& c : cases) {
        link.uasp = c.uasp;
        feed(configAnswer(c.address, 8, 0x62, c.status));
        // The protocol is byte 7 of the interface descriptor, which follows the 9-byte
        // configuration descriptor at offset 49: 49 + 9 + 7 = 65.
        EXPECT_EQ(driver.received.back().data()[49 + 9 + 7], c.protocolSeen);
    }
    EXPECT_EQ(log.count("Skipping UASP for device 50 because server doesnt support it"), 1u);

    // A descriptor length that claims more than the message holds stays inside it.
    Message lying = configAnswer(50, 8, 0x62);
    // The message carries 32 descriptor bytes but claims 100000. The search for interfaces has to
    // stop at the end of the message, yet the interface that is present must still be rewritten.
    writeField<int32_t>(lying, 45, 100000);
    link.uasp = false;
    feed(std::move(lying));
    EXPECT_EQ(driver.received.back().data()[49 + 9 + 7], 0x50);

    // State 0 takes the device off the list, so a later device at the same address is not
    // rewritten by mistake.
    postEvent(EVT_DEVICE_CHANGED, massStorage(3, 50, 0));
    pumpPending();
    EXPECT_FALSE(handler->isMassStorageDevice(50));
}

namespace {
// One packet of a transfer: the size of its slot and the number of bytes that really arrived in
// it.
struct IsoPacket {
    uint32_t length;
    uint32_t actual;
};
// Builds a reply with 12 leading bytes, 12 bytes for each packet and then the received bytes back
// to back, without the gaps of the slots. With extraTail, bytes are added that no packet accounts
// for.
Message packedIso(const std::vector<IsoPacket>& packets, int32_t total, uint32_t extraTail = 0)
{
    uint32_t data = 0;
    for (const auto& p : packets)
        data += p.actual;
    Message m = incoming(MSG_ISO_TRANSFER_ACK_PACKED, 12 + 12 * uint32_t(packets.size()) + data + extraTail, 8);
    writeField<int32_t>(m, 33, total);
    writeField<int32_t>(m, 37, 0);
    writeField<int32_t>(m, 41, 77);
    uint32_t at = 45, fill = 45 + 12 * uint32_t(packets.size());
    // The value runs on over all packets, so a byte shows which packet it came from after
    // unpacking.
    uint8_t value = 1;
    for (const auto& p : packets) {
        writeField<uint32_t>(m, at, p.length);
        writeField<uint32_t>(m, at + 4, p.actual);
        at += 12;
        for (uint32_t i = 0; i < p.actual && fill < m.size(); ++i)
            m.data()[fill++] = value++;
    }
    return m;
}
}

TEST_F(ProtocolMessagesTest, PackedIsochronousRepliesAreUnpackedIntoFullSlots)
{
    // Packed, this is 12 + 36 + 6 = 54 bytes of payload. Unpacked, each packet gets its full 8
    // bytes: 12 + 36 + 24 = 72.
    feed(packedIso({{8, 4}, {8, 0}, {8, 2}}, 6));
    ASSERT_EQ(driver.count(), 1u);
    const Message& m = driver.received[0];
    EXPECT_EQ(m.type(), MSG_ISO_TRANSFER_ACK);
    EXPECT_EQ(m.payloadLength(), 72u);
    EXPECT_EQ(readField<int32_t>(m, 41), 77);
    // The slots start after the 12 leading bytes and three descriptors, at 45 + 36. The third
    // packet sits at 2 * 8 = 16 although the second one is empty, because a slot's place depends
    // on the lengths and not on the bytes received.
    const uint8_t* data = m.data() + 45 + 36;
    EXPECT_EQ(std::vector<uint8_t>(data, data + 4), std::vector<uint8_t>({1, 2, 3, 4}));
    EXPECT_EQ(std::vector<uint8_t>(data + 16, data + 18), std::vector<uint8_t>({5, 6}));

    // A failed transfer only changes its type.
    Message failed = packedIso({{8, 0}}, -71);
    feed(std::move(failed));
    ASSERT_EQ(driver.count(), 2u);
    EXPECT_EQ(driver.received[1].type(), MSG_ISO_TRANSFER_ACK);
    EXPECT_EQ(driver.received[1].payloadLength(), 24u);
}

TEST_F(ProtocolMessagesTest, InconsistentPackedIsochronousRepliesAreDropped)
{
    struct Case {
        const char* what;
        Message msg;
    };
    std::vector<Case> cases;
    cases.push_back({"total larger than the payload", packedIso({{8, 4}}, 400)});
    // The total of 4 agrees with the actual count, so the packet's own limit is the rule at work:
    // 4 bytes do not fit into a slot of 2.
    cases.push_back({"actual larger than the packet", packedIso({{2, 4}}, 4)});
    Message unequal = packedIso({{8, 4}, {8, 4}}, 8);
    // Offset 61 is the actual count in the second descriptor. The counts now give 4 + 2 = 6, while
    // the total still says 8.
    writeField<uint32_t>(unequal, 45 + 12 + 4, 2);  // the second packet now claims 2 of its 4 bytes
    cases.push_back({"actuals not summing to the total", std::move(unequal)});
    // Of 33 payload bytes, 12 lead and 4 are data. The remaining 17 are no multiple of 12, so no
    // whole number of descriptors fits.
    cases.push_back({"descriptor area not whole", packedIso({{8, 4}}, 4, 5)});
    // Both lengths together are 0xFFFFFFFE, which still fits into 32 bits, so it takes a limit on
    // the size to refuse them.
    cases.push_back({"lengths past the frame limit", packedIso({{0x7FFFFFFF, 1}, {0x7FFFFFFF, 1}}, 2)});
    // The lengths add up to 0x200000000. A 32-bit sum would wrap to 0 and pass a size limit, so
    // the sum has to be formed in a wider type.
    cases.push_back({"lengths overflowing 32 bits", packedIso({{0xFFFFFFFF, 1}, {0xFFFFFFFF, 1}, {2, 1}}, 3)});
    // The reference is not const because feed takes the message over from the case.
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        LineLogCapture log;
        feed(std::move(c.msg));
        EXPECT_EQ(driver.count(), 0u);
        EXPECT_EQ(log.count("Dropped packed isochronous reply"), 1u);
    }
}

TEST_F(ProtocolMessagesTest, QueuedMessagesAreDispatchedOnTheHandlerThreadBeforeItEnds)
{
    // This test uses the handler's own thread, where the others call dispatch directly.
    handler->start();
    for (int i = 0; i < 100; ++i)
        handler->queueMessage(incoming(MSG_BULK_TRANSFER_ACK, 8, uint32_t(i)));
    // The stop must let the thread finish what is already queued. After the join the driver can be
    // read here without a lock, as the thread no longer runs.
    handler->stopAndJoin();
    handler->queueMessage(incoming(MSG_BULK_TRANSFER_ACK, 8));  // after the end: freed
    EXPECT_EQ(driver.count(), 100u);
    // The last message received is the last one queued, so the order was kept as well as the
    // number.
    EXPECT_EQ(uint32_t(driver.received[99].header().address), 99u);
    EXPECT_EQ(handler->handledCount(), 100u);
}
