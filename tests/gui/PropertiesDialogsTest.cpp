// Server and device properties: fields from the records, live updates while open, the
// requests they post, closing when the server or device goes, and no timer left behind.
#include <wx/hyperlink.h>
#include <wx/settings.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>
#include <wx/time.h>

#include "core/Events.h"
#include "core/LocalApplication.h"
#include "core/Payloads.h"
#include "core/RequestPayloads.h"
#include "gui/DevicePropertiesController.h"
#include "gui/DeviceTreeModel.h"
#include "gui/DialogTimer.h"
#include "gui/MainFrame.h"
#include "gui/ServerPropertiesController.h"
#include "tests/gui/DialogTestSupport.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/gui/TreeRecords.h"

namespace {
// A control that can't be found yields "<missing>" instead of a null dereference, so a wrong name
// fails the comparison with a readable value and can't be mistaken for an empty field.
wxString textOf(wxDialog* dialog, const char* name)
{
    auto* ctrl = find<wxTextCtrl>(*dialog, name);
    return ctrl ? ctrl->GetValue() : wxString("<missing>");
}

// Looks the name up as a plain wxControl, so the same helper reads static texts and hyperlinks
// alike. A missing control gives the same marker as textOf().
wxString labelOf(wxDialog* dialog, const char* name)
{
    auto* ctrl = find<wxControl>(*dialog, name);
    return ctrl ? ctrl->GetLabel() : wxString("<missing>");
}

// Fixture for the dialog tests. Each test starts with a controller already made, feeds it records
// through post(), and ends with a check that no dialog timer survived.
class PropertiesDialogTest : public ControllerTest {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        makeController();
    }
    // The order matters: settle() lets pending events finish before the timers are counted, and
    // the counts are taken before the base class takes its part of the fixture down.
    void TearDown() override
    {
        settle();
        EXPECT_EQ(DialogTimer::liveCount(), 0);
        EXPECT_EQ(DialogTimer::runningCount(), 0);
        ControllerTest::TearDown();
    }
    // Builds the record without sending it, so a test can still change fields before post() or
    // hand it straight to a dialog. The id also makes the name: 3 gives "srv3".
    ConnectionEvent server(uint16_t id, uint8_t major, uint8_t minor, uint8_t revision)
    {
        ConnectionEvent r = serverRecord(id, "srv" + wxString::Format("%u", id));
        r.host = "127.0.0.1";
        r.port = 7575;
        r.interfaceName = "eth0";
        r.serverMajor = major;
        r.serverMinor = minor;
        r.serverRevision = revision;
        // Five seconds back puts the connection time in the range that is shown as plain seconds,
        // which the " sec" check in the first dialog test depends on.
        r.connectedTime = wxGetLocalTime() - 5;
        return r;
    }
    // Settles after posting so that the record has been handled when the call returns; the show...
    // calls of the controller take an id and need the node to exist by then.
    void post(const ConnectionEvent& r)
    {
        postEvent(EVT_CONNECTION_CHANGED, r);
        settle();
    }
    void post(const DeviceEvent& d)
    {
        postEvent(EVT_DEVICE_CHANGED, d);
        settle();
    }
};
}

// The error flag adds a suffix and leaves the state word alone, so the two inputs are checked in
// combination as well as apart.
TEST(ServerStateText, BitsDecideLikeTheTree)
{
    EXPECT_EQ(serverStateText(kConnectionConnected, false), "Connected");
    EXPECT_EQ(serverStateText(kConnectionConnected, true), "Connected (error)");
    EXPECT_EQ(serverStateText(kConnectionLoggedIn, false), "Logged in");
    EXPECT_EQ(serverStateText(kConnectionConnecting, true), "Connecting (error)");
    // Not started yet: connecting, not "Logged in".
    EXPECT_EQ(serverStateText(kConnectionNew, false), "Connecting");
    // The expected text follows base 58, where digit 0 is written "1" and each leading zero byte
    // also gives a "1". The id has fifteen zero bytes and then 1, so fifteen "1" and a "2". The
    // pin has three zero bytes and then 58, which is 1 * 58 + 0, so "111" followed by "21".
    Id16 id {};
    Bytes4 pin {};
    id[15] = 1;
    pin[3] = 58;
    EXPECT_EQ(skyloomAddressText(id, pin), "1111111111111112-11121");
}

// Walks one open dialog through its life: the fields as filled from the record, a tick of the
// connection time, a configuration change, then the three links. The requests are checked after
// the dialog has closed.
TEST_F(PropertiesDialogTest, ServerPropertiesShowTheRecordTickAndFollowConfigChanges)
{
    ConnectionEvent r = server(3, 4, 2, 1);
    // Available, enabled and authorised together make the link offer "(Disable)"; the
    // configuration change further down clears the enabled flag and turns it into "(Enable)".
    r.skyloomAvailable = true;
    r.skyloomEnabled = true;
    r.skyloomAuthorized = 1;
    r.skyloomId.fill(0x11);
    r.skyloomPin = {1, 2, 3, 4};
    post(r);
    // Has to exist before the dialog opens, since the requests are posted while the modal call is
    // still running.
    EventRecorder recorder({EVT_RENAME_SERVER, EVT_TOGGLE_SKYLOOM, EVT_SHOW_MANAGE_IGNORES});
    wxString firstCount, laterCount;
    // Takes two handlers: the first drives the properties dialog, the second answers the dialogs
    // opened from it. It must be in place before showServerProperties(), which doesn't return
    // until the dialog is done.
    ModalScript script(
        [&](wxDialog* dialog) {
            EXPECT_EQ(dialog->GetName(), "serverPropertiesDialog");
            EXPECT_EQ(textOf(dialog, "nameTextCtrl"), "srv3");
            EXPECT_EQ(textOf(dialog, "versionTextCtrl"), "4.2.1");
            EXPECT_EQ(textOf(dialog, "stateTextCtrl"), "Logged in");
            EXPECT_EQ(textOf(dialog, "addressTextCtrl"), "127.0.0.1:7575");
            EXPECT_EQ(textOf(dialog, "connectionIdTextCtrl"), "3");
            EXPECT_EQ(textOf(dialog, "serverNetworkInterfaceTextCtrl"), "eth0");
            EXPECT_EQ(textOf(dialog, "serialNumberTextCtrl"), "SER-srv3");
            EXPECT_TRUE(find<wxWindow>(*dialog, "manageIgnoresLink")->IsShown());
            EXPECT_FALSE(find<wxWindow>(*dialog, "configureButton")->IsShown());
            EXPECT_EQ(labelOf(dialog, "skyloomLink"), "(Disable)");
            // Compares just the pin half of the address. The all-zero id is a filler for building
            // an expected text, of which AfterFirst('-') keeps the part behind the hyphen.
            wxString relay = textOf(dialog, "skyloomTextCtrl");
            EXPECT_TRUE(relay.EndsWith("-" + skyloomAddressText(Id16 {}, Bytes4 {1, 2, 3, 4}).AfterFirst('-')))
                << relay;
            firstCount = textOf(dialog, "connectedForTextCtrl");
            EXPECT_TRUE(firstCount.EndsWith(" sec")) << firstCount;
            // Pumping events is what lets the dialog's timer fire. The wait ends at the first
            // change of the text, so laterCount holds the very next value shown.
            EXPECT_TRUE(pumpUntil([&] { return textOf(dialog, "connectedForTextCtrl") != firstCount; }));
            laterCount = textOf(dialog, "connectedForTextCtrl");

            // A configuration change of another server changes nothing; ours renames.
            ServerConfigChangedEvent other;
            other.connectionId = 4;
            other.serverName = "intruder";
            postEvent(EVT_SERVER_CONFIG_CHANGED, other);
            ServerConfigChangedEvent mine;
            mine.connectionId = 3;
            mine.serverName = "renamed";
            mine.skyloomAvailable = 1;
            // Switched off here so that the later click on the link asks for on == true, which the
            // toggle payload is checked for at the end.
            mine.skyloomEnabled = 0;
            mine.skyloomAuthorized = 1;
            postEvent(EVT_SERVER_CONFIG_CHANGED, mine);
            EXPECT_TRUE(pumpUntil([&] { return textOf(dialog, "nameTextCtrl") == "renamed"; }));
            EXPECT_EQ(labelOf(dialog, "skyloomLink"), "(Enable)");
            EXPECT_TRUE(screenshot(dialog, "dialog_server_properties"));

            // The clicks are in a fixed order: the rename prompt must open while the new name is
            // shown, and the ignored-devices link comes last because it ends this dialog.
            clickLink(find<wxHyperlinkCtrl>(*dialog, "renameServerLink"));
            clickLink(find<wxHyperlinkCtrl>(*dialog, "skyloomLink"));
            // The text changes and the link hides at once, before any answer from the server, so a
            // second toggle can't be clicked while the first is pending.
            EXPECT_EQ(textOf(dialog, "skyloomTextCtrl"), "Please wait...");
            EXPECT_FALSE(find<wxWindow>(*dialog, "skyloomLink")->IsShown());
            clickLink(find<wxHyperlinkCtrl>(*dialog, "manageIgnoresLink"));
        },
        [](wxDialog* nested) {
            // A text entry dialog is the rename prompt, which must start with the name from the
            // configuration change and not the one from the first record. Other nested dialogs are
            // cancelled.
            if (auto* prompt = dynamic_cast<wxTextEntryDialog*>(nested)) {
                EXPECT_EQ(prompt->GetValue(), "renamed");
                prompt->SetValue("New Name");
                // The int() makes the lambda return int; without it the return type would be the
                // enum that wxID_OK belongs to.
                return int(wxID_OK);
            }
            return int(wxID_CANCEL);
        });
    controller->showServerProperties(3);
    ASSERT_TRUE(script.ran);
    // wxAtol reads the leading digits and stops at " sec", so "5 sec" and "6 sec" compare as 5 and
    // 6. A difference of exactly one shows that the count advances in single seconds.
    EXPECT_EQ(wxAtol(laterCount), wxAtol(firstCount) + 1);
    settle();
    auto renames = recorder.of(EVT_RENAME_SERVER);
    // Asserted, not just expected, because the next lines index element 0 and would read past an
    // empty result.
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_EQ(payloadOf<RenameServerPayload>(*renames[0])->serverName, "New Name");
    EXPECT_EQ(payloadOf<RenameServerPayload>(*renames[0])->serverSerial, "SER-srv3");
    auto toggles = recorder.of(EVT_TOGGLE_SKYLOOM);
    ASSERT_EQ(toggles.size(), 1u);
    EXPECT_TRUE(payloadOf<ToggleSkyloomPayload>(*toggles[0])->on);
    // The ignored-devices link closed this dialog and opened that one (answered: cancel).
    ASSERT_EQ(recorder.count(EVT_SHOW_MANAGE_IGNORES), 1u);
    EXPECT_EQ(payloadOf<AddressConnIdStringPayload>(*recorder.of(EVT_SHOW_MANAGE_IGNORES)[0])->connectionId, 3);
}

// The relay is enabled but not authorised, so the dialog waits, gives up, shows the status text
// and itself posts the request to switch the relay off. No link is clicked here.
TEST_F(PropertiesDialogTest, RelayWithoutAuthorisationTimesOutAndIsSwitchedOff)
{
    ConnectionEvent r = server(5, 3, 8, 9);
    r.skyloomAvailable = true;
    r.skyloomEnabled = true;
    r.skyloomAuthorized = 0;
    post(r);
    EventRecorder recorder({EVT_TOGGLE_SKYLOOM});
    ModalScript script([&](wxDialog* dialog) {
        // Version 3.8: the ignored-devices row takes no room.
        EXPECT_EQ(find<wxWindow>(*dialog, "manageIgnoresLink")->GetMaxSize(), wxSize(0, 0));
        EXPECT_TRUE(pumpUntil([&] { return labelOf(dialog, "skyloomStatusLink") == "Skyloom unavailable from this server"; }));
        EXPECT_TRUE(pumpUntil([&] { return recorder.count(EVT_TOGGLE_SKYLOOM) == 1; }));
        // The connection closes while the dialog is open: it closes.
        ConnectionEvent closed = r;
        // Only the state differs from the posted record. The script never ends the dialog itself,
        // so showServerProperties() returns because this event closes it.
        closed.state = kConnectionClosed;
        postEvent(EVT_CONNECTION_CHANGED, closed);
    });
    controller->showServerProperties(5);
    ASSERT_TRUE(script.ran);
    auto toggles = recorder.of(EVT_TOGGLE_SKYLOOM);
    ASSERT_EQ(toggles.size(), 1u);
    EXPECT_FALSE(payloadOf<ToggleSkyloomPayload>(*toggles[0])->on);
    EXPECT_EQ(payloadOf<ToggleSkyloomPayload>(*toggles[0])->serverSerial, "SER-srv5");
}

// A server that offers administration gets Configure: it asks the server link for the
// administration dialog of this connection and closes the properties.
TEST_F(PropertiesDialogTest, ConfigureAsksForTheAdministrationOfThisServer)
{
    ConnectionEvent r = server(7, 4, 8, 1);
    r.remoteAdmin = true;
    post(r);
    EventRecorder recorder({EVT_REQUEST_SERVER_ADMIN});
    ModalScript script([&](wxDialog* dialog) {
        wxWindow* configure = find<wxWindow>(*dialog, "configureButton");
        // ASSERT_TRUE leaves the lambda, not the test, and is there so that a hidden button isn't
        // clicked.
        ASSERT_TRUE(configure->IsShown());
        clickButton(configure);
    });
    controller->showServerProperties(7);
    ASSERT_TRUE(script.ran);
    ASSERT_EQ(recorder.count(EVT_REQUEST_SERVER_ADMIN), 1u);
    // This request carries the connection id in the event's int, unlike the other requests in
    // these tests, which carry a payload object.
    EXPECT_EQ(recorder.of(EVT_REQUEST_SERVER_ADMIN)[0]->GetInt(), 7);
}

// The record does carry version 5.0.0, yet the version field must stay empty: the connecting state
// suppresses it, along with the connection time, the serial number and the links.
TEST_F(PropertiesDialogTest, ConnectingServerHidesLinksAndShowsNoTimes)
{
    ConnectionEvent r = server(6, 5, 0, 0);
    r.state = kConnectionConnecting;
    r.error = true;
    r.connectedTime = 0;
    r.host = "myhost";
    post(r);
    // A connecting server has no node; the dialog is built straight from the record.
    ConnectionTreeItemData data(r);
    // The dialog is never run modally. Its constructor already fills the fields and sets which
    // links are shown, so they can be read right away.
    ServerPropertiesController dialog(&app(), controller->getMainFrame(), data);
    wxDialog* d = &dialog.getDialog();
    EXPECT_EQ(textOf(d, "stateTextCtrl"), "Connecting (error)");
    EXPECT_EQ(textOf(d, "versionTextCtrl"), "");
    EXPECT_EQ(textOf(d, "connectedForTextCtrl"), "");
    EXPECT_EQ(textOf(d, "serialNumberTextCtrl"), "");
    EXPECT_TRUE(textOf(d, "addressTextCtrl").StartsWith("myhost:7575 (")) << textOf(d, "addressTextCtrl");
    EXPECT_FALSE(find<wxWindow>(*d, "renameServerLink")->IsShown());
    EXPECT_FALSE(find<wxWindow>(*d, "latencyLink")->IsShown());
    EXPECT_FALSE(find<wxWindow>(*d, "skyloomLink")->IsShown());
}

// Version 4.7.1 is the lowest in the version table of the next test for which both the bound time
// and the last access are requested.
TEST_F(PropertiesDialogTest, DevicePropertiesShowTheUserAndRunBoundAndLastAccessLines)
{
    post(server(7, 4, 7, 1));
    DeviceEvent d = usedBy(deviceRecord(7, 12, "Flash Disk"), "alice", "laptop");
    d.boundConnectionIp = {192, 168, 1, 9};
    d.deviceSerial = "";
    post(d);
    EventRecorder recorder({EVT_GET_BOUND_TIME, EVT_GET_LAST_ACCESS, EVT_DISPLAY_NICKNAME_CHANGE_DIALOG});
    ModalScript script([&](wxDialog* dialog) {
        EXPECT_EQ(dialog->GetName(), "devicePropertiesDialog");
        EXPECT_EQ(textOf(dialog, "nameTextCtrl"), "Flash Disk");
        EXPECT_EQ(textOf(dialog, "vendorIdTextCtrl"), "0x0951");
        EXPECT_EQ(textOf(dialog, "productIdTextCtrl"), "0x1666");
        EXPECT_EQ(textOf(dialog, "serialTextCtrl"), "(none)");
        EXPECT_EQ(textOf(dialog, "addressTextCtrl"), "12");
        EXPECT_EQ(labelOf(dialog, "inUseLabel"),
                  "This device is being used by:\n\nUSER: alice\nHOST: laptop\nIP: 192.168.1.9\n");
        // Both requests go out on opening, without a click. The last-access one is repeated by a
        // poll, so its count equals 1 just until the first repeat.
        EXPECT_TRUE(pumpUntil([&] { return recorder.count(EVT_GET_BOUND_TIME) == 1 && recorder.count(EVT_GET_LAST_ACCESS) == 1; }));
        // An answer about another device is not ours.
        QuafliedAddressTimePayload foreign;
        // Same connection, other address: the dialog has to compare both, or the 99 seconds of
        // device 13 would show up here.
        foreign.address = 13;
        foreign.connectionId = 7;
        foreign.time = 99;
        postEvent(EVT_GET_BOUND_TIME_ACK, foreign);
        QuafliedAddressTimePayload bound;
        bound.address = 12;
        bound.connectionId = 7;
        // An answer of 3 seconds is shown as 00:00:03, and the dialog then counts on by itself:
        // 00:00:04 appears without a further answer.
        bound.time = 3;
        postEvent(EVT_GET_BOUND_TIME_ACK, bound);
        EXPECT_TRUE(pumpUntil([&] { return labelOf(dialog, "inUseLabel").Contains("(00:00:03 ago)"); }))
            << labelOf(dialog, "inUseLabel");
        EXPECT_TRUE(labelOf(dialog, "inUseLabel").Contains("\nSince "));
        EXPECT_TRUE(pumpUntil([&] { return labelOf(dialog, "inUseLabel").Contains("(00:00:04 ago)"); }));
        // The text without times has five line breaks, and the "Since" line adds one. A tick that
        // appended a line instead of replacing the old one would raise the count.
        EXPECT_EQ(labelOf(dialog, "inUseLabel").Freq('\n'), 6u);
        QuafliedAddressTimePayload access = bound;
        access.time = 2;
        postEvent(EVT_GET_LAST_ACCESS_ACK, access);
        EXPECT_TRUE(pumpUntil([&] { return labelOf(dialog, "lastAccessedTimeLabel") == "Last accessed 2 sec ago"; }));
        // The one-second poll asks again.
        EXPECT_TRUE(pumpUntil([&] { return recorder.count(EVT_GET_LAST_ACCESS) >= 2; }));
        // The lowest 32-bit signed value clears the line instead of being shown as a time. The LL
        // suffix makes the literal 64 bits wide before it is negated.
        access.time = -2147483648LL;
        postEvent(EVT_GET_LAST_ACCESS_ACK, access);
        EXPECT_TRUE(pumpUntil([&] { return labelOf(dialog, "lastAccessedTimeLabel").empty(); }));
        EXPECT_TRUE(screenshot(dialog, "dialog_device_properties"));
        // One timer counts the bound time up, the other polls for the last access.
        EXPECT_EQ(DialogTimer::runningCount(), 2);

        clickLink(find<wxHyperlinkCtrl>(*dialog, "renameDeviceLink"));
        // The device is freed: the lines go and both timers stop.
        DeviceEvent freed = d;
        // The user and address fields copied from d are still filled in, so the text must follow
        // from the state and not from whether a user name is present.
        freed.state = kDevicePresent;
        postEvent(EVT_DEVICE_CHANGED, freed);
        EXPECT_TRUE(pumpUntil([&] { return labelOf(dialog, "inUseLabel") == "No one is using this device"; }));
        // Counts live timers, not running ones: they must be destroyed when the device is freed,
        // not merely stopped.
        EXPECT_EQ(DialogTimer::liveCount(), 0);
        // The device goes away: the dialog closes.
        DeviceEvent gone = d;
        // A state of 0 stands for a device that is gone. It ends the modal loop, as the script
        // makes no EndModal() call.
        gone.state = 0;
        postEvent(EVT_DEVICE_CHANGED, gone);
    });
    controller->showDeviceProperties(7, 12);
    ASSERT_TRUE(script.ran);
    settle();
    auto rename = recorder.of(EVT_DISPLAY_NICKNAME_CHANGE_DIALOG);
    ASSERT_EQ(rename.size(), 1u);
    EXPECT_EQ(payloadOf<DisplayNicknameChangeDialogPayload>(*rename[0])->address, 12u);
    EXPECT_EQ(payloadOf<DisplayNicknameChangeDialogPayload>(*rename[0])->prompt, "Please enter a nickname for this device");
}

// The rows sit on both sides of each limit: the bound time is asked for from 4.3.8 on, the last
// access from 4.7.1 on. 4.7.0 shows that the version is compared as a whole, since its revision 0
// is below 8 and the bound time is still requested.
TEST_F(PropertiesDialogTest, OldServersGetNoTimeRequestsAndIpv6BindersShowTheirAddress)
{
    struct Case {
        uint8_t major, minor, revision;
        size_t bound, access;
    } cases[] = {{4, 3, 7, 0, 0}, {4, 3, 8, 1, 0}, {4, 7, 0, 1, 0}, {4, 7, 1, 1, 1}};
    // Each case gets its own connection, 20 to 23, so a server posted for one case isn't taken for
    // an update of the previous one.
    uint16_t id = 20;
    for (const Case& c : cases) {
        post(server(id, c.major, c.minor, c.revision));
        // With user and host empty, their lines are left out altogether, and the label goes
        // straight to the IP line.
        DeviceEvent d = usedBy(deviceRecord(id, 1, "Cam"), "", "");
        d.boundConnectionIp6[15] = 1;
        DeviceTreeItemData data;
        data.update(d);
        EventRecorder recorder({EVT_GET_BOUND_TIME, EVT_GET_LAST_ACCESS});
        {
            // The inner block destroys the dialog before the counts are read and the next case
            // starts; settle() runs inside it so that the requests arrive while the dialog still
            // lives.
            DevicePropertiesController dialog(&app(), controller->getMainFrame(), data, c.major, c.minor, c.revision);
            auto* label = find<wxStaticText>(dialog.getDialog(), "inUseLabel");
            EXPECT_EQ(label->GetLabel(), "This device is being used by:\n\nIP: ::1\n");
            settle();
        }
        // The int() casts print the version as numbers; a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(recorder.count(EVT_GET_BOUND_TIME), c.bound) << int(c.minor) << "." << int(c.revision);
        EXPECT_EQ(recorder.count(EVT_GET_LAST_ACCESS), c.access) << int(c.minor) << "." << int(c.revision);
        ++id;
    }
}

// Closing the connection removes the device node while the device dialog is open, so the dialog
// must not reach back into the tree for its data.
TEST_F(PropertiesDialogTest, ClosingTheConnectionClosesTheDeviceDialogAfterTheNodeWent)
{
    post(server(30, 5, 0, 0));
    post(usedHere(deviceRecord(30, 4, "Printer", 7)));
    ModalScript script([&](wxDialog* dialog) {
        EXPECT_EQ(labelOf(dialog, "inUseLabel"), "You are using this device");
        ConnectionEvent closed = server(30, 5, 0, 0);
        closed.state = kConnectionClosed;
        postEvent(EVT_CONNECTION_CHANGED, closed);
        // The tree drops the node; the dialog works on its own copy and closes.
        EXPECT_TRUE(pumpUntil([&] { return !dialog->IsModal(); }));
    });
    controller->showDeviceProperties(30, 4);
    ASSERT_TRUE(script.ran);
    EXPECT_FALSE(controller->getTreeModel().findDeviceItem(30, 4).IsOk());
    // A menu left open on the removed node opens nothing.
    controller->showDeviceProperties(30, 4);
    controller->showServerProperties(30);
}

// Each row gives the start of the text for one combination of host kind, TLS and relay; an opening
// bracket in the prefix means that more detail follows.
TEST_F(PropertiesDialogTest, AddressTextByHostKindRelayAndTls)
{
    struct Case {
        const char* host;
        bool secure;
        bool viaRelay;
        const char* prefix;
        bool peerPart;  // a host name also shows the peer's address
    } cases[] = {
        {"10.1.2.3", false, false, "10.1.2.3:7575", false},
        {"myhost", false, false, "myhost:7575 (", true},
        {"10.1.2.3", false, true, "via Skyloom", false},
        {"10.1.2.3", true, true, "via Skyloom (", false},
        {"10.1.2.3", true, false, "10.1.2.3:7575 (", false},
    };
    for (const Case& c : cases) {
        ConnectionEvent r = server(50, 5, 0, 0);
        r.host = c.host;
        r.secure = c.secure;
        r.skyloomAvailable = true;
        r.skyloomId.fill(7);
        // A connection counts as relayed when its transport id equals the server's relay id, so
        // copying the id is all it takes to switch a row over.
        if (c.viaRelay)
            r.transportId = r.skyloomId;
        ConnectionTreeItemData data(r);
        ServerPropertiesController dialog(&app(), controller->getMainFrame(), data);
        wxString text = textOf(&dialog.getDialog(), "addressTextCtrl");
        EXPECT_TRUE(text.StartsWith(c.prefix)) << c.host << " " << text;
        // Holds for the first row alone, a plain address without TLS or relay, where nothing may
        // follow the prefix. The other rows are checked by their start.
        if (!c.viaRelay && !c.secure && !c.peerPart) {
            EXPECT_EQ(text, c.prefix);
        }
    }
}

TEST_F(PropertiesDialogTest, AddressFieldShowsALongHostWholeAndStaysOnTheScreen)
{
    struct Case {
        const char* name;
        wxString host;
        bool wholeInView;  // false: longer than fits the screen, read by scrolling or the tip
    } cases[] = {
        {"long host name", "build-server-17.branch-office.eu-west.corp.example.internal", true},
        {"longer than the screen", wxString('h', 400) + ".example", false},
    };
    const int screenWidth = wxSystemSettings::GetMetric(wxSYS_SCREEN_X);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionEvent r = server(51, 5, 0, 0);
        r.host = c.host;
        ConnectionTreeItemData data(r);
        // The local name hides the fixture's member, hence this->controller for the main frame.
        ServerPropertiesController controller(&app(), this->controller->getMainFrame(), data);
        ModalScript script([&](wxDialog* dialog) {
            auto* address = find<wxTextCtrl>(*dialog, "addressTextCtrl");
            const wxString text = address->GetValue();
            EXPECT_TRUE(text.StartsWith(c.host + ":7575 (")) << text;
            // GetTextExtent() gives the bare text width; GetSizeFromTextSize() adds the control's
            // borders and margins, so the result can be compared with the control's outer size.
            const int needed = address->GetSizeFromTextSize(address->GetTextExtent(text).x).x;
            if (c.wholeInView) {
                EXPECT_GE(address->GetSize().x, needed) << text;
                EXPECT_TRUE(screenshot(dialog, "dialog_server_properties_long_address"));
            } else {
                EXPECT_LE(dialog->GetSize().x, screenWidth);
                // When the dialog can't grow any further, the tool tip must hold the complete
                // text, since the field shows just a part of it.
                EXPECT_EQ(address->GetToolTipText(), text);
            }
            // No event closes this dialog, so without EndModal() the run() call below would not
            // return.
            dialog->EndModal(wxID_OK);
        });
        controller.run();
        EXPECT_TRUE(script.ran);
    }
}

TEST_F(PropertiesDialogTest, HubsWithAContainerIdHideProductAndAddressRows)
{
    // Runs the same hub twice, and one non-zero byte is enough to count as a container id. The
    // four controls must be visible without it and hidden with it.
    for (bool container : {false, true}) {
        DeviceEvent hub = deviceRecord(60, 2, "Hub", 9);
        if (container)
            hub.containerID[0] = 1;
        DeviceTreeItemData data;
        data.update(hub);
        DevicePropertiesController dialog(&app(), controller->getMainFrame(), data, 5, 0, 0);
        for (const char* name : {"productLabel", "productTextCtrl", "productIdTextCtrl", "addressTextCtrl"})
            EXPECT_EQ(find<wxWindow>(dialog.getDialog(), name)->IsShown(), !container) << name;
        // A free hub shows no in-use text at all.
        EXPECT_EQ(labelOf(&dialog.getDialog(), "inUseLabel"), "");
    }
}
