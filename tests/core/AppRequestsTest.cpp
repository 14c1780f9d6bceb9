/*
 * Exercises how the application answers request events posted to the wx event loop. A test sets up
 * settings, connections, devices or a fake driver, posts a request, and pumps the loop so that the
 * bound handlers run. The outcome is then read from the configuration, from flags on the
 * application, or from the follow-up events that an EventSink recorded in order. The fixture swaps
 * the client driver factory for a counting one, so tests can also tell whether a request caused a
 * driver to be made. Sinks have to exist before the request is pumped, or they miss its follow-up
 * events.
 */
#include <chrono>
#include <thread>

#include <wx/defs.h>  // message box style flags
#include <wx/fileconf.h>
#include <wx/wfstream.h>

#include "core/AppPayloads.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "core/RequestPayloads.h"
#include "core/Utilities.h"
#include "tests/support/EventSink.h"
#include "tests/support/TestApplication.h"
#include "tests/support/WxTestEnvironment.h"

using namespace std::chrono_literals;

namespace {
// Builds a connection event with the same state value for every server in these tests. The relay
// fields are left alone, so the relay test fills them in itself.
ConnectionEvent connection(uint16_t id, const wxString& host, int32_t port)
{
    ConnectionEvent c;
    c.connectionId = id;
    c.state = 3;
    c.host = host;
    c.port = port;
    return c;
}

// In the state values used here, 1 is present, 2 is in use and 3 is both, so the two facts can be
// set independently.
DeviceEvent device(uint16_t connectionId, uint32_t address, uint8_t state)
{
    DeviceEvent d;
    d.connectionId = connectionId;
    d.address = address;
    d.state = state;
    return d;
}

// Gives the tests a bound application whose client drivers come from a counting factory. The
// components are static state of LocalApplication, so they are saved before the change and put
// back afterwards; otherwise later tests would get a factory that points to a dead fixture.
class AppRequestsTest : public WxLoopTest {
protected:
    void SetUp() override
    {
        WxLoopTest::SetUp();
        savedComponents = LocalApplication::components();
        AppComponents components = savedComponents;
        // The lambda captures the fixture, so it must not stay installed once the fixture is gone.
        components.makeClientDriver = [this](LocalApplication&) -> std::unique_ptr<ClientDriver> {
            ++driversMade;
            return std::make_unique<CountingClientDriver>();
        };
        LocalApplication::setComponents(components);
        // Created last, so that the replaced factory is already in place for whatever the
        // application does from its construction on.
        app = std::make_unique<BoundTestApplication>();
    }
    void TearDown() override
    {
        // The application goes first, while the replaced components and the loop environment it
        // ran with still exist.
        app.reset();
        LocalApplication::setComponents(savedComponents);
        WxLoopTest::TearDown();
    }

    AppComponents savedComponents;
    int driversMade = 0;
    std::unique_ptr<BoundTestApplication> app;
};

// Reduces the recorded lookup events to name and state pairs in arrival order, so that a test can
// compare names, states, number and order in one check.
std::vector<std::pair<wxString, uint32_t>> lookupRequests(const EventSink& sink)
{
    std::vector<std::pair<wxString, uint32_t>> out;
    for (size_t i = 0; i < sink.count(EVT_LOOKUP_STATE_CONTROL); ++i) {
        auto p = sink.payload<LookupStateControlEvent>(EVT_LOOKUP_STATE_CONTROL, i);
        out.emplace_back(p.lookupName, p.state);
    }
    return out;
}
}

// A lookup is sent state 0 when its setting becomes true and state 1 when it becomes false.
// AutoFind governs two lookups, the reverse settings one each. The fallback given to
// configReadBool is the opposite of the expected value, so a missing entry fails the check too.
TEST_F(AppRequestsTest, AutoFindAndReverseTogglesInvertTheSettingAndSwitchTheirLookups)
{
    using Requests = std::vector<std::pair<wxString, uint32_t>>;
    EventSink sink({EVT_LOOKUP_STATE_CONTROL});
    postEvent(EVT_TOGGLE_AUTO_FIND);
    pumpPending();
    EXPECT_FALSE(app->configReadBool("/General/AutoFind", true));
    EXPECT_EQ(lookupRequests(sink), (Requests {{"Bonjour", 1}, {"Bonjour SSL", 1}}));

    sink.clear();
    postEvent(EVT_TOGGLE_AUTO_FIND);
    pumpPending();
    EXPECT_TRUE(app->configReadBool("/General/AutoFind", false));
    EXPECT_EQ(lookupRequests(sink), (Requests {{"Bonjour", 0}, {"Bonjour SSL", 0}}));

    sink.clear();
    // The SSL setting is toggled twice before pumping. Both requests must be handled in turn, not
    // merged: the setting goes from false to true and back, which gives states 0 and then 1.
    postEvent(EVT_TOGGLE_REVERSE_LOOKUP);
    postEvent(EVT_TOGGLE_SSL_REVERSE_LOOKUP);
    postEvent(EVT_TOGGLE_SSL_REVERSE_LOOKUP);
    pumpPending();
    EXPECT_TRUE(app->configReadBool("/General/ReverseLookup", false));
    EXPECT_FALSE(app->configReadBool("/General/SSLReverseLookup", true));
    EXPECT_EQ(lookupRequests(sink), (Requests {{"Reverse", 0}, {"SSLReverse", 0}, {"SSLReverse", 1}}));

    sink.clear();
    // The second toggle above left AutoFind true, so this request has a real change to make and
    // sends the same pair as switching off by toggle.
    postEvent(EVT_AUTO_FIND_OFF);
    pumpPending();
    EXPECT_FALSE(app->configReadBool("/General/AutoFind", true));
    EXPECT_EQ(lookupRequests(sink), (Requests {{"Bonjour", 1}, {"Bonjour SSL", 1}}));
}

TEST_F(AppRequestsTest, CustomCommandsReachTheDriverOrTheTraceSwitch)
{
    struct Case {
        const char* text;
        int postedId;           // 0: nothing posted
        const char* postedText;
        bool driverMade;
        bool traceAfter;
    };
    // The text is split at the first comma only, so "driver,x,y" passes on "x,y". The prefix
    // matches in any case, but the trace command itself does not: "TRACEMSGS=ON" is posted and
    // changes nothing. An empty remainder or an unknown prefix posts nothing.
    const Case cases[] = {
        {"driver,x,y", EVT_DRIVER_CUSTOM_COMMAND, "x,y", true, false},
        {"DRIVER,", 0, "", false, false},
        {"USER,", 0, "", false, false},
        {"user,traceMsgs=on", EVT_USER_CUSTOM_COMMAND, "traceMsgs=on", false, true},
        {"USER,TRACEMSGS=ON", EVT_USER_CUSTOM_COMMAND, "TRACEMSGS=ON", false, false},
        {"OTHER,traceMsgs=on", 0, "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        BoundTestApplication fresh;
        app.reset();  // one application bound at a time
        driversMade = 0;
        EventSink passedOn({EVT_CUSTOM_COMMAND});  // older than the application's handler
        // wxWidgets calls the most recently bound dynamic handler first. Binding again puts the
        // application's handlers ahead of passedOn, which then sees the command only if the
        // application's handler lets it continue.
        fresh.unbindHandlers();
        fresh.bindHandlers();
        EventSink posted({EVT_DRIVER_CUSTOM_COMMAND, EVT_USER_CUSTOM_COMMAND});
        postEvent(EVT_CUSTOM_COMMAND, StringPayload(c.text));
        pumpPending();
        EXPECT_EQ(passedOn.size(), 1u);
        if (c.postedId) {
            ASSERT_EQ(posted.size(), 1u);
            EXPECT_EQ(posted.at(0).GetId(), c.postedId);
            EXPECT_EQ(posted.at(0).GetString(), c.postedText);
        } else {
            EXPECT_EQ(posted.size(), 0u);
        }
        EXPECT_EQ(driversMade == 1, c.driverMade);
        EXPECT_EQ(fresh.traceMessages, c.traceAfter);
    }
    // The loop dropped the fixture's application, so the last part needs a new one.
    app = std::make_unique<BoundTestApplication>();
    // The application takes ownership below; the raw pointer is kept to look at the driver and is
    // valid only while the application holds it.
    auto* driver = new CountingClientDriver;
    app->setClientDriver(std::unique_ptr<ClientDriver>(driver));
    postStringEvent(EVT_USER_CUSTOM_COMMAND, "traceMsgs=on");
    pumpPending();
    EXPECT_TRUE(app->traceMessages);
    EXPECT_TRUE(driver->trace);  // a running driver follows at once
    postStringEvent(EVT_USER_CUSTOM_COMMAND, "traceMsgs=off");
    pumpPending();
    EXPECT_FALSE(app->traceMessages);
    EXPECT_FALSE(driver->trace);
}

TEST_F(AppRequestsTest, ClearAutoUseDeletesEveryRuleOnlyForTheStar)
{
    app->configWriteString("/AutoShare/All", "1");
    app->configWriteString("/AutoShare/S1.5734.2385.5", "0");
    app->configWriteString("/General/Language", "EN-US");
    // Despite the entry named All, the word "all" is not a wildcard here and must leave the rules
    // untouched.
    postEvent(EVT_CLEAR_AUTO_USE, ClearAutoUsePayload("all"));
    pumpPending();
    EXPECT_EQ(app->configReadString("/AutoShare/All", ""), "1");

    postEvent(EVT_CLEAR_AUTO_USE, ClearAutoUsePayload("*"));
    pumpPending();
    EXPECT_EQ(app->configReadString("/AutoShare/All", "gone"), "gone");
    EXPECT_EQ(app->configReadString("/AutoShare/S1.5734.2385.5", "gone"), "gone");
    EXPECT_EQ(app->configReadString("/General/Language", ""), "EN-US");
    // Written to the file at once.
    wxFileInputStream in(app->getConfigPath());
    ASSERT_TRUE(in.IsOk());
    // Parses the file afresh, independently of the application's own configuration object, so
    // changes that exist only in memory would be noticed.
    wxFileConfig onDisk(in);
    EXPECT_FALSE(onDisk.HasGroup("/AutoShare"));
    EXPECT_TRUE(onDisk.HasEntry("/General/Language"));
}

TEST_F(AppRequestsTest, StopUsingAllSelectsServersByHostPortOrHost)
{
    postEvent(EVT_CONNECTION_CHANGED, connection(1, "10.0.0.1", 7575));
    postEvent(EVT_CONNECTION_CHANGED, connection(2, "10.0.0.1", 7576));
    postEvent(EVT_CONNECTION_CHANGED, connection(3, "::1", 7575));
    postEvent(EVT_DEVICE_CHANGED, device(1, 11, 1));   // present, free
    postEvent(EVT_DEVICE_CHANGED, device(1, 12, 3));   // present, in use
    postEvent(EVT_DEVICE_CHANGED, device(1, 13, 2));   // in use but not present: no request
    postEvent(EVT_DEVICE_CHANGED, device(2, 21, 3));
    postEvent(EVT_DEVICE_CHANGED, device(3, 31, 1));
    // Servers and devices must be known to the application before the first selector is tried.
    pumpPending();

    struct Case {
        const char* selector;
        std::vector<std::pair<uint16_t, uint32_t>> expected;  // in walk order
    };
    // An empty selector takes every server. With a port, the split is at the last colon, so
    // "::1:7575" means host "::1" and port 7575. The port may have a leading blank and plus sign,
    // but "75x" or nothing after the colon selects no server, not even by host. A host alone
    // covers all its ports, here servers 1 and 2.
    const Case cases[] = {
        {"", {{1, 12}, {1, 11}, {2, 21}, {3, 31}}},
        {"10.0.0.1:7575", {{1, 12}, {1, 11}}},
        {"10.0.0.1: +7576", {{2, 21}}},
        {"::1:7575", {{3, 31}}},
        {"10.0.0.1", {{1, 12}, {1, 11}, {2, 21}}},
        {"10.0.0.1:75x", {}},
        {"10.0.0.2:7575", {}},
        {"10.0.0.1:", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        // A new sink for each selector, so requests from the previous case are not counted again.
        EventSink sink({EVT_PERFORM_STOP_USING_DEVICE}, true);
        postEvent(EVT_STOP_USING_ALL, StringPayload(c.selector));
        pumpPending();
        std::vector<std::pair<uint16_t, uint32_t>> got;
        for (size_t i = 0; i < sink.size(); ++i) {
            auto p = sink.payload<QualifiedAddressPayload>(EVT_PERFORM_STOP_USING_DEVICE, i);
            got.emplace_back(p.connectionId, p.address);
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(AppRequestsTest, StopUsingAllSelectsARelayServerByIdAndPin)
{
    ConnectionEvent relay = connection(4, "relay", 0);
    for (size_t i = 0; i < relay.skyloomId.size(); ++i)
        relay.skyloomId[i] = uint8_t(0x40 + i);
    relay.skyloomPin = {0x12, 0x34, 0x56, 0x78};
    postEvent(EVT_CONNECTION_CHANGED, relay);
    postEvent(EVT_CONNECTION_CHANGED, connection(5, "10.0.0.5", 7575));
    postEvent(EVT_DEVICE_CHANGED, device(4, 41, 1));
    postEvent(EVT_DEVICE_CHANGED, device(5, 51, 1));
    pumpPending();

    // Sixteen bytes need at most 22 base58 characters, so 64 leaves ample room for the text and
    // its terminator.
    auto encode = [](const uint8_t* data, size_t size) {
        char text[64];
        EXPECT_TRUE(base58Encode(data, size, text, sizeof(text)));
        return wxString(text);
    };
    const wxString id = encode(relay.skyloomId.data(), 16);
    const wxString pin = encode(relay.skyloomPin.data(), 4);
    // Differs from the relay's pin in the last byte only, so a match on the id or on part of the
    // pin is not enough.
    const uint8_t otherPin[4] = {0x12, 0x34, 0x56, 0x79};
    struct Case {
        wxString selector;
        size_t requests;
    };
    const Case cases[] = {
        {id + "-" + pin, 1},
        {id + "-" + encode(otherPin, 4), 0},
        {wxString(id).replace(1, 1, "0") + "-" + pin, 0},  // "0" is not in the alphabet
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        // All three selectors must have the form of a relay address. Otherwise a case expecting no
        // request could pass merely because the text was taken for a host name.
        ASSERT_TRUE(isSkyloomAddress(c.selector));
        EventSink sink({EVT_PERFORM_STOP_USING_DEVICE}, true);
        postEvent(EVT_STOP_USING_ALL, StringPayload(c.selector));
        pumpPending();
        ASSERT_EQ(sink.size(), c.requests);
        if (c.requests) {
            EXPECT_EQ(sink.payload<QualifiedAddressPayload>(EVT_PERFORM_STOP_USING_DEVICE).address, 41u);
        }
    }
}

// Runs two overlapping cycles to show that each port keeps its own off time. The offs come about
// 400 ms apart, so the ons should too. If port 8 were switched on together with port 7, its gap
// would be about 1600 ms and fail the lower limit.
TEST_F(AppRequestsTest, PowerCyclesSwitchOffAtOnceAndOnTwoSecondsLaterEach)
{
    struct Switch {
        uint32_t address;
        uint8_t on;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Switch> switches;
    EventSink sink({EVT_PORT_POWER_CONTROL}, true);
    // Starts at the number already collected, so each event gets its time once, when the pump
    // first notices it. It reports done at four switches, two for each port.
    auto collect = [&] {
        for (size_t i = switches.size(); i < sink.size(); ++i) {
            auto p = sink.payload<PortPowerControlPayload>(EVT_PORT_POWER_CONTROL, i);
            switches.push_back({p.address, p.on, std::chrono::steady_clock::now()});
        }
        return switches.size() >= 4;
    };
    postEvent(EVT_POWER_CYCLE_PORT, QualifiedAddressPayload(7, 1));
    // The result is ignored because one cycle cannot give four switches. The call is here to
    // record the time of the first off before the pause.
    pumpUntil(collect, 100ms);
    std::this_thread::sleep_for(300ms);
    postEvent(EVT_POWER_CYCLE_PORT, QualifiedAddressPayload(8, 1));
    ASSERT_TRUE(pumpUntil(collect, 5s));
    ASSERT_EQ(switches.size(), 4u);
    EXPECT_EQ(switches[0].address, 7u);
    EXPECT_EQ(switches[0].on, 0);
    EXPECT_EQ(switches[1].address, 8u);
    EXPECT_EQ(switches[1].on, 0);
    EXPECT_EQ(switches[2].address, 7u);
    EXPECT_EQ(switches[2].on, 1);
    EXPECT_EQ(switches[3].address, 8u);
    EXPECT_EQ(switches[3].on, 1);
    // Pairs each off with the on of the same port, two places later. The limits leave room around
    // two seconds for a slow machine.
    for (int i = 0; i < 2; ++i) {
        auto gap = switches[i + 2].at - switches[i].at;
        EXPECT_GE(gap, 1900ms);
        EXPECT_LE(gap, 2600ms);
    }
}

TEST_F(AppRequestsTest, AnExitDuringTheOffTimeSwitchesThePortOnBeforeConnectionsStop)
{
    app->setConnectionManager(std::make_unique<FakeConnectionManager>());
    EventSink sink({EVT_PORT_POWER_CONTROL, EVT_STOP_CONNECTIONS}, true);
    postEvent(EVT_POWER_CYCLE_PORT, QualifiedAddressPayload(7, 1));
    pumpPending();
    postEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(0));
    // The limit of one second is shorter than the off time, so the on switch seen here must have
    // been brought forward by the exit and not by the normal delay.
    ASSERT_TRUE(pumpUntil([&] { return sink.count(EVT_STOP_CONNECTIONS) == 1; }, 1s));
    ASSERT_EQ(sink.ids(), std::vector<int>({EVT_PORT_POWER_CONTROL, EVT_PORT_POWER_CONTROL, EVT_STOP_CONNECTIONS}));
    EXPECT_EQ(sink.payload<PortPowerControlPayload>(EVT_PORT_POWER_CONTROL, 1).on, 1);
    // Nothing is left to come later.
    std::this_thread::sleep_for(2200ms);
    // The pause has outlasted the two seconds, so a delayed switch that was still pending would
    // now arrive as a third power event.
    pumpPending();
    EXPECT_EQ(sink.count(EVT_PORT_POWER_CONTROL), 2u);
}

TEST_F(AppRequestsTest, DebugModeNeedsExactlyOneServerAndTogglesTheDriverCapture)
{
    // The raw pointer stays here so that the test can change the number of connections between
    // toggles. The first toggle runs with the fake's initial count and expects the message for no
    // server.
    auto* manager = new FakeConnectionManager;
    app->setConnectionManager(std::unique_ptr<ConnectionManagerBase>(manager));
    EventSink boxes({EVT_DISPLAY_SINGLE_MESSAGE_BOX}, true);
    EventSink driver({EVT_SET_DRIVER_DEBUG_LEVEL, EVT_DEBUG_CAPTURE_FINISHED}, true);

    postEvent(EVT_TOGGLE_DEBUG_MODE);
    pumpPending();
    manager->count = 2;
    postEvent(EVT_TOGGLE_DEBUG_MODE);
    pumpPending();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes.payload<MessageBoxEvent>(EVT_DISPLAY_SINGLE_MESSAGE_BOX, 0).message,
              "Please connect to a server before using Debug Mode");
    EXPECT_EQ(boxes.payload<MessageBoxEvent>(EVT_DISPLAY_SINGLE_MESSAGE_BOX, 1).message,
              "Please connect to only *one* server before using Debug Mode");
    EXPECT_FALSE(app->debugMode);
    EXPECT_EQ(driversMade, 0);
    EXPECT_EQ(driver.size(), 0u);

    manager->count = 1;
    postEvent(EVT_TOGGLE_DEBUG_MODE);  // the daemon answers the question with yes
    pumpPending();
    // Asking for debug mode also makes the driver if there is none yet; the refused attempts above
    // must not have made one.
    ASSERT_EQ(driver.ids(), std::vector<int>({EVT_SET_DRIVER_DEBUG_LEVEL}));
    auto on = driver.payload<SetDebugLevelPayload>(EVT_SET_DRIVER_DEBUG_LEVEL);
    EXPECT_EQ(on.on, 1);
    EXPECT_TRUE(on.marker.IsNumber());
    EXPECT_GE(on.marker.length(), 16u);
    EXPECT_EQ(driversMade, 1);

    manager->count = 2;  // refused also when switching off
    postEvent(EVT_TOGGLE_DEBUG_MODE);
    pumpPending();
    EXPECT_TRUE(app->debugMode);

    manager->count = 1;
    postEvent(EVT_TOGGLE_DEBUG_MODE);
    pumpPending();
    // The sink was not cleared, so the first entry is still the switching on. The capture is
    // reported finished only after the driver was told to stop.
    ASSERT_EQ(driver.ids(), std::vector<int>({EVT_SET_DRIVER_DEBUG_LEVEL, EVT_SET_DRIVER_DEBUG_LEVEL,
                                              EVT_DEBUG_CAPTURE_FINISHED}));
    auto off = driver.payload<SetDebugLevelPayload>(EVT_SET_DRIVER_DEBUG_LEVEL, 1);
    EXPECT_EQ(off.on, 0);
    // Both ends of a capture carry the same marker, so it has to be kept while debug mode is on.
    EXPECT_EQ(off.marker, on.marker);
    EXPECT_EQ(driversMade, 1);
    app->releaseConnectionManager();
}

TEST_F(AppRequestsTest, PasswordPromptIsAnsweredAtOnceWhenNobodyCanTypeOne)
{
    for (bool daemon : {true, false}) {
        SCOPED_TRACE(daemon ? "daemon" : "console");
        // Assigning alone would build the new application before destroying the old one, and two
        // would be bound for a moment.
        app.reset();
        app = std::make_unique<BoundTestApplication>(daemon);
        ReplyWaiter waiter;
        wxString answer = "unchanged";
        postEvent(EVT_GET_PASSWORD, GetPasswordPayload("Password for key.pem", waiter.handle()));
        pumpPending();
        // With a wait of 0 ms the answer must already be there after pumping. The initial
        // "unchanged" shows that an empty answer was really delivered.
        EXPECT_EQ(waiter.wait(0ms, answer), ReplyWaiter::Result::Answered);
        EXPECT_EQ(answer, "");
    }
}

TEST_F(AppRequestsTest, ServiceInstallIsRefusedWhileDevicesAreAttached)
{
    auto* driver = new CountingClientDriver;
    driver->attached = 1;
    app->setClientDriver(std::unique_ptr<ClientDriver>(driver));
    EventSink sink({EVT_DISPLAY_SINGLE_MESSAGE_BOX, EVT_APP_EXIT_REQUEST}, true);
    postEvent(EVT_INSTALL_SERVICE_REQUEST);
    pumpPending();
    // With one device attached there is an error box and no exit request, and the install flag
    // stays false.
    ASSERT_EQ(sink.ids(), std::vector<int>({EVT_DISPLAY_SINGLE_MESSAGE_BOX}));
    EXPECT_EQ(sink.payload<MessageBoxEvent>(EVT_DISPLAY_SINGLE_MESSAGE_BOX).style, wxOK | wxICON_ERROR);
    EXPECT_FALSE(app->serviceInstallRequested);

    sink.clear();
    driver->attached = 0;
    postEvent(EVT_INSTALL_SERVICE_REQUEST);
    pumpPending();
    // With none attached the application asks to exit without confirmation and sets the flag that
    // records the install request.
    ASSERT_EQ(sink.ids(), std::vector<int>({EVT_APP_EXIT_REQUEST}));
    EXPECT_EQ(sink.payload<AppExitRequestPayload>(EVT_APP_EXIT_REQUEST).confirmIfInUse, 0);
    EXPECT_TRUE(app->serviceInstallRequested);
}

TEST_F(AppRequestsTest, ApplicationQueryIsAnsweredToTheAsker)
{
    struct Asker : wxEvtHandler {
        wxObject* replyFrom = nullptr;
        int replies = 0;
        void onReply(wxThreadEvent& e)
        {
            replyFrom = e.GetEventObject();
            ++replies;
        }
    } asker;
    // Bound on the asker itself and to this one id, so a reply sent elsewhere or under another id
    // is not counted. The asker lives on the stack and must outlast the pumping below.
    asker.Bind(wxEVT_THREAD, &Asker::onReply, &asker, EVT_APPLICATION_QUERY_REPLY);
    postObjectEvent(EVT_APPLICATION_QUERY, &asker);
    pumpPending();
    EXPECT_EQ(asker.replies, 1);
    EXPECT_EQ(asker.replyFrom, wxAppConsole::GetInstance());
}
