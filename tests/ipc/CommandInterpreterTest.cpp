// The interpreter on the main thread: what each command posts, what it answers, who may
// send it, and how waiting replies are completed.

#include <gtest/gtest.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>

#include "core/AppPayloads.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "core/RequestPayloads.h"
#include "ipc/ClientStateXml.h"
#include "ipc/CommandInterpreter.h"
#include "tests/ipc/IpcFixtures.h"
#include "tests/support/EventSink.h"
#include "tests/support/WxTestEnvironment.h"

namespace {
// Runs a real event loop (timers fire) until pred holds or the time-out passes.
bool loopUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout)
{
    // CreateEventLoop hands over ownership, so the unique_ptr deletes the loop on either return.
    // The activator is declared after it and is therefore destroyed first, which makes the
    // previous loop active again before this one is deleted.
    wxEventLoopBase* loop = wxAppConsole::GetInstance()->GetTraits()->CreateEventLoop();
    std::unique_ptr<wxEventLoopBase> owner(loop);
    wxEventLoopActivator active(loop);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The predicate is tested before the deadline, so a condition that already holds succeeds even
    // with a zero time-out, and one met during the last dispatch still counts.
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Waits at most 10 ms for an event, so that the predicate and the deadline are looked at
        // again even when nothing arrives. Posted events are then delivered by the next call.
        loop->DispatchTimeout(10);
        wxTheApp->ProcessPendingEvents();
    }
    return true;
}

// Fixture that drives a CommandInterpreter against a FakeHost. A request goes in through run(),
// its reply is read from the current waiter, and the events it posted reach the sink only once the
// test pumps them.
class Interpreter : public WxLoopTest {
protected:
    void SetUp() override
    {
        WxLoopTest::SetUp();
        // "garnet2" differs from "GARNET" in case and begins with the same letters, so a lookup
        // that matched only a prefix would pick the wrong connection. Only connection 3 lists a
        // device.
        ConnectionState garnet = makeConnection(3, "GARNET");
        garnet.devices = {makeDevice(3, 114, "Flash Disk")};
        host.table = {garnet, makeConnection(4, "garnet2")};
        interpreter = std::make_unique<CommandInterpreter>(host);
    }
    void TearDown() override
    {
        // The interpreter goes first, while the host and the application still exist. Pumping
        // afterwards delivers what is still queued before the base class tears the environment
        // down.
        interpreter.reset();
        pumpPending();
        WxLoopTest::TearDown();
    }
    // Runs a request; "<waiting>" when the reply is held back.
    wxString run(const wxString& request, bool privileged = true)
    {
        // Each request gets a new waiter, so answer() speaks only for the latest run(). A test
        // that needs an earlier reply must read it before the next request.
        waiter = std::make_unique<ReplyWaiter>();
        interpreter->execute(request, privileged, waiter->handle());
        return answer();
    }
    wxString answer()
    {
        wxString text;
        // A zero time-out makes this a poll that never blocks. The tests call it again after it
        // has answered, so reading a reply must not use it up.
        return waiter->wait(std::chrono::milliseconds(0), text) == ReplyWaiter::Result::Answered ? text : "<waiting>";
    }

    FakeHost host;
    std::unique_ptr<CommandInterpreter> interpreter;
    std::unique_ptr<ReplyWaiter> waiter;
    // Events whose absence matters belong here as well as those the tests look up:
    // EVT_APP_EXIT_REQUEST and EVT_TOGGLE_AUTO_USE_ALL are named by no test, but count towards the
    // sink.size() check for refused commands.
    EventSink sink{{EVT_USE_DEVICE, EVT_SEND_DEVICE_PASSWORD, EVT_STOP_USING_DEVICE, EVT_STOP_USING_ALL,
                    EVT_RENAME_DEVICE, EVT_CUSTOM_COMMAND, EVT_AUTO_USE_HUB_BY_NAME, EVT_AUTO_USE_PORT_BY_ADDRESS,
                    EVT_AUTO_USE_DEVICE_BY_ADDRESS, EVT_AUTO_USE_DEVICE_PORT_BY_ADDRESS, EVT_CLEAR_AUTO_USE,
                    EVT_ADD_MANUAL_SERVER, EVT_ADD_MANUAL_SERVER_TEXT, EVT_REMOVE_MANUAL_SERVER,
                    EVT_REMOVE_MANUAL_SERVER_TEXT, EVT_ADD_REVERSE_CLIENT, EVT_LIST_REVERSE_CLIENTS,
                    EVT_CUSTOM_EVENT, EVT_RENAME_SERVER_BY_HOST_PORT, EVT_TOGGLE_REVERSE_LOOKUP,
                    EVT_TOGGLE_SSL_REVERSE_LOOKUP, EVT_APP_EXIT_REQUEST, EVT_TOGGLE_AUTO_USE_ALL}};
};
}

// Two spellings are accepted: a connection name and a device address joined by a dot, or one
// 64-bit number with the connection id above the low 32 bits. For example 4294967298 is 1 * 2^32 +
// 2, so connection 1, address 2.
TEST_F(Interpreter, AddressesByNameOrNumber)
{
    struct Case {
        const char* text;
        bool ok;
        uint32_t address;
        uint16_t cid;
    };
    // The rows sit on the edges of each range: 4294967295 is the largest 32-bit address and the
    // next number is refused, as is 2^64 for the combined form. Blanks are tolerated only in front
    // of a plain number, not after it and not around a name.
    const Case cases[] = {
        {"GARNET.114", true, 114, 3}, {"garnet.114", true, 114, 3}, {"GARNET2.5", true, 5, 4},
        {" GARNET.114", false, 0, 0}, {"GARNET.114 ", false, 0, 0}, {"GARNET.", false, 0, 0},
        {"GARNET.-1", false, 0, 0}, {"GARNET.4294967296", false, 0, 0}, {"GARNET.4294967295", true, 4294967295u, 3},
        {"GARN.1", false, 0, 0}, {"4294967298", true, 2, 1}, {"  4294967298", true, 2, 1},
        {"4294967298 ", false, 0, 0}, {"-1", false, 0, 0}, {"", false, 0, 0}, {"x", false, 0, 0},
        {"18446744073709551615", true, 0xFFFFFFFFu, 0xFFFF}, {"18446744073709551616", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t address = 0;
        uint16_t cid = 0;
        EXPECT_EQ(interpreter->parseAddress(c.text, address, cid), c.ok);
        // After a refusal only the return value is checked, so callers should not rely on what the
        // two output arguments then hold.
        if (c.ok) {
            EXPECT_EQ(address, c.address);
            EXPECT_EQ(cid, c.cid);
        }
    }
}

// "OK" means that the command was accepted and its event queued, not that the event was handled.
// That is why all requests run first and the payloads are read after one pumpPending().
TEST_F(Interpreter, CommandsPostTheirEvents)
{
    EXPECT_EQ(run("STOP USING ALL"), "OK");
    // The new name ends at the next comma: "Stick, two" arrives as "Stick".
    EXPECT_EQ(run("DEVICE RENAME,GARNET.114,Stick, two"), "OK");
    EXPECT_EQ(run("AUTO USE HUB,  GARNET  "), "OK");
    EXPECT_EQ(run("auto use device port,4294967298"), "OK");
    EXPECT_EQ(run("AUTO USE CLEAR ALL"), "OK");
    // Text with a host and port is split and sent as a HostPortPayload, here with the blanks
    // around it removed. The next request has no colon and travels whole under a different event
    // id.
    EXPECT_EQ(run("MANUAL HUB ADD, 10.0.0.1:7999 "), "OK");
    EXPECT_EQ(run("MANUAL HUB ADD,2NEpo7TZRRrLZSi2U-3mJr"), "OK");
    EXPECT_EQ(run("ADD REVERSE,ABC123,client"), "OK");
    EXPECT_EQ(run("ADD REVERSE,ABC123,[::1]:9000"), "OK");
    EXPECT_EQ(run("CUSTOM EVENT,GARNET.114,onX=y"), "OK");
    EXPECT_EQ(run("SERVER RENAME,10.0.0.1:7575,New Name"), "OK");
    EXPECT_EQ(run("CUSTOM COMMAND,USER,traceMsgs=on\n"), "OK");
    pumpPending();

    EXPECT_EQ(sink.payload<StringPayload>(EVT_STOP_USING_ALL).string, "");
    auto rename = sink.payload<AddressConnIdStringPayload>(EVT_RENAME_DEVICE);
    EXPECT_EQ(rename.address, 114u);
    EXPECT_EQ(rename.connectionId, 3u);
    EXPECT_EQ(rename.string, "Stick");
    // The hub name travels in the event's own string, not in a payload object, so it is read with
    // GetString().
    EXPECT_EQ(sink.nth(EVT_AUTO_USE_HUB_BY_NAME).GetString(), "GARNET");
    auto port = sink.payload<QualifiedAddressPayload>(EVT_AUTO_USE_DEVICE_PORT_BY_ADDRESS);
    EXPECT_EQ(port.address, 2u);
    EXPECT_EQ(port.connectionId, 1u);
    EXPECT_EQ(sink.payload<ClearAutoUsePayload>(EVT_CLEAR_AUTO_USE).selector, "*");
    auto hub = sink.payload<HostPortPayload>(EVT_ADD_MANUAL_SERVER);
    EXPECT_EQ(hub.host, "10.0.0.1");
    EXPECT_EQ(hub.port, 7999);
    EXPECT_EQ(sink.payload<StringPayload>(EVT_ADD_MANUAL_SERVER_TEXT).string, "2NEpo7TZRRrLZSi2U-3mJr");
    // Both ADD REVERSE requests use the same event id, so the index picks them in posting order.
    // The first gave no port and gets 7573.
    auto rev = sink.payload<ReversePayload>(EVT_ADD_REVERSE_CLIENT, 0);
    EXPECT_EQ(rev.serverSerial, "ABC123");
    EXPECT_EQ(rev.clientHost, "client");
    EXPECT_EQ(rev.clientPort, 7573);
    rev = sink.payload<ReversePayload>(EVT_ADD_REVERSE_CLIENT, 1);
    // The address itself contains colons, so the port is what follows the closing bracket, and the
    // brackets stay part of the host.
    EXPECT_EQ(rev.clientHost, "[::1]");
    EXPECT_EQ(rev.clientPort, 9000);
    EXPECT_EQ(sink.payload<AddressConnIdStringPayload>(EVT_CUSTOM_EVENT).string, "onX=y");
    auto srv = sink.payload<RenameServerByHostnamePortEvent>(EVT_RENAME_SERVER_BY_HOST_PORT);
    EXPECT_EQ(srv.host, "10.0.0.1");
    EXPECT_EQ(srv.port, 7575);
    EXPECT_EQ(srv.newName, "New Name");
    // The untrimmed request: its line end travels on.
    EXPECT_EQ(sink.payload<StringPayload>(EVT_CUSTOM_COMMAND).string, "USER,traceMsgs=on\n");
}

TEST_F(Interpreter, ManualHubsListedAndRemoved)
{
    EXPECT_EQ(run("MANUAL HUB LIST"), "");
    // The stored list is separated by commas. Its empty second entry is kept, which gives the
    // blank line in the listing below.
    host.settings.values["/Settings/ManualHubs"] = "10.0.0.1:7575,,2NEpo7TZRRrLZSi2U-3mJr,plain";
    EXPECT_EQ(run("MANUAL HUB LIST"), "10.0.0.1:7575\n\n2NEpo7TZRRrLZSi2U-3mJr\nplain\n");
    EXPECT_EQ(run("MANUAL HUB REMOVE ALL"), "OK");
    pumpPending();
    // Four entries make four events: three carry a host and port, including the one for the empty
    // entry, and one carries text.
    ASSERT_EQ(sink.count(EVT_REMOVE_MANUAL_SERVER), 3u);
    EXPECT_EQ(sink.payload<HostPortPayload>(EVT_REMOVE_MANUAL_SERVER, 0).host, "10.0.0.1");
    EXPECT_EQ(sink.payload<HostPortPayload>(EVT_REMOVE_MANUAL_SERVER, 0).port, 7575);
    EXPECT_EQ(sink.payload<HostPortPayload>(EVT_REMOVE_MANUAL_SERVER, 2).host, "");
    EXPECT_EQ(sink.payload<StringPayload>(EVT_REMOVE_MANUAL_SERVER_TEXT).string, "2NEpo7TZRRrLZSi2U-3mJr");
}

// The events are toggles, so ON and OFF must compare with the stored setting first. Here the first
// ON posts, OFF does not, and once the setting is "1" ON does not but OFF does. The bare REVERSE
// posts regardless, which makes three.
TEST_F(Interpreter, ReverseSwitchesPostOnlyWhenTheyMustChange)
{
    run("REVERSE ON");
    run("REVERSE OFF");
    // Set by hand because nothing in this test acts on the queued toggles, so the stored value
    // would otherwise stay off.
    host.settings.values["/General/ReverseLookup"] = "1";
    run("REVERSE ON");
    run("REVERSE OFF");
    run("REVERSE");
    run("SSLREVERSE ON");
    pumpPending();
    EXPECT_EQ(sink.count(EVT_TOGGLE_REVERSE_LOOKUP), 3u);
    EXPECT_EQ(sink.count(EVT_TOGGLE_SSL_REVERSE_LOOKUP), 1u);
}

TEST_F(Interpreter, OtherUsersMayLookAndUseOnly)
{
    // One name is in lower case to show that the permission check ignores case as the command
    // lookup does. "EVT,<x/>" gets the permission error, not a complaint about its content.
    const char* refused[] = {"EXIT", "delete_config_on_exit", "EVT,<x/>", "CUSTOM COMMAND,DRIVER,x",
                             "CUSTOM EVENT,GARNET.114,x", "CONFIG_WRITE_STRING,/a,b", "CONFIG_READ_STRING,/a",
                             "AUTO USE ALL", "AUTOFIND", "REVERSE OFF", "MANUAL HUB ADD,x", "AUTO USE CLEAR ALL"};
    for (const char* r : refused)
        EXPECT_EQ(run(r, false), "ERROR: Permission denied") << r;
    // Without pumping, an event posted in spite of the refusal would still be queued and the empty
    // sink would prove nothing.
    pumpPending();
    EXPECT_EQ(sink.size(), 0u);
    EXPECT_TRUE(host.settings.values.empty());
    EXPECT_FALSE(host.deleteOnExit);

    EXPECT_EQ(run("VERSION", false), "6.0.2");
    EXPECT_EQ(run("IS SERVICE", false), "TRUE");
    EXPECT_EQ(run("DEVICE INFO,GARNET.114", false).BeforeFirst('\n'), "ADDRESS: GARNET.114");
    EXPECT_EQ(run("SERVER INFO, garnet hub ", false).BeforeFirst('\n'), "NAME: Garnet Hub");
    EXPECT_EQ(run("USE,GARNET.114", false), "<waiting>");
    // An unknown command is reported as unknown even to an unprivileged sender, not as a denied
    // one.
    EXPECT_EQ(run("NOPE", false), "ERROR: Unknown IPC request \"NOPE\"");
    // Must follow the checks above, since this privileged run sets the very flag they expect to be
    // clear.
    EXPECT_EQ(run("DELETE_CONFIG_ON_EXIT"), "OK");
    EXPECT_TRUE(host.deleteOnExit);
}

TEST_F(Interpreter, UseWaitsForTheDeviceRecordOrTheBindResult)
{
    EXPECT_EQ(run("use,garnet.114"), "<waiting>");
    pumpPending();
    auto use = sink.payload<QualifiedAddressPayload>(EVT_USE_DEVICE);
    EXPECT_EQ(use.address, 114u);
    EXPECT_EQ(use.connectionId, 3u);

    DeviceEvent bound = makeDevice(3, 114, "Flash Disk");
    bound.state = 3;
    // A device record completes the USE here: same address and connection as the request, with the
    // bound connection's UUID equal to the client's own.
    bound.connectionUUID = bound.boundConnectionUUID = {{9}};
    postEvent(EVT_DEVICE_CHANGED, bound);
    ASSERT_TRUE(pumpUntil([&] { return answer() != "<waiting>"; }));
    EXPECT_EQ(answer(), "OK");

    // With a password the password event goes instead, and a refusal answers.
    EXPECT_EQ(run("USE,GARNET.114,secret"), "<waiting>");
    pumpPending();
    // The count is still the one from the first USE, so the request with a password posted no
    // second EVT_USE_DEVICE.
    EXPECT_EQ(sink.count(EVT_USE_DEVICE), 1u);
    EXPECT_EQ(sink.payload<AddressConnIdStringPayload>(EVT_SEND_DEVICE_PASSWORD).string, "secret");
    BindAckEvent ack;
    ack.address = 114;
    ack.connectionId = 3;
    ack.result = 7;  // wrong password: the password flow goes on
    postEvent(EVT_BIND_ACK, ack);
    pumpPending();
    EXPECT_EQ(answer(), "<waiting>");
    ack.result = 8;
    postEvent(EVT_BIND_ACK, ack);
    ASSERT_TRUE(pumpUntil([&] { return answer() != "<waiting>"; }));
    EXPECT_EQ(answer(), "FAILED: Already in use");

    EXPECT_EQ(run("STOP USING,GARNET.114"), "<waiting>");
    // This record leaves the state and UUIDs as makeDevice() sets them, without the binding given
    // above, and that ends the STOP USING.
    DeviceEvent freed = makeDevice(3, 114, "Flash Disk");
    postEvent(EVT_DEVICE_CHANGED, freed);
    ASSERT_TRUE(pumpUntil([&] { return answer() != "<waiting>"; }));
    EXPECT_EQ(answer(), "OK");
    // Every way of finishing seen above, by record or by bind result, must also take the request
    // off the pending list.
    EXPECT_EQ(interpreter->pendingCount(), 0u);
}

TEST_F(Interpreter, ReverseListAnswersWithTheListOrTimesOut)
{
    EXPECT_EQ(run("LIST REVERSE,ABC"), "<waiting>");
    pumpPending();
    EXPECT_EQ(sink.payload<StringPayload>(EVT_LIST_REVERSE_CLIENTS).string, "ABC");
    ListReverseClientsAckPayload ack;
    ack.serverSerial = "ABC";
    ack.list = "10.0.0.9:7573";
    postEvent(EVT_LIST_REVERSE_CLIENTS_ACK, ack);
    ASSERT_TRUE(pumpUntil([&] { return answer() != "<waiting>"; }));
    EXPECT_EQ(answer(), "10.0.0.9:7573");

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run("LIST REVERSE,NOBODY"), "<waiting>");
    // The time-out depends on a timer, so a real event loop has to run. Six seconds is only the
    // limit for the test itself, well past the expected three.
    ASSERT_TRUE(loopUntil([&] { return answer() != "<waiting>"; }, std::chrono::seconds(6)));
    EXPECT_EQ(answer(), "FAILED: API Timeout 3 sec");
    auto took = std::chrono::steady_clock::now() - start;
    // The bounds allow the 3-second timer to be seen up to 10 ms early and almost a second late on
    // a busy machine.
    EXPECT_GE(took, std::chrono::milliseconds(2990));
    EXPECT_LT(took, std::chrono::milliseconds(4000));
}

TEST_F(Interpreter, StoppingAnswersEveryWaitingRequest)
{
    // The number names connection 1, which is not in the host's table, and the USE still waits.
    // Only a known connection that does not list the device fails at once.
    EXPECT_EQ(run("USE,4294967298"), "<waiting>");
    // Destroying the interpreter must complete what it still holds, or the thread blocked on the
    // reply would never hear. The waiter belongs to the fixture and outlives it.
    interpreter.reset();
    EXPECT_EQ(answer(), "FAILED: Client shutting down");
}

// The daemon cannot ask for a device password: the USE fails at once with the reason. The
// window asks the user, and the USE goes on waiting for the outcome.
TEST_F(Interpreter, PasswordRequestsFailAUseOnlyInTheDaemon)
{
    struct Case {
        bool service;
        uint8_t wrong;
        const char* reply;
    };
    for (const Case& c : {Case{true, 0, "FAILED: Device password required"},
                          Case{true, 1, "FAILED: Wrong device password"}, Case{false, 0, "<waiting>"}}) {
        SCOPED_TRACE(c.reply);
        host.service = c.service;
        EXPECT_EQ(run("USE,GARNET.114"), "<waiting>");
        RequestDevicePasswordPayload ask;
        ask.address = 113;  // another device's request changes nothing
        ask.connectionId = 3;
        postEvent(EVT_REQUEST_DEVICE_PASSWORD, ask);
        ask.address = 114;
        ask.wrongPassword = c.wrong;
        postEvent(EVT_REQUEST_DEVICE_PASSWORD, ask);
        // Both requests are delivered in posting order by this one call, so the one for device 113
        // has been handled before the one for 114.
        pumpPending();
        EXPECT_EQ(answer(), c.reply);
        // The new interpreter is built before the old one is destroyed. The old one's shutdown
        // reply goes to a waiter whose answer has already been checked, and the next run()
        // replaces that waiter.
        interpreter = std::make_unique<CommandInterpreter>(host);  // drops what still waits
    }
}

// GARNET lists only device 114 and garnet2 lists none. Such a USE must neither post its event nor
// stay pending, as no device record would ever come to complete it.
TEST_F(Interpreter, UseOfADeviceTheServerDoesNotListFailsAtOnce)
{
    EXPECT_EQ(run("USE,GARNET.115"), "FAILED: No such device on that server");
    EXPECT_EQ(run("USE,garnet2.1"), "FAILED: No such device on that server");
    EXPECT_EQ(interpreter->pendingCount(), 0u);
    pumpPending();
    EXPECT_EQ(sink.count(EVT_USE_DEVICE), 0u);
    EXPECT_EQ(run("USE,GARNET.114"), "<waiting>");
}

namespace {
// Walks its table in place, as the application does; between the first walk and the
// second it may gain a connection.
class GrowingHost : public FakeHost {
public:
    void visitConnections(const RecordsVisitor& fn) override
    {
        // The connection is added at the start of the second walk only, so the first walk sees one
        // record and later ones see two. Growing the vector may move its elements, which makes
        // pointers kept from the first walk invalid.
        if (++visits == 2 && grow)
            table.push_back(extra);
        // Collected afresh on each walk, after any growth. The pointers refer to the table itself
        // and hold only until it next changes.
        std::vector<const ConnectionState*> records;
        for (const ConnectionState& s : table)
            records.push_back(&s);
        fn(records);
    }
    bool grow = false;
    ConnectionState extra;
    int visits = 0;
};
}

using ClientStateAnswer = WxLoopTest;

// The document goes out in the bytes it was written in, from the table in place. A table
// that changes between the walk that takes the connections' keys and addresses and the
// walk that writes the devices is answered from one copy: every server keeps its own
// address and rules.
TEST_F(ClientStateAnswer, WrittenFromTheTableAsItIsWhenAnswered)
{
    for (bool grow : {false, true}) {
        // A new host for each round starts the visit count at zero again.
        GrowingHost host;
        ConnectionState garnet = makeConnection(3, "GARNET");
        garnet.devices = {makeDevice(3, 114, "Flash Disk")};
        host.table = {garnet};
        host.grow = grow;
        host.extra = makeConnection(9, "", "Other", "S-OTHER");
        host.extra.devices = {makeDevice(9, 7, "Other's disk")};
        // The key ends in the serial of the added connection, so the rule can show up in the
        // document only when that connection is written.
        host.settings.values["/AutoShare/S-OTHER"] = "1";
        CommandInterpreter interpreter(host);
        ReplyWaiter waiter;
        interpreter.execute("GET CLIENT STATE", false, waiter.handle());
        ReplyContent content;
        // The wait is zero and nothing was pumped, so the reply has to be complete when execute()
        // returns.
        ASSERT_EQ(waiter.wait(std::chrono::milliseconds(0), content), ReplyWaiter::Result::Answered);
        EXPECT_TRUE(content.isUtf8);

        ClientStateInput in;
        // Reads the table directly, not through visitConnections(), after the answer was made, so
        // it includes any added connection. The three lists are filled together because an index
        // must mean the same server in each.
        for (const ConnectionState& s : host.table) {
            in.connections.push_back(&s);
            in.serverKeys.push_back(s.connectionEvent.serverSerial);
            in.peerAddresses.push_back(host.connectionPeerAddress(s.connectionEvent.connectionId));
        }
        EXPECT_EQ(content.utf8, std::string(buildClientStateXml(in, host.settings).utf8_str().data())) << grow;
        // Comparing with the built document alone would miss a fault common to both, so the added
        // server's address and its rule are also looked for: present when the table grew, absent
        // when it did not.
        EXPECT_EQ(content.utf8.find("ip=\"192.0.2.9\"") != std::string::npos, grow);
        EXPECT_EQ(content.utf8.find("autoUse=\"server\"") != std::string::npos, grow);
    }
}
