// The tree's popup menus, device actions, prompts, key commands and the password dialog on
// the real controller: menu states, what each action posts, scripted modal answers, real
// popups driven by key presses, and screenshots of each menu and dialog.
#include <functional>

#include <wx/checkbox.h>
#include <wx/menu.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>
#include <wx/timer.h>
#include <wx/uiaction.h>
#include <wx/xrc/xmlres.h>

#include "core/AppPayloads.h"
#include "core/Events.h"
#include "core/LocalApplication.h"
#include "core/Payloads.h"
#include "core/RequestPayloads.h"
#include "core/Utilities.h"
#include "gui/DeviceTreeModel.h"
#include "gui/MainFrame.h"
#include "gui/QXTreeCtrl.h"
#include "gui/ServerText.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/gui/TreeRecords.h"
#include "tests/support/EventSink.h"

namespace {
// The texts a dialog shows in its static text controls, joined by new lines.
wxString staticTexts(wxWindow* window)
{
    // Goes depth first and puts a line end only between non-empty parts: a label "A" beside a
    // panel holding "B" and "C" gives three lines, A, B and C.
    wxString out;
    for (wxWindow* c : window->GetChildren()) {
        if (auto* t = dynamic_cast<wxStaticText*>(c))
            out += (out.empty() ? "" : "\n") + t->GetLabel();
        wxString inner = staticTexts(c);
        if (!inner.empty())
            out += (out.empty() ? "" : "\n") + inner;
    }
    return out;
}

// Answers every modal dialog with the next scripted function's result; records each one.
class ScriptedAnswers : public wxModalDialogHook {
public:
    using Answer = std::function<int(wxDialog*)>;
    // Dialogs are caught from here until the object goes out of scope, so create it before the
    // action that opens one.
    ScriptedAnswers() { Register(); }
    ~ScriptedAnswers() override { Unregister(); }
    // Answers are used up in the order they were added, one for each dialog, whatever its kind.
    void then(Answer a) { answers.push_back(std::move(a)); }
    void then(int id)
    {
        answers.push_back([id](wxDialog*) { return id; });
    }
    // Counts every modal dialog, including those without a scripted answer. It is raised before
    // the answer runs, so the first answer already sees 1.
    int shown = 0;
    std::vector<wxString> messages;
    // Styles and labels grow only for message dialogs, while messages grows for each dialog. Their
    // indexes agree only as long as no other kind of dialog came in between.
    std::vector<long> styles;
    std::vector<std::vector<wxString>> labels;

protected:
    // Runs inside ShowModal(), before the window appears. The texts are recorded first, so they
    // are kept whatever the answer does to the dialog.
    int Enter(wxDialog* dialog) override
    {
        ++shown;
        if (auto* box = dynamic_cast<wxMessageDialog*>(dialog)) {
            messages.push_back(box->GetMessage());
            styles.push_back(box->GetMessageDialogStyle());
            // The order is Yes, No, Cancel; tests read labels[n][1] for the button in the No
            // place.
            labels.push_back({box->GetYesLabel(), box->GetNoLabel(), box->GetCancelLabel()});
        } else {
            messages.push_back(staticTexts(dialog));
        }
        // With no script left the dialog counts as cancelled, so an unexpected question confirms
        // nothing and still shows up in the count.
        if (answers.empty())
            return wxID_CANCEL;
        // The answer leaves the list before it runs: it may pump events and so open a further
        // dialog, which must then find the next answer and not this one again.
        Answer a = std::move(answers.front());
        answers.erase(answers.begin());
        return a(dialog);
    }
    void Exit(wxDialog*) override {}

private:
    std::vector<Answer> answers;
};

template <class T>
T* child(wxWindow* parent, const char* name)
{
    // Gives null both when no window has that resource name and when it is of another class, so
    // callers can test for either at once.
    return dynamic_cast<T*>(parent->FindWindow(XRCID(name)));
}

// The whole screen, for dialogs the toolkit shows natively.
void screenshotScreen(const wxString& name)
{
    // Without the variable no picture is taken and no process started; the checks of the tests do
    // not depend on it.
    const char* dir = std::getenv("QX_SCREENSHOT_DIR");
    if (!dir)
        return;
    wxArrayString out, err;
    // The call waits for the picture, so a menu must not be closed before it returns. The flag
    // keeps the program's windows enabled meanwhile, and the exit code is not looked at.
    wxExecute(wxString::Format("import -window root %s/%s.png", dir, name), out, err, wxEXEC_SYNC | wxEXEC_NODISABLE);
}

// Shows a dialog that the hook holds back for a moment, saves its picture, hides it.
void shootDialog(wxDialog* dialog, const wxString& name)
{
    // Usable from an answer because ShowModal() has not shown the window yet; it must be hidden
    // again before the answer returns its result.
    dialog->Show();
    screenshot(dialog, name);
    dialog->Hide();
}

// The sink is built from this list. Add an event here before a test counts it, or a count of zero
// proves nothing.
const std::vector<int> kPosted = {EVT_USE_DEVICE, EVT_STOP_USING_DEVICE, EVT_PERFORM_STOP_USING_DEVICE,
                                  EVT_TOGGLE_AUTO_USE_DEVICE_PORT, EVT_TOGGLE_AUTO_USE_DEVICE,
                                  EVT_TOGGLE_AUTO_USE_PORT, EVT_TOGGLE_AUTO_USE_HUB, EVT_TOGGLE_SHOW_HUBS,
                                  EVT_GET_GADGETS, EVT_SEND_TO_GADGET, EVT_IGNORE_DEVICE_REQUEST, EVT_CUSTOM_EVENT,
                                  EVT_SET_DEVICE_NICKNAME, EVT_DISPLAY_SINGLE_MESSAGE_BOX, EVT_SAVE_DEVICE_PASSWORD,
                                  EVT_SEND_DEVICE_PASSWORD, EVT_TOGGLE_DEBUG_MODE, EVT_CUSTOM_COMMAND};

// One gadget entry as the server sends it: target id, then two 64-byte texts.
void addGadget(AvailableGadgetsPayload& p, uint16_t target, const std::string& name, const std::string& host)
{
    // Starting from zeros means a text shorter than its field ends with a zero byte; one of 64
    // bytes or more fills the field and has no terminator.
    std::vector<unsigned char> entry(AvailableGadgetsPayload::kEntrySize, 0);
    // The low byte comes first: target 3 becomes 3, 0 and 0x0102 would become 2, 1.
    entry[0] = uint8_t(target);
    entry[1] = uint8_t(target >> 8);
    std::copy_n(name.begin(), std::min<size_t>(name.size(), 64), entry.begin() + 2);
    // The second text starts at 66, which is the 2 bytes of the id plus the 64 of the first text.
    std::copy_n(host.begin(), std::min<size_t>(host.size(), 64), entry.begin() + 66);
    p.entries.insert(p.entries.end(), entry.begin(), entry.end());
    // The count has to go up with each appended entry, since it travels beside the bytes.
    ++p.count;
}

// A test calls make(), posts server and device records, settles, selects items and then runs an
// action on the controller. It reads the outcome from the sink, the menus, the configuration or
// the recorded dialogs.
class PopupMenuTest : public ControllerTest {
protected:
    void SetUp() override
    {
        // The settings are cleared before the test as well as after it, so values left by an
        // earlier, interrupted run do not change the defaults that tests count on.
        ControllerTest::SetUp();
        for (const char* key : kKeys)
            app().configDeleteEntry(key);
    }
    void TearDown() override
    {
        // The sink is created last in make() and goes first here, before the base class takes down
        // what the test ran on.
        sink.reset();
        ControllerTest::TearDown();
        for (const char* key : kKeys)
            app().configDeleteEntry(key);
    }
    void make(bool admin)
    {
        controller = std::make_unique<GUIController>("", &app(), admin);
        controller->start();
        settle();
        tree = controller->getTree();
        // Created only after start() has settled, so events from the start-up are not in the
        // counts.
        sink = std::make_unique<EventSink>(kPosted, true);
    }
    void post(const ConnectionEvent& r) { postEvent(EVT_CONNECTION_CHANGED, r); }
    void post(const DeviceEvent& r) { postEvent(EVT_DEVICE_CHANGED, r); }
    ConnectionEvent server(uint16_t id, uint8_t major, uint8_t minor, uint8_t revision)
    {
        // The id gives both texts: server 1 is "srv1" with serial "S1", which is the part that
        // appears in keys such as /General/ShowHubs.S1.
        ConnectionEvent s = serverRecord(id, wxString::Format("srv%u", id), kConnectionLoggedIn, false,
                                         wxString::Format("S%u", id));
        s.serverMajor = major;
        s.serverMinor = minor;
        s.serverRevision = revision;
        return s;
    }
    DeviceEvent device(uint16_t conn, uint32_t address, const wxString& product = "USB Flash Disk")
    {
        // The server serial must be the one server() builds for the same connection. The device
        // serial follows the product, so "Serial" gives "SN-Serial".
        DeviceEvent d = deviceRecord(conn, address, product, 8, 0, wxString::Format("S%u", conn));
        d.serverName = wxString::Format("srv%u", conn);
        d.deviceSerial = "SN-" + product;
        return d;
    }
    // Looked up anew at each call, because records handled in between can remove the item. The
    // result is then not Ok.
    wxTreeItemId item(uint16_t conn, uint32_t address) { return controller->getTreeModel().findDeviceItem(conn, address); }
    // Selects the devices; the first one gets the focus (the control focuses the item
    // selected last).
    void select(std::initializer_list<std::pair<uint16_t, uint32_t>> devices)
    {
        // SelectItem() adds to what is selected, so the old selection has to go first.
        tree->UnselectAll();
        std::vector<wxTreeItemId> items;
        for (auto [conn, address] : devices) {
            items.push_back(item(conn, address));
            // A failed ASSERT leaves only this helper, not the test, which then goes on with
            // nothing selected.
            ASSERT_TRUE(items.back().IsOk());
        }
        // Going backwards makes the first pair the last one selected: {{1, 7}, {1, 5}} selects 5,
        // then 7, and the focus stays on 7.
        for (auto it = items.rbegin(); it != items.rend(); ++it)
            tree->SelectItem(*it, true);
    }
    // One server with devices 5 and 6 ("Other"); device 5 is selected.
    void makeTwoDevicesFirstSelected()
    {
        make(false);
        post(server(1, 5, 1, 0));
        post(device(1, 5));
        post(device(1, 6, "Other"));
        settle();
        // The second device stays unselected, so a request made for the wrong device can be told
        // apart by its address.
        select({{1, 5}});
    }
    void selectServers(std::initializer_list<uint16_t> ids)
    {
        tree->UnselectAll();
        for (uint16_t id : ids) {
            wxTreeItemId s = controller->getTreeModel().findServerItem(id);
            ASSERT_TRUE(s.IsOk());
            tree->SelectItem(s, true);
            // The focus is set by hand at each step, so it ends on the last id given: server 2 for
            // {1, 2}. This is the opposite of select().
            tree->SetFocusedItem(s);
        }
    }
    // The result is null when the item is not in the menu; the callers use it directly, so name
    // only items that are there.
    wxMenuItem* deviceItem(const char* name) { return controller->getDeviceMenu()->FindItem(XRCID(name)); }
    wxMenuItem* serverItem(const char* name) { return controller->getServerMenu()->FindItem(XRCID(name)); }
    // Pops the item's menu up for real; `during` runs while it is open, then Escape closes it.
    void popupAndClose(const wxTreeItemId& target, std::function<void()> during, int extraEscapes = 0)
    {
        // showPopupMenu() returns only after the menu has closed, so whatever has to happen while
        // it is open must come from a timer set up beforehand.
        bool ran = false;
        wxTimer timer;
        timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            // The callback often pumps events itself; this keeps it to one run should the handler
            // be entered again meanwhile.
            if (ran)
                return;
            ran = true;
            during();
            wxUIActionSimulator sim;
            // One Escape is sent in any case; a test with a submenu open can ask for more, one for
            // each further level.
            for (int i = 0; i <= extraEscapes; ++i)
                sim.Char(WXK_ESCAPE);
        });
        // The delay gives the menu time to open. The timer has to be started first, as no line
        // after showPopupMenu() runs until the menu is closed.
        timer.StartOnce(600);
        // A watchdog closes a menu that the key press did not reach.
        wxTimer watchdog;
        watchdog.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { wxUIActionSimulator().Char(WXK_ESCAPE); });
        // It repeats every five seconds, so one lost Escape delays the test but does not hang it.
        watchdog.Start(5000);
        // The menu opens at the pointer: put it on the item so the picture shows both.
        wxRect r;
        // The rectangle is in client coordinates and the simulator wants screen ones. For an item
        // out of view there is no rectangle and the pointer stays where it is.
        if (tree->GetBoundingRect(target, r, true))
            wxUIActionSimulator().MouseMove(tree->ClientToScreen(r.GetPosition() + wxPoint(20, r.height / 2)));
        settle();
        controller->showPopupMenu(target);
        // Stopped at once, so that a late Escape does not reach a window the test opens next.
        watchdog.Stop();
        settle();
        // A menu that never stayed open long enough would skip the checks in the callback; this
        // turns that into a failure.
        EXPECT_TRUE(ran);
    }

    // Add any further key a test writes to this list, otherwise its value would still be there for
    // the tests that follow.
    static constexpr const char* kKeys[] = {"/AutoShare/All", "/AutoShare/S1", "/General/KickUserPrompt",
                                            "/General/ShowHubs.S1", "/General/PresavedPasswords",
                                            "/General/QualifyNicknameByAddress",
                                            "/General/HideSaveDevicePasswordCheckbox", "/General/ClientId",
                                            "/General/AutoFind", "/AutoShare/S1.5734.2385", "/General/ShowHubs.S1"};
    // Belongs to the controller, so it is usable only from make() until the controller is reset.
    QXTreeCtrl* tree = nullptr;
    std::unique_ptr<EventSink> sink;
};
}

TEST_F(PopupMenuTest, RootMenuMarksFollowTheConfigurationAtEachShowing)
{
    make(false);
    wxMenu* root = controller->getRootMenu();
    // Prepared without being shown, to read the defaults: with both keys deleted, auto-use is
    // unmarked and auto-find marked.
    controller->prepareRootMenu();
    EXPECT_FALSE(root->IsChecked(XRCID("autoShareAllMenuItem")));
    EXPECT_TRUE(root->IsChecked(XRCID("autoFindMenuItem")));
    app().configWriteBool("/AutoShare/All", true);
    app().configWriteBool("/General/AutoFind", false);
    // Both settings are now the reverse of their defaults. The menu object is the same as before,
    // so the marks below can only be right if showing it reads the configuration again.
    popupAndClose(tree->GetRootItem(), [&] { screenshotScreen("menu_root"); });
    EXPECT_TRUE(root->IsChecked(XRCID("autoShareAllMenuItem")));
    EXPECT_FALSE(root->IsChecked(XRCID("autoFindMenuItem")));
}

TEST_F(PopupMenuTest, AutoUseAllChecksAndDisablesTheDeviceItemsOnlyForExactlyOne)
{
    make(false);
    post(server(1, 5, 1, 0));
    post(device(1, 5));
    settle();
    select({{1, 5}});
    struct Case {
        const char* value;
        bool on;
    };
    for (Case c : {Case {"1", true}, Case {"true", false}, Case {"yes", false}, Case {"0", false}}) {
        SCOPED_TRACE(c.value);
        // Written as text and not as a bool, because the point is which spelling counts: "true"
        // and "yes" leave the items unmarked and enabled.
        app().configWriteString("/AutoShare/All", c.value);
        controller->prepareDeviceMenu(*controller->getTreeModel().deviceData(item(1, 5)));
        for (const char* name : {"autoShareDevicePortMenuItem", "autoShareDeviceMenuItem", "autoSharePortMenuItem"}) {
            EXPECT_EQ(deviceItem(name)->IsChecked(), c.on) << name;
            // While the rule for everything is on, the narrower rules show as checked but cannot
            // be changed.
            EXPECT_EQ(deviceItem(name)->IsEnabled(), !c.on) << name;
        }
        EXPECT_EQ(deviceItem("shareMenuItem")->IsEnabled(), !c.on);
    }
    // One device rule on: only its own mark, all still enabled.
    app().configWriteString("/AutoShare/All", "0");
    // The key is the server serial, then product and vendor id in decimal: 5734 is 0x1666 and 2385
    // is 0x0951.
    app().configWriteString("/AutoShare/S1.5734.2385", "1");
    controller->prepareDeviceMenu(*controller->getTreeModel().deviceData(item(1, 5)));
    EXPECT_TRUE(deviceItem("autoShareDeviceMenuItem")->IsChecked());
    EXPECT_FALSE(deviceItem("autoSharePortMenuItem")->IsChecked());
    EXPECT_TRUE(deviceItem("autoSharePortMenuItem")->IsEnabled());

    app().configWriteString("/AutoShare/All", "1");
    popupAndClose(item(1, 5), [&] { screenshotScreen("menu_device_auto_use_all"); });
    // The five direct calls of prepareDeviceMenu() above posted no request for gadgets; the one
    // counted here comes from really showing the menu.
    EXPECT_EQ(sink->count(EVT_GET_GADGETS), 1u);
    auto asked = sink->payload<QualifiedAddressPayload>(EVT_GET_GADGETS);
    EXPECT_EQ(asked.address, 5u);
    EXPECT_EQ(asked.connectionId, 1u);
}

TEST_F(PopupMenuTest, UseItemLabelFollowsWhoHasTheDevice)
{
    for (bool admin : {false, true}) {
        SCOPED_TRACE(admin);
        // Each round builds its own controller, because the admin mode is given to the
        // constructor.
        make(admin);
        post(server(1, 5, 1, 0));
        post(device(1, 5, "Free"));
        post(usedHere(device(1, 6, "Mine")));
        post(usedBy(device(1, 7, "Theirs"), "alice", "laptop"));
        settle();
        struct Case {
            uint32_t address;
            const char* label;
        };
        // Only the label for somebody else's device depends on the mode; free devices and one's
        // own read the same in both.
        for (Case c : {Case {5, "Use this device"}, Case {6, "Stop using this device"},
                       Case {7, admin ? "Disconnect from user" : "In use elsewhere..."}}) {
            select({{1, c.address}});
            controller->prepareDeviceMenu(*controller->getTreeModel().deviceData(item(1, c.address)));
            EXPECT_EQ(deviceItem("shareMenuItem")->GetItemLabelText(), c.label);
        }
        popupAndClose(item(1, 7), [&] {
            screenshotScreen(admin ? "menu_device_admin_in_use" : "menu_device_in_use");
        });
        // The sink goes first, then the controller is stopped and destroyed, and settle() handles
        // what that left behind before the next round calls make().
        sink.reset();
        controller->stop();
        controller.reset();
        settle();
    }
}

TEST_F(PopupMenuTest, ServerMenuShowHubsGateSelectionAndRestoreAtItsPlace)
{
    make(false);
    post(server(1, 4, 6, 3));
    // The two servers lie on either side of the limit: 4.6.3 has the Show Hubs item, 4.6.2 does
    // not.
    post(server(2, 4, 6, 2));
    settle();
    wxMenu* menu = controller->getServerMenu();
    size_t position = 0;
    // The place is noted before any showing can take the item out, so the later checks compare
    // with the original order.
    ASSERT_TRUE(menu->FindChildItem(XRCID("showHubsMenuItem"), &position));
    // Returns a copy, looked up at each call, so it does not depend on the tree node staying where
    // it is.
    const auto data = [&](uint16_t id) {
        return *controller->getTreeModel().serverData(controller->getTreeModel().findServerItem(id));
    };

    selectServers({1});
    app().configWriteBool("/General/ShowHubs.S1", true);
    popupAndClose(controller->getTreeModel().findServerItem(1),
                  [&] { screenshotScreen("menu_server_4_6_3"); });
    ASSERT_TRUE(serverItem("showHubsMenuItem"));
    EXPECT_TRUE(serverItem("showHubsMenuItem")->IsChecked());
    EXPECT_TRUE(serverItem("serverPropertiesMenuItem")->IsEnabled());

    // 4.6.2: absent while shown, back at its place after the close.
    selectServers({2});
    bool absentWhileOpen = false;
    popupAndClose(controller->getTreeModel().findServerItem(2), [&] {
        // This has to be read while the menu is open, because closing puts the item back.
        // FindChildItem() looks at the menu's own items only.
        absentWhileOpen = !menu->FindChildItem(XRCID("showHubsMenuItem"));
        screenshotScreen("menu_server_4_6_2");
    });
    EXPECT_TRUE(absentWhileOpen);
    size_t back = 0;
    ASSERT_TRUE(menu->FindChildItem(XRCID("showHubsMenuItem"), &back));
    EXPECT_EQ(back, position);

    // Two servers: properties and reverse clients disabled, no Show Hubs.
    selectServers({1, 2});
    // Preparing without a popup sends no close event, so the item stays out until the test sends
    // one itself. Server 1 alone would have it; the second selected server is what removes it.
    controller->prepareServerMenu(data(1));
    EXPECT_FALSE(serverItem("serverPropertiesMenuItem")->IsEnabled());
    EXPECT_FALSE(serverItem("reverseClientsMenuItem")->IsEnabled());
    EXPECT_FALSE(menu->FindChildItem(XRCID("showHubsMenuItem")));
    // A submenu's close (any other menu) leaves it out; the server menu's own close restores it.
    wxMenuEvent other(wxEVT_MENU_CLOSE, 0, controller->getDeviceMenu());
    menu->ProcessEvent(other);
    EXPECT_FALSE(menu->FindChildItem(XRCID("showHubsMenuItem")));
    // The event names the menu that closed, and that is all that differs from the one before:
    // device menu, nothing happens; server menu, the item returns.
    wxMenuEvent own(wxEVT_MENU_CLOSE, 0, menu);
    menu->ProcessEvent(own);
    ASSERT_TRUE(menu->FindChildItem(XRCID("showHubsMenuItem"), &back));
    EXPECT_EQ(back, position);
    // Shown twice: no duplicate item.
    controller->prepareServerMenu(data(1));
    controller->prepareServerMenu(data(1));
    // The second preparation found the item already taken out. One close must bring back exactly
    // one, not none and not two.
    menu->ProcessEvent(own);
    int copies = 0;
    for (wxMenuItem* i : menu->GetMenuItems())
        copies += i->GetId() == XRCID("showHubsMenuItem");
    EXPECT_EQ(copies, 1);

    // The toggle flips the setting and asks for the rebuild of that server.
    selectServers({1});
    wxCommandEvent click(wxEVT_MENU, XRCID("showHubsMenuItem"));
    // The click is sent to the main frame, as a real menu choice would be, so the binding is
    // tested along with the action.
    controller->getMainFrame()->ProcessWindowEvent(click);
    settle();
    // The default given is true, so false can only come from a value that was really written.
    EXPECT_FALSE(app().configReadBool("/General/ShowHubs.S1", true));
    ASSERT_EQ(sink->count(EVT_TOGGLE_SHOW_HUBS), 1u);
    EXPECT_EQ(sink->nth(EVT_TOGGLE_SHOW_HUBS).GetInt(), 1);
}

TEST_F(PopupMenuTest, ServerItemsPostAutoUseAndUseForEveryDirectChild)
{
    make(false);
    post(server(1, 5, 1, 0));
    post(device(1, 5));
    post(usedHere(device(1, 6, "Mine")));
    settle();
    selectServers({1});
    wxCommandEvent autoUse(wxEVT_MENU, XRCID("autoShareServerMenuItem"));
    controller->getMainFrame()->ProcessWindowEvent(autoUse);
    wxCommandEvent useAll(wxEVT_MENU, XRCID("shareServerMenuItem"));
    controller->getMainFrame()->ProcessWindowEvent(useAll);
    settle();
    ASSERT_EQ(sink->count(EVT_TOGGLE_AUTO_USE_HUB), 1u);
    auto rule = sink->payload<ToggleAutoUsePayload>(EVT_TOGGLE_AUTO_USE_HUB);
    EXPECT_EQ(rule.serverSerial, "S1");
    // A rule for the whole server carries no device address, so the field is 0.
    EXPECT_EQ(rule.address, 0u);
    // Device 6 is in use here already and still gets its request: both direct children count, 5
    // and 6.
    EXPECT_EQ(sink->count(EVT_USE_DEVICE), 2u);  // children are not filtered
}

TEST_F(PopupMenuTest, DoubleClickUsesOrStopsTheWholeSelectionAlike)
{
    make(false);
    post(server(1, 5, 1, 0));
    post(device(1, 5, "A"));
    post(device(1, 6, "B"));
    post(usedHere(device(1, 7, "C")));
    post(usedBy(device(1, 8, "D"), "alice", "laptop"));
    settle();
    select({{1, 5}, {1, 6}});
    wxTreeEvent activate(wxEVT_TREE_ITEM_ACTIVATED, tree, item(1, 5));
    // The handler is called directly, with the item only named in the event; what is acted on
    // comes from the selection.
    controller->handleTreeItemActivated(activate);
    settle();
    EXPECT_EQ(sink->count(EVT_USE_DEVICE), 2u);
    // In use here focused, a free one selected too: only the one in use is stopped.
    select({{1, 7}, {1, 5}});
    controller->useDevice();
    settle();
    EXPECT_EQ(sink->count(EVT_STOP_USING_DEVICE), 1u);
    EXPECT_EQ(sink->payload<QualifiedAddressPayload>(EVT_STOP_USING_DEVICE).address, 7u);
    // Still the two from before: the free device in the selection was left alone.
    EXPECT_EQ(sink->count(EVT_USE_DEVICE), 2u);
    // Someone else's device in normal mode: its properties (who has it), no request.
    ScriptedAnswers answers;
    select({{1, 8}});
    // No answer is scripted, so the hook closes the properties with Cancel after noting their
    // texts.
    controller->useDevice();
    settle();
    EXPECT_EQ(answers.shown, 1);
    EXPECT_TRUE(answers.messages.at(0).Contains("alice"));
    EXPECT_EQ(sink->count(EVT_PERFORM_STOP_USING_DEVICE), 0u);
    // Auto-use toggles carry the device's fields.
    select({{1, 5}});
    controller->postToggleAutoUse(EVT_TOGGLE_AUTO_USE_PORT);
    settle();
    auto t = sink->payload<ToggleAutoUsePayload>(EVT_TOGGLE_AUTO_USE_PORT);
    EXPECT_EQ(t.address, 5u);
    EXPECT_EQ(t.idProduct, 0x1666);
    EXPECT_EQ(t.serverSerial, "S1");
}

TEST_F(PopupMenuTest, DisconnectingOtherUsersAsksOnceWithNeverPrompt)
{
    make(true);
    post(server(1, 5, 1, 0));
    for (uint32_t a : {5u, 6u, 7u})
        post(usedBy(device(1, a, wxString::Format("Dev%u", a)), "alice", "laptop"));
    settle();
    // The three devices belong to the same user; one question has to cover them all, followed by
    // one request each.
    select({{1, 5}, {1, 6}, {1, 7}});
    ScriptedAnswers answers;
    answers.then(wxID_NO);  // "Yes, never prompt" sits in the No place
    controller->useDevice();
    settle();
    EXPECT_EQ(answers.shown, 1);
    ASSERT_EQ(answers.labels.size(), 1u);
    EXPECT_EQ(answers.labels[0][1], "Yes, never prompt");
    EXPECT_EQ(answers.labels[0][2], "No");
    EXPECT_TRUE(answers.messages[0].Contains("alice"));
    EXPECT_EQ(sink->count(EVT_PERFORM_STOP_USING_DEVICE), 3u);
    // The default is true here as well, so the answer must have stored false.
    EXPECT_FALSE(app().configReadBool("/General/KickUserPrompt", true));
}

TEST_F(PopupMenuTest, DisconnectAnsweredNoOrForAVanishedDevicePostsNothing)
{
    make(true);
    post(server(1, 5, 1, 0));
    post(usedBy(device(1, 5, "%s%n<b>x</b>"), "%s %x, <i>eve</i>", "laptop"));
    settle();
    select({{1, 5}});
    ScriptedAnswers answers;
    // For the first of the two calls below: No is the button in the Cancel place.
    answers.then(wxID_CANCEL);
    // Yes, but the device leaves while the question is open.
    answers.then([this](wxDialog*) {
        DeviceEvent gone = device(1, 5);
        gone.state = 0;
        post(gone);
        // The removal has to be handled before Yes is returned; otherwise the device would still
        // be in the tree when the answer is acted on.
        settle();
        return wxID_YES;
    });
    // Each call returns only after its question is answered, so the first takes the Cancel and the
    // second the Yes.
    controller->useDevice();
    controller->useDevice();
    settle();
    EXPECT_EQ(answers.shown, 2);
    // The hostile texts arrive as they are, not as format or markup.
    EXPECT_TRUE(answers.messages[0].Contains("%s %x, <i>eve</i>"));
    EXPECT_TRUE(answers.messages[0].Contains("%s%n<b>x</b>"));
    EXPECT_EQ(sink->count(EVT_PERFORM_STOP_USING_DEVICE), 0u);
    // Neither answer was "never prompt", so the setting keeps its default and the next disconnect
    // asks again.
    EXPECT_TRUE(app().configReadBool("/General/KickUserPrompt", true));
}

// The questions as the toolkit really shows them, hostile texts included; Escape answers.
TEST_F(PopupMenuTest, QuestionsShownForRealWithHostileTextsAndEscapePostsNothing)
{
    make(true);
    post(server(1, 3, 6, 7));
    // The user name is 5000 letters followed by format and markup characters, to test the length
    // limit and the plain text display in one question.
    post(usedBy(device(1, 5, "<b>Disk</b> %s %n, &amp;"), wxString('W', 5000) + " %s,<i>x</i>", "laptop"));
    post(device(1, 6, "Printer & <u>Co</u>"));
    settle();
    ScriptedAnswers answers;
    const auto showAndEscape = [&](const wxString& name) {
        answers.then([name](wxDialog*) {
            // On the heap because this answer returns before the dialog is shown, and the timer
            // has to outlive it.
            auto* timer = new wxTimer;
            timer->Bind(wxEVT_TIMER, [timer, name](wxTimerEvent&) {
                screenshotScreen(name);
                wxUIActionSimulator().Char(WXK_ESCAPE);
                timer->Stop();
                // Deletion is put off until the handler has returned, as the timer owns the very
                // function that is running.
                wxTheApp->CallAfter([timer] { delete timer; });
            });
            timer->Start(700);
            // This result tells the toolkit to go on and show the dialog, unlike the other
            // answers, which stand in for it.
            return int(wxID_NONE);  // show it for real
        });
    };
    // Scripted before the action, because useDevice() does not return until the question is
    // closed.
    showAndEscape("prompt_disconnect_user");
    select({{1, 5}});
    controller->useDevice();
    showAndEscape("prompt_ignore_three_buttons");
    select({{1, 6}});
    controller->askIgnoreDevice();
    settle();
    EXPECT_EQ(answers.shown, 2);
    // The bounded user name and the raw product reach the question as plain text.
    EXPECT_TRUE(answers.messages[0].Contains("<b>Disk</b> %s %n, &amp;"));
    // The name alone had 5000 letters, so a length below 1000 shows that it was cut before it went
    // into the question.
    EXPECT_LT(answers.messages[0].length(), 1000u);
    EXPECT_EQ(sink->count(EVT_PERFORM_STOP_USING_DEVICE), 0u);
    EXPECT_EQ(sink->count(EVT_IGNORE_DEVICE_REQUEST), 0u);
}

TEST_F(PopupMenuTest, SendToSubmenuForTheOpenDeviceOnlySurvivesHoverAndSends)
{
    makeTwoDevicesFirstSelected();
    // A late answer for a device whose menu is not open is dropped.
    AvailableGadgetsPayload stale;
    stale.connectionId = 1;
    // Address 6 is a device that exists, so the answer is dropped for having no open menu and not
    // for being unknown.
    stale.address = 6;
    addGadget(stale, 9, "Old", "host0");
    postEvent(EVT_GET_GADGETS_ACK, stale);
    settle();
    wxMenu* menu = controller->getDeviceMenu();
    EXPECT_FALSE(menu->FindChildItem(XRCID("sendToMenu")));

    AvailableGadgetsPayload answer;
    answer.connectionId = 1;
    answer.address = 5;
    addGadget(answer, 3, "A", "host1");
    // 9 characters and 80 more make 89, and addGadget() keeps the first 64: the 9 and 55 of the
    // x's.
    addGadget(answer, 4, std::string("B&C\t%s<b>") + std::string(80, 'x'), "host2");
    bool shownInMenu = false, keptAfterHover = false;
    wxString secondLabel;
    popupAndClose(item(1, 5), [&] {
        // Posted from inside the callback, since the answer is accepted only while the menu for
        // device 5 is open.
        postEvent(EVT_GET_GADGETS_ACK, answer);
        settle();
        wxMenuItem* sendTo = menu->FindChildItem(XRCID("sendToMenu"));
        shownInMenu = sendTo && sendTo->GetSubMenu() && sendTo->GetSubMenu()->GetMenuItemCount() == 2;
        // Leaving early still lets popupAndClose() close the menu; the flag, left false, then
        // fails the test.
        if (!sendTo)
            return;
        // GetItemLabel() keeps the mnemonic marks, which GetItemLabelText() would strip, so the
        // doubled & can be checked.
        secondLabel = sendTo->GetSubMenu()->FindItemByPosition(1)->GetItemLabel();
        screenshotScreen("menu_device_send_to");
        // Hovering into the submenu and out again closes the submenu only.
        wxMenuEvent hover(wxEVT_MENU_CLOSE, 0, sendTo->GetSubMenu());
        menu->ProcessEvent(hover);
        keptAfterHover = menu->FindChildItem(XRCID("sendToMenu")) != nullptr;
    });
    EXPECT_TRUE(shownInMenu);
    EXPECT_TRUE(keptAfterHover);
    EXPECT_FALSE(menu->FindChildItem(XRCID("sendToMenu")));
    // Mnemonic and tab neutralised, the text bounded to its 64-byte field.
    EXPECT_TRUE(secondLabel.StartsWith("B&&C %s<b>"));
    EXPECT_TRUE(secondLabel.EndsWith(" at host2"));
    // The 64 characters become 65 with the doubled &, and " at host2" adds 9, which makes 74.
    EXPECT_LT(secondLabel.length(), 80u);

    // Choosing an entry: down to "Send to", into it, Enter.
    bool chosen = false;
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        postEvent(EVT_GET_GADGETS_ACK, answer);
        settle();
        wxUIActionSimulator sim;
        sim.Char(WXK_UP);  // wraps to the last item, "Send to"
        settle();
        // Opens the submenu on its first entry, "A", which is why the target expected below is 3.
        sim.Char(WXK_RIGHT);
        settle();
        sim.Char(WXK_RETURN);
        // Says only that the keys were sent; whether they reached the menu is shown by the posted
        // request.
        chosen = true;
    });
    timer.StartOnce(600);
    wxTimer watchdog;
    watchdog.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { wxUIActionSimulator().Char(WXK_ESCAPE); });
    watchdog.Start(5000);
    controller->showPopupMenu(item(1, 5));
    watchdog.Stop();
    // The command may arrive after the menu has closed, so the test waits for it, but for five
    // seconds at most.
    pumpUntil([&] { return sink->count(EVT_SEND_TO_GADGET) > 0; }, std::chrono::seconds(5));
    EXPECT_TRUE(chosen);
    ASSERT_EQ(sink->count(EVT_SEND_TO_GADGET), 1u);
    auto sent = sink->payload<SendToGadgetPayload>(EVT_SEND_TO_GADGET);
    EXPECT_EQ(sent.address, 5u);
    EXPECT_EQ(sent.myConnectionId, 1u);
    EXPECT_EQ(sent.targetConnectionId, 3u);
}

TEST_F(PopupMenuTest, IgnoreAsksTwoOrThreeButtonsByVersionAndSerial)
{
    make(false);
    post(server(1, 3, 6, 7));
    // The versions are either side of the limit: 3.6.7 can ignore by serial, 3.6.6 cannot and so
    // gets the shorter question.
    post(server(2, 3, 6, 6));
    post(device(1, 5, "Serial"));
    DeviceEvent noSerial = device(1, 6, "NoSerial");
    // Takes away the serial while the server stays new enough, so that each of the two conditions
    // is tested by itself.
    noSerial.deviceSerial = "";
    post(noSerial);
    post(device(2, 5, "Old"));
    post(usedHere(device(1, 7, "Busy")));
    settle();
    ScriptedAnswers answers;
    answers.then(wxID_NO);  // "Just This"
    select({{1, 5}});
    controller->askIgnoreDevice();
    answers.then(wxID_YES);  // "All"
    controller->askIgnoreDevice();
    answers.then(wxID_CANCEL);
    controller->askIgnoreDevice();
    settle();
    ASSERT_EQ(answers.shown, 3);
    EXPECT_TRUE(answers.styles[0] & wxCANCEL);
    EXPECT_EQ(answers.labels[0][0], "All");
    EXPECT_EQ(answers.labels[0][1], "Just This");
    // Three questions but two requests: Cancel posts none. The index in payload() follows the
    // order of posting, so 0 is "Just This" and 1 is "All".
    ASSERT_EQ(sink->count(EVT_IGNORE_DEVICE_REQUEST), 2u);
    auto justThis = sink->payload<IgnoreDevicePayload>(EVT_IGNORE_DEVICE_REQUEST, 0);
    EXPECT_TRUE(justThis.qualifyBySerial);
    EXPECT_EQ(justThis.deviceSerial, "SN-Serial");
    EXPECT_FALSE(sink->payload<IgnoreDevicePayload>(EVT_IGNORE_DEVICE_REQUEST, 1).qualifyBySerial);

    // Old server, or no serial: two buttons.
    for (auto [conn, address] : {std::pair<uint16_t, uint32_t> {2, 5}, {1, 6}}) {
        answers.then(wxID_YES);
        select({{conn, address}});
        controller->askIgnoreDevice();
        // Without the Cancel style there are only two buttons; the check takes the newest entry,
        // as the earlier questions had three.
        EXPECT_FALSE(answers.styles.back() & wxCANCEL);
    }
    settle();
    // Two from the first device and one from each of these two.
    EXPECT_EQ(sink->count(EVT_IGNORE_DEVICE_REQUEST), 4u);
    // A device in use is refused with a message, no question.
    const int before = answers.shown;
    select({{1, 7}});
    controller->askIgnoreDevice();
    settle();
    // Unchanged, so neither a question nor the refusal opened a dialog here; the refusal is read
    // from the posted event instead.
    EXPECT_EQ(answers.shown, before);
    ASSERT_EQ(sink->count(EVT_DISPLAY_SINGLE_MESSAGE_BOX), 1u);
    EXPECT_EQ(sink->payload<MessageBoxEvent>(EVT_DISPLAY_SINGLE_MESSAGE_BOX).message,
              "Please stop using the device before ignoring it");
}

TEST_F(PopupMenuTest, CustomEventAndNicknamePrompts)
{
    make(false);
    post(server(1, 5, 1, 0));
    post(device(1, 5));
    post(device(1, 6, "Other"));
    settle();
    ScriptedAnswers answers;
    answers.then([](wxDialog* d) {
        auto* text = dynamic_cast<wxTextEntryDialog*>(d);
        text->SetValue("power off");
        return wxID_OK;
    });
    wxString proposed;
    long from = 0, to = 0;
    answers.then([&](wxDialog* d) {
        auto* text = dynamic_cast<wxTextEntryDialog*>(d);
        proposed = text->GetValue();
        if (auto* ctrl = dynamic_cast<wxTextCtrl*>(d->FindWindow(3000)))
            ctrl->GetSelection(&from, &to);
        shootDialog(d, "prompt_custom_event");
        // The second prompt is only there to show what it proposes. Cancelling it leaves one
        // event, the one for device 5.
        return wxID_CANCEL;
    });
    select({{1, 5}});
    controller->askCustomEvent();
    select({{1, 6}});
    controller->askCustomEvent();
    settle();
    EXPECT_EQ(proposed, "power off");  // offered again, also for another device
    ASSERT_EQ(sink->count(EVT_CUSTOM_EVENT), 1u);
    auto ev = sink->payload<AddressConnIdStringPayload>(EVT_CUSTOM_EVENT);
    EXPECT_EQ(ev.address, 5u);
    EXPECT_EQ(ev.string, "power off");

    DisplayNicknameChangeDialogPayload n;
    n.initialText = "Old name";
    n.prompt = "Please enter a nickname";
    n.connectionId = 1;
    n.address = 5;
    n.idVendor = 0x0951;
    n.idProduct = 0x1666;
    n.deviceSerial = "SN";
    // The address is made up, so the controller may compare it with its windows but must not use
    // it as one.
    n.parent = reinterpret_cast<wxWindow*>(0x1);  // a window that is gone: the main frame stands in
    const auto answerWith = [&](const wxString& text) {
        answers.then([text](wxDialog* d) {
            dynamic_cast<wxTextEntryDialog*>(d)->SetValue(text);
            return wxID_OK;
        });
    };
    answerWith("My,disk");
    postEvent(EVT_DISPLAY_NICKNAME_CHANGE_DIALOG, n);
    settle();
    // The comma stops the request altogether: a message is posted and the name is not sent in a
    // shortened form.
    EXPECT_EQ(sink->count(EVT_SET_DEVICE_NICKNAME), 0u);
    EXPECT_EQ(sink->payload<MessageBoxEvent>(EVT_DISPLAY_SINGLE_MESSAGE_BOX).message,
              "Sorry, the nickname cannot contain a comma.");
    answerWith("My disk");
    postEvent(EVT_DISPLAY_NICKNAME_CHANGE_DIALOG, n);
    settle();
    auto byDevice = sink->payload<SetDeviceNicknamePayload>(EVT_SET_DEVICE_NICKNAME, 0);
    EXPECT_EQ(byDevice.idVendor, 0x0951);
    EXPECT_EQ(byDevice.deviceSerial, "SN");
    EXPECT_EQ(byDevice.nickname, "My disk");
    app().configWriteBool("/General/QualifyNicknameByAddress", true);
    answerWith("");
    postEvent(EVT_DISPLAY_NICKNAME_CHANGE_DIALOG, n);
    settle();
    // Index 1, because the refused name posted nothing and "My disk" was 0. The ids are 0xFFFF and
    // the serial is empty, so only the address tells the device; the empty nickname is sent as
    // well.
    auto byAddress = sink->payload<SetDeviceNicknamePayload>(EVT_SET_DEVICE_NICKNAME, 1);
    EXPECT_EQ(byAddress.idVendor, 0xFFFF);
    EXPECT_EQ(byAddress.idProduct, 0xFFFF);
    EXPECT_EQ(byAddress.deviceSerial, "");
    EXPECT_EQ(byAddress.nickname, "");
}

TEST_F(PopupMenuTest, KeyCommands)
{
    make(false);
    post(server(1, 5, 1, 0));
    post(device(1, 1));
    post(device(1, 15, "Fifteen"));
    settle();
    // Hands the key straight to the handler and returns whether it was passed on. The event starts
    // out not skipped, so true can only come from the handler.
    const auto press = [&](int code, bool shift, bool alt, int unicode = 0) {
        wxKeyEvent key(wxEVT_CHAR_HOOK);
        key.m_keyCode = code;
        key.m_uniChar = unicode;
        key.SetShiftDown(shift);
        key.SetAltDown(alt);
        key.Skip(false);
        controller->handleKeyDown(key);
        settle();
        return key.GetSkipped();
    };
    // Alt+D toggles debug mode and still passes the key on.
    EXPECT_TRUE(press('D', false, true, 68));
    EXPECT_EQ(sink->count(EVT_TOGGLE_DEBUG_MODE), 1u);
    // Alt+C asks for a custom command.
    ScriptedAnswers answers;
    answers.then([](wxDialog* d) {
        dynamic_cast<wxTextEntryDialog*>(d)->SetValue("USER,traceMsgs=on");
        return wxID_OK;
    });
    press('C', false, true, 67);
    // A text entry dialog is not a message dialog, so this text was gathered from its static
    // controls.
    EXPECT_EQ(answers.messages.at(0), "Please enter a custom command");
    EXPECT_EQ(sink->payload<StringPayload>(EVT_CUSTOM_COMMAND).string, "USER,traceMsgs=on");
    // F8/F9 without Shift pass through and post nothing.
    EXPECT_TRUE(press(WXK_F8, false, false));
    EXPECT_TRUE(press(WXK_F9, false, false));
    EXPECT_EQ(sink->count(EVT_SAVE_DEVICE_PASSWORD), 0u);

    // Shift+F9 on device 1 whose key only occurs inside "S1.15" and a digest: nothing.
    app().configWriteString("/General/PresavedPasswords", "S1.15,0123S1.1abc");
    select({{1, 1}});
    press(WXK_F9, true, false);
    // The list splits at the commas into "S1.15" and "0123S1.1abc". The key "S1.1" is part of both
    // but equal to neither, so only a comparison of whole parts gives the right answer.
    EXPECT_EQ(sink->count(EVT_SAVE_DEVICE_PASSWORD), 0u);
    EXPECT_EQ(sink->count(EVT_DISPLAY_SINGLE_MESSAGE_BOX), 0u);
    // On device 15 it is forgotten and the user told.
    select({{1, 15}});
    press(WXK_F9, true, false);
    ASSERT_EQ(sink->count(EVT_SAVE_DEVICE_PASSWORD), 1u);
    auto forget = sink->payload<AddressConnIdStringPayload>(EVT_SAVE_DEVICE_PASSWORD);
    EXPECT_EQ(forget.address, 15u);
    // The empty string is what makes a save request forget the password.
    EXPECT_EQ(forget.string, "");
    EXPECT_EQ(sink->payload<MessageBoxEvent>(EVT_DISPLAY_SINGLE_MESSAGE_BOX).message,
              "Cleared the locally saved password for this device");
    // Shift+F8 forgets everything, also with nothing saved, and says so.
    app().configDeleteEntry("/General/PresavedPasswords");
    press(WXK_F8, true, false);
    ASSERT_EQ(sink->count(EVT_SAVE_DEVICE_PASSWORD), 2u);
    auto all = sink->payload<AddressConnIdStringPayload>(EVT_SAVE_DEVICE_PASSWORD, 1);
    // Address and connection are both 0, which names no device and stands for all of them.
    EXPECT_EQ(all.address, 0u);
    EXPECT_EQ(all.connectionId, 0u);
    EXPECT_EQ(sink->payload<MessageBoxEvent>(EVT_DISPLAY_SINGLE_MESSAGE_BOX, 1).message,
              "Cleared all locally saved device passwords");
}

TEST_F(PopupMenuTest, ShiftF10OpensTheFocusedItemsMenuOrTheRootMenu)
{
    make(false);
    bool opened = false;
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        opened = true;
        wxUIActionSimulator().Char(WXK_ESCAPE);
    });
    // Started before the key is handled, because handleKeyDown() opens the menu and returns only
    // once Escape has closed it.
    timer.StartOnce(600);
    tree->UnselectAll();
    // Clearing the selection alone would leave a focused item, and its menu would open instead of
    // the root menu.
    tree->ClearFocusedItem();
    wxKeyEvent key(wxEVT_CHAR_HOOK);
    key.m_keyCode = WXK_F10;
    key.SetShiftDown(true);
    controller->handleKeyDown(key);
    settle();
    EXPECT_TRUE(opened);
    EXPECT_TRUE(tree->IsSelected(tree->GetRootItem()));
}

TEST_F(PopupMenuTest, PasswordDialogRowsAnswerAndRemember)
{
    make(false);
    post(server(1, 4, 1, 9));
    // One revision apart: 4.1.9 takes the user's identity in front of the password, 4.1.8 the
    // password alone.
    post(server(2, 4, 1, 8));
    post(device(1, 5));
    post(device(2, 5));
    settle();
    app().configWriteString("/General/ClientId", "alice at laptop");
    ScriptedAnswers answers;
    bool userShown = true, maskedOk = false, rememberShown = false;
    wxString title;
    const auto type = [&](const wxString& password, bool remember, int result = wxID_OK) {
        // The parameters are captured by value because type() has returned by the time the dialog
        // opens; the flags are references, so the test can read what the answer saw.
        answers.then([&, password, remember, result](wxDialog* d) {
            auto* user = child<wxTextCtrl>(d, "usernameTextCtrl");
            auto* field = child<wxTextCtrl>(d, "passwordTextCtrl");
            auto* save = child<wxCheckBox>(d, "saveCheckBox");
            // A row that does not exist and one that is hidden count the same here.
            userShown = user && user->IsShown();
            maskedOk = field && field->HasFlag(wxTE_PASSWORD);
            rememberShown = save && save->IsShown();
            title = d->GetTitle();
            if (field)
                field->ChangeValue(password);
            if (save)
                save->SetValue(remember);
            // The number is already raised when the answer runs, so the pictures start at 1.
            shootDialog(d, wxString::Format("dialog_password_%d", answers.shown));
            return result;
        });
    };
    const auto ask = [&](uint16_t conn, bool flag) {
        RequestDevicePasswordPayload r;
        r.connectionId = conn;
        r.address = 5;
        // On the 4.1.9 server this field decides whether the user-name row is shown; on 4.1.8 it
        // makes no difference.
        r.wrongPassword = flag;
        postEvent(EVT_REQUEST_DEVICE_PASSWORD, r);
        settle();
    };
    // 4.1.9 with the flag: the user-name row; Remember posts 81 before 80.
    type("pw", true);
    ask(1, true);
    EXPECT_TRUE(userShown);
    EXPECT_TRUE(maskedOk);
    EXPECT_TRUE(rememberShown);
    EXPECT_EQ(title, "Please enter the password to use this device");
    // Compares the whole list of events seen so far, so it checks the order and also that nothing
    // else was posted.
    ASSERT_EQ(sink->ids(), (std::vector<int> {EVT_SAVE_DEVICE_PASSWORD, EVT_SEND_DEVICE_PASSWORD}));
    EXPECT_EQ(sink->payload<AddressConnIdStringPayload>(EVT_SEND_DEVICE_PASSWORD).string, "alice at laptop\\pw");
    // 4.1.9 without the flag: no row, still the identity in front.
    type("pw2", false);
    ask(1, false);
    EXPECT_FALSE(userShown);
    EXPECT_EQ(sink->payload<AddressConnIdStringPayload>(EVT_SEND_DEVICE_PASSWORD, 1).string, "alice at laptop\\pw2");
    EXPECT_EQ(sink->count(EVT_SAVE_DEVICE_PASSWORD), 1u);
    // 4.1.8 with the flag: the bare password.
    type("pw3", false);
    ask(2, true);
    EXPECT_FALSE(userShown);
    EXPECT_EQ(sink->payload<AddressConnIdStringPayload>(EVT_SEND_DEVICE_PASSWORD, 2).string, "pw3");
    // Cancel, or an empty password for an old server: nothing.
    type("typed", true, wxID_CANCEL);
    ask(1, true);
    type("", true);
    ask(2, false);
    // Still three, although the cancelled dialog had a password typed in and Remember ticked.
    EXPECT_EQ(sink->count(EVT_SEND_DEVICE_PASSWORD), 3u);
    // The Remember box hidden by the setting: never 81.
    app().configWriteBool("/General/HideSaveDevicePasswordCheckbox", true);
    type("pw4", true);
    ask(2, false);
    EXPECT_FALSE(rememberShown);
    // The answer ticks the box even when it is hidden, so an unchanged count shows that the tick
    // is ignored.
    EXPECT_EQ(sink->count(EVT_SAVE_DEVICE_PASSWORD), 1u);
    EXPECT_EQ(sink->count(EVT_SEND_DEVICE_PASSWORD), 4u);
    // No server node: no dialog at all.
    const int shown = answers.shown;
    // Connection 9 was never posted, so there is no server to answer to.
    ask(9, false);
    EXPECT_EQ(answers.shown, shown);
}

TEST_F(PopupMenuTest, PasswordRequestsArrivingDuringADialogComeAfterItInOrder)
{
    make(false);
    post(server(1, 5, 1, 0));
    for (uint32_t a : {5u, 6u, 7u})
        post(device(1, a, wxString::Format("D%u", a)));
    settle();
    ScriptedAnswers answers;
    std::vector<wxString> order;
    for (int i = 0; i < 3; ++i) {
        answers.then([&, i](wxDialog* d) {
            if (i == 0) {
                // Two more requests while the first dialog is open.
                for (uint32_t a : {6u, 7u}) {
                    RequestDevicePasswordPayload r;
                    r.connectionId = 1;
                    r.address = a;
                    postEvent(EVT_REQUEST_DEVICE_PASSWORD, r);
                }
                // Handles both requests while the first dialog still waits. If they opened dialogs
                // right away, devices 6 and 7 would be answered before 5.
                settle();
            }
            order.push_back(wxString::Format("p%d", i));
            child<wxTextCtrl>(d, "passwordTextCtrl")->ChangeValue(order.back());
            return wxID_OK;
        });
    }
    RequestDevicePasswordPayload first;
    first.connectionId = 1;
    first.address = 5;
    postEvent(EVT_REQUEST_DEVICE_PASSWORD, first);
    // The later dialogs open only after the first has returned, so the test pumps until all three
    // answers are out.
    pumpUntil([&] { return sink->count(EVT_SEND_DEVICE_PASSWORD) == 3; });
    ASSERT_EQ(sink->count(EVT_SEND_DEVICE_PASSWORD), 3u);
    // The addresses must come out as 5, 6, 7, the order of asking.
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(sink->payload<AddressConnIdStringPayload>(EVT_SEND_DEVICE_PASSWORD, i).address, 5 + i);
}

TEST(ServerTextTest, BoundsControlCharactersMnemonicsAndFixedFields)
{
    EXPECT_EQ(boundedText("a\tb\nc"), "a b c");
    EXPECT_EQ(boundedText(wxString('x', 10000)).length(), 257u);
    EXPECT_EQ(menuLabelText("R&D <b>%s</b>"), "R&&D <b>%s</b>");
    unsigned char field[64];
    std::fill(std::begin(field), std::end(field), 'z');  // no terminator: the field's width ends it
    EXPECT_EQ(fixedFieldText(field, 64).length(), 64u);
    // The text now ends at index 3, although 60 more z's follow it in the field.
    field[3] = 0;
    EXPECT_EQ(fixedFieldText(field, 64), "zzz");
}

TEST_F(PopupMenuTest, DeviceLeavingWhileItsMenuIsOpenGetsNoRequest)
{
    // Device 6 stays in the tree, so a request wrongly moved to it would be counted as well.
    makeTwoDevicesFirstSelected();
    AvailableGadgetsPayload answer;
    answer.connectionId = 1;
    answer.address = 5;
    addGadget(answer, 3, "A", "host1");
    bool once = false;
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        // The same answer twice gives one "Send to"; then the device goes away.
        postEvent(EVT_GET_GADGETS_ACK, answer);
        // Posted again while the menu is open, to see that the submenu is replaced or kept but not
        // added a second time.
        postEvent(EVT_GET_GADGETS_ACK, answer);
        settle();
        int sendTo = 0;
        for (wxMenuItem* i : controller->getDeviceMenu()->GetMenuItems())
            sendTo += i->GetId() == XRCID("sendToMenu");
        once = sendTo == 1;
        DeviceEvent gone = device(1, 5);
        gone.state = 0;
        post(gone);
        settle();
        // The menu still offers "Send to" for the device that has gone. These keys try to choose
        // it, and that must not post a request.
        wxUIActionSimulator sim;
        sim.Char(WXK_UP);
        settle();
        sim.Char(WXK_RIGHT);
        settle();
        sim.Char(WXK_RETURN);
    });
    timer.StartOnce(600);
    wxTimer watchdog;
    watchdog.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { wxUIActionSimulator().Char(WXK_ESCAPE); });
    watchdog.Start(5000);
    controller->showPopupMenu(item(1, 5));
    watchdog.Stop();
    settle();
    EXPECT_TRUE(once);
    // Makes sure the device is really out of the tree, without which the two zero counts below
    // would prove little.
    EXPECT_FALSE(item(1, 5).IsOk());
    // The use item of the closed menu now finds nothing selected to act on.
    wxCommandEvent use(wxEVT_MENU, XRCID("shareMenuItem"));
    controller->getMainFrame()->ProcessWindowEvent(use);
    settle();
    EXPECT_EQ(sink->count(EVT_SEND_TO_GADGET), 0u);
    EXPECT_EQ(sink->count(EVT_USE_DEVICE), 0u);
}

TEST_F(PopupMenuTest, RegisteredMenuCallablesSeeTheClickedNodeAndSelection)
{
    make(true);
    wxObject owner;
    const auto send = [&](int id, auto callable) {
        // The queue takes over the event and deletes it, so it must be made with new and not used
        // after wxQueueEvent().
        auto* e = new wxThreadEvent(wxEVT_THREAD, id);
        e->SetEventObject(&owner);
        // The payload is stored under its exact type. A bare lambda would have a type of its own,
        // so the callers wrap it in the controller's handler types first.
        e->SetPayload(callable);
        wxQueueEvent(wxTheApp, e);
    };
    uint32_t hubSeen = 0, parentSeen = 0;
    bool adminSeen = false;
    wxString listSeen;
    send(EVT_REGISTER_DEVICE_MENU_HANDLER,
         GUIController::HubMenuHandler([&](DeviceTreeItemData* hub, DeviceTreeItemData* parent, wxMenu*) {
             // A missing node is noted as 0, which differs from the expected addresses and so
             // fails the check instead of crashing.
             hubSeen = hub ? hub->address : 0;
             parentSeen = parent ? parent->address : 0;
         }));
    send(EVT_REGISTER_DEVICE_ACTIVATE_HANDLER,
         GUIController::DeviceMenuHandler([&](bool admin, DeviceTreeItemData*, wxMenu*, wxFrame*, const wxString& list) {
             adminSeen = admin;
             listSeen = list;
         }));
    // Set before the records are posted, as the hubs need it to get items of their own; the
    // assertion below depends on that.
    app().configWriteBool("/General/ShowHubs.S1", true);
    post(server(1, 5, 1, 0));
    post(hubRecord(1, 2, 4, 0x05E3, "S1"));
    // The last two arguments put hub 3 below hub 2, so the handler should see 3 as the clicked
    // node and 2 as its parent.
    post(hubRecord(1, 3, 4, 0x05E3, "S1", 2, 1));
    post(device(1, 7));
    post(device(1, 12, "Second"));
    settle();
    ASSERT_TRUE(item(1, 3).IsOk());
    popupAndClose(item(1, 3), [&] { screenshotScreen("menu_hub"); });
    EXPECT_EQ(hubSeen, 3u);
    EXPECT_EQ(parentSeen, 2u);
    select({{1, 7}, {1, 12}});
    // Preparing the menu is enough to call the activate handler; no popup is needed.
    controller->prepareDeviceMenu(*controller->getTreeModel().deviceData(item(1, 7)));
    EXPECT_TRUE(adminSeen);
    // Each entry is connection and address. Device 7 was selected as the focused one, yet 12 comes
    // first, so the order of selecting plays no part.
    EXPECT_EQ(listSeen, "1|12,1|7");  // in the order of the tree ("Second" sorts first)
    select({{1, 7}});
    EXPECT_EQ(controller->selectionListText(), "1|7");
}
