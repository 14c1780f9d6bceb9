// The KVM entries of the device tree's menus on the real window: menu states for the
// maker's devices, hub requests leaving with their exact bytes, grouping prompts, menus
// built twice, a device vanishing while its menu is open, and the window's KVM component
// with its dialog resource. Real popups, screenshots into build/screenshots/.
#include <map>
#include <mutex>

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/menu.h>
#include <wx/modalhook.h>
#include <wx/panel.h>
#include <wx/stattext.h>
#include <wx/textdlg.h>
#include <wx/timer.h>
#include <wx/uiaction.h>
#include <wx/xrc/xmlres.h>

#include "core/AppPayloads.h"
#include "core/Events.h"
#include "core/LocalApplication.h"
#include "core/Payloads.h"
#include "core/Translation.h"
#include "gui/DeviceTreeModel.h"
#include "gui/MainFrame.h"
#include "gui/QXTreeCtrl.h"
#include "kvmip/GuiKvmManager.h"
#include "kvmip/KvmMenus.h"
#include "kvmip/KvmResource.h"
#include "kvmip/manager/HubManager.h"
#include "kvmip/manager/KvmDevices.h"
#include "kvmip/manager/KvmEnvironment.h"
#include "serverlink/Message.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/gui/TreeRecords.h"
#include "tests/support/EventSink.h"

namespace {
// Vendor id handed to KvmMenus in make(). Devices added with it count as the maker's own; 0x05E3,
// 0x0951 and 0x1234 play foreign vendors.
constexpr uint16_t kMaker = 0x1209;

// The connection table as the menus see it, and a server stand-in that keeps every
// queued message's bytes.
class TableEnvironment : public KvmEnvironment {
public:
    Application& settings() override { return *GuiTestApp::instance; }
    // Goes through findDevice(), so a device missing from the table and one without a nickname
    // both give an empty string.
    wxString deviceNickname(uint16_t c, uint32_t a) override
    {
        DeviceEvent d;
        return findDevice(c, a, d) ? d.nickname : wxString();
    }
    // Writes out only when the device is found; on a miss the caller's record keeps its old
    // content.
    bool findDevice(uint16_t c, uint32_t a, DeviceEvent& out) override
    {
        auto it = devices.find(kvmDeviceKey(c, a));
        if (it == devices.end())
            return false;
        out = it->second;
        return true;
    }
    uint16_t attachedPort(uint16_t, uint32_t) override { return 0; }
    bool queueMsg(uint16_t connectionId, Message& msg) override
    {
        // Guards sent together with sentCopy(), so a message may be queued from another thread
        // while the test reads the list.
        std::lock_guard<std::mutex> lock(mutex);
        sent.emplace_back(connectionId, std::vector<uint8_t>(msg.data(), msg.data() + msg.size()));
        // Takes the message over as a real queue would and drops it on return. The bytes have to
        // be copied before this move, because msg must not be relied on afterwards.
        Message taken = std::move(msg);
        return true;
    }
    // Hands out a copy, so a test can walk the messages without holding the lock while further
    // ones arrive.
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> sentCopy()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }

    // Keyed by kvmDeviceKey(connection, address). Tests also edit it directly, without an event,
    // to make the table differ from what the tree shows.
    std::map<uint64_t, DeviceEvent> devices;
    std::mutex mutex;
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> sent;
};

// Answers each text prompt with the next name (Cancel when none is left) and keeps what
// it proposed.
class PromptAnswers : public wxModalDialogHook {
public:
    // The hook works for the lifetime of the object: from here on wxWidgets asks Enter() before it
    // shows a modal dialog. The destructor has to unregister, or wxWidgets would keep calling a
    // dead object.
    PromptAnswers() { Register(); }
    ~PromptAnswers() override { Unregister(); }
    // Used up from the front, one per prompt. A test refills it before each prompt that should be
    // accepted.
    std::vector<wxString> answers;
    std::vector<wxString> proposed;
    std::vector<wxString> prompts;

protected:
    // Any result other than wxID_NONE makes ShowModal() return that value at once without showing
    // the dialog, so no prompt can block the test. Dialogs that are not text prompts are cancelled
    // and not recorded.
    int Enter(wxDialog* dialog) override
    {
        auto* entry = dynamic_cast<wxTextEntryDialog*>(dialog);
        if (!entry)
            return wxID_CANCEL;
        // Read before SetValue() below replaces it, so it is the default chosen by the menu code.
        // It is recorded even for a prompt that ends in Cancel.
        proposed.push_back(entry->GetValue());
        for (wxWindow* c : entry->GetChildren())
            if (auto* t = dynamic_cast<wxStaticText*>(c))
                prompts.push_back(t->GetLabel());
        if (answers.empty())
            return wxID_CANCEL;
        // Puts the answer where the caller reads it with GetValue() after wxID_OK.
        entry->SetValue(answers.front());
        answers.erase(answers.begin());
        return wxID_OK;
    }
    void Exit(wxDialog*) override {}
};

// Reads four bytes, lowest first: 03 00 00 00 gives 3. Each byte is widened to uint32_t before the
// shift, since a plain uint8_t becomes a signed int and 0x80 << 24 would not fit. There is no
// range check; the caller makes sure that at + 4 bytes exist.
uint32_t le32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The low half comes first, as in le32(); needs eight bytes from at.
uint64_t le64(const std::vector<uint8_t>& b, size_t at)
{
    return uint64_t(le32(b, at)) | uint64_t(le32(b, at + 4)) << 32;
}

// Counts the direct entries with this id. A lookup such as FindChildItem() stops at the first
// match and could not reveal a submenu that was added twice.
size_t countItems(wxMenu* menu, const char* name)
{
    size_t n = 0;
    for (wxMenuItem* item : menu->GetMenuItems())
        n += item->GetId() == XRCID(name);
    return n;
}

// Gives null for a null menu, for a missing entry and for an entry without a submenu, so calls can
// be nested and checked once. Only direct children are searched.
wxMenu* submenu(wxMenu* menu, const char* name)
{
    wxMenuItem* item = menu ? menu->FindChildItem(XRCID(name)) : nullptr;
    return item ? item->GetSubMenu() : nullptr;
}

// The event ids the sink listens for. An id has to be listed here before a test can count it or
// read its payload.
const std::vector<int> kPosted = {EVT_SET_DEVICE_NICKNAME,       EVT_DISPLAY_SINGLE_MESSAGE_BOX,
                                  EVT_POWER_CYCLE_PORT,          EVT_KVM_DONGLE_FIRMWARE_UPDATE,
                                  EVT_KVM_ATX_PRESS_RESET,       EVT_KVM_ATX_PRESS_POWER_SHORT,
                                  EVT_KVM_ATX_PRESS_POWER_LONG,  EVT_EMULATE_DEVICE_DISCONNECT,
                                  EVT_GET_GADGETS,               EVT_USE_DEVICE};

// Fixture that puts KvmMenus and HubManager on top of the real controller, both working on the
// same TableEnvironment. Tests call make() first, then add() or put() devices, select() them, and
// either prepare() the menu without showing it or open it with popupAndClose(). Requests end up in
// sink, hub messages in environment.sent.
class KvmMenusTest : public ControllerTest {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        // Set before make() builds the window. The suffix S1 is the one the first server's record
        // carries; TearDown() deletes the entry again so that it does not reach other tests.
        app().configWriteBool("/General/ShowHubs.S1", true);
    }
    void TearDown() override
    {
        // A test that never called make() has no menus to unregister.
        if (menus)
            unregisterKvmMenus(&owner);
        // The order matters: the menus were built with a reference to the hub manager, so they go
        // first, and both go before the base class tears down. By then they are already
        // unregistered.
        menus.reset();
        hubManager.reset();
        sink.reset();
        ControllerTest::TearDown();
        app().configDeleteEntry("/General/ShowHubs.S1");
    }
    // offTime is passed on to HubManager; the short default of 50 ms keeps the wait between the
    // off and the on of a power cycle small.
    void make(std::chrono::milliseconds offTime = std::chrono::milliseconds(50))
    {
        makeController();
        tree = controller->getTree();
        hubManager = std::make_unique<HubManager>(environment, std::chrono::milliseconds(2000), offTime);
        menus = std::make_shared<KvmMenus>(environment, *hubManager, kMaker);
        // The address of owner identifies this registration; TearDown() passes the same address to
        // remove it.
        registerKvmMenus(menus, &owner);
        sink = std::make_unique<EventSink>(kPosted, true);
        // Two logged-in servers, so that add() has a parent for devices on connections 1 and 2 and
        // a selection can span both.
        ConnectionEvent s = serverRecord(1, "srv1", kConnectionLoggedIn, false, "S1");
        postEvent(EVT_CONNECTION_CHANGED, s);
        ConnectionEvent s2 = serverRecord(2, "srv2", kConnectionLoggedIn, false, "S2");
        postEvent(EVT_CONNECTION_CHANGED, s2);
        settle();
    }
    // A device of the server, in the tree and in the connection table.
    DeviceEvent add(uint16_t conn, uint32_t address, uint16_t vendor, uint16_t product, uint32_t hub = 0,
                    const wxString& nickname = "", bool isHub = false)
    {
        DeviceEvent d = isHub ? hubRecord(conn, address, 4, vendor, wxString::Format("S%u", conn), hub, 1)
                              : deviceRecord(conn, address, wxString::Format("Dev%u", address), 0xFF, 0,
                                             wxString::Format("S%u", conn));
        // The record helpers fill in general values; the fields the menus decide on are
        // overwritten here.
        d.idVendor = vendor;
        d.idProduct = product;
        d.parentHubAddress = hub;
        // A device below a hub sits on port 2; one without a parent hub gets port 0.
        d.parentHubPort = hub ? 2 : 0;
        d.nickname = nickname;
        // Derived from the address, so that device 20 has serial SN20 and a test can tell whether
        // a request mixes up two devices.
        d.deviceSerial = wxString::Format("SN%u", address);
        return put(d);
    }
    // Adds a device or replaces the one with the same key. The table is updated before the event
    // is posted, so code that reacts to the event already finds the new state; settle() then lets
    // the tree catch up.
    DeviceEvent put(const DeviceEvent& d)
    {
        environment.devices[kvmDeviceKey(d.connectionId, d.address)] = d;
        postEvent(EVT_DEVICE_CHANGED, d);
        settle();
        return d;
    }
    // Looked up afresh on each call, because tree items come and go. The result is not IsOk() once
    // the device has left the tree.
    wxTreeItemId item(uint16_t conn, uint32_t address) { return controller->getTreeModel().findDeviceItem(conn, address); }
    void select(std::initializer_list<std::pair<uint16_t, uint32_t>> devices)
    {
        tree->UnselectAll();
        // All items are resolved before the first one is selected, so a missing device fails
        // without leaving half a selection. The assertion leaves only this helper, not the calling
        // test.
        std::vector<wxTreeItemId> items;
        for (auto [conn, address] : devices) {
            items.push_back(item(conn, address));
            ASSERT_TRUE(items.back().IsOk());
        }
        // Selects backwards, so the device listed first is the one selected last.
        for (auto it = items.rbegin(); it != items.rend(); ++it)
            tree->SelectItem(*it, true);
    }
    // Fills the device menu as for a popup but without showing it. Since no close follows, the
    // added entries stay in the menu for the test to inspect.
    void prepare(uint16_t conn, uint32_t address)
    {
        DeviceTreeItemData* data = controller->getTreeModel().deviceData(item(conn, address));
        ASSERT_NE(data, nullptr);
        controller->prepareDeviceMenu(*data);
    }
    wxMenu* deviceMenu() { return controller->getDeviceMenu(); }
    // Pops the item's menu up for real; `during` runs while it is open, then Escape closes it.
    void popupAndClose(const wxTreeItemId& target, std::function<void()> during)
    {
        // Stays false if the popup returned before the timer fired; the check at the end then
        // fails instead of letting the test pass without having looked at the menu.
        bool ran = false;
        wxTimer timer;
        // The popup holds up the code below until it closes, so the work inside it has to come
        // from a timer started beforehand. An assertion that fails in during() returns only from
        // that callback, and Escape is still sent.
        timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            if (ran)
                return;
            // Set before the call, because during() may pump events itself, as the vanishing
            // device test does.
            ran = true;
            during();
            wxUIActionSimulator().Char(WXK_ESCAPE);
        });
        timer.StartOnce(600);
        // Repeats Escape every five seconds, so a first key press that got lost cannot leave the
        // test hanging in an open menu.
        wxTimer watchdog;
        watchdog.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { wxUIActionSimulator().Char(WXK_ESCAPE); });
        watchdog.Start(5000);
        wxRect r;
        // Moves the pointer onto the item's text, 20 pixels in and half way down. If the item has
        // no visible rectangle the pointer stays where it is.
        if (tree->GetBoundingRect(target, r, true))
            wxUIActionSimulator().MouseMove(tree->ClientToScreen(r.GetPosition() + wxPoint(20, r.height / 2)));
        settle();
        // Returns only after the menu has closed, so the watchdog can be stopped right after it.
        controller->showPopupMenu(target);
        watchdog.Stop();
        settle();
        EXPECT_TRUE(ran);
    }
    void shootScreen(const wxString& name)
    {
        // Without this variable no picture is taken. The whole screen is captured because a popup
        // lies outside the frame's own area. wxEXEC_NODISABLE keeps the program's windows enabled
        // while the command runs, and its exit code is ignored, so a failing capture does not fail
        // the test.
        const char* dir = std::getenv("QX_SCREENSHOT_DIR");
        if (!dir)
            return;
        wxArrayString out, err;
        wxExecute(wxString::Format("import -window root %s/%s.png", dir, name), out, err,
                  wxEXEC_SYNC | wxEXEC_NODISABLE);
    }
    bool anyKvmSubmenu(wxMenu* menu)
    {
        // The submenus the tests expect to be present only while a menu is showing. The last one
        // belongs to the hub menu, the others to the device menu.
        for (const char* name : {"ppMenu", "groupingMenu", "atxMenu", "emulatorMenu", "qxHubControl"})
            if (menu->FindChildItem(XRCID(name)))
                return true;
        return false;
    }

    // Declared before the hub manager and the menus, which refer to it, so it is destroyed after
    // them.
    TableEnvironment environment;
    std::unique_ptr<HubManager> hubManager;
    std::shared_ptr<KvmMenus> menus;
    // Serves only as the identity for registering and unregistering the menus.
    wxObject owner;
    QXTreeCtrl* tree = nullptr;
    std::unique_ptr<EventSink> sink;
};
}  // namespace

// Each row adds one device, brings it into the wanted use state and compares the prepared menu
// with the expected label and submenus. Afterwards three of the devices get a real popup.
TEST_F(KvmMenusTest, DeviceMenuEntriesFollowTheKindAndUseOfTheMakersDevices)
{
    make();
    // Hub 2 has both the maker's vendor id and a hub product id. Hub 3 fails on the vendor, hub 4
    // on the product, so devices below those two must not get the port submenu.
    add(1, 2, kMaker, kKvmProductHub, 0, "", true);
    add(1, 3, 0x05E3, 0x0610, 0, "", true);
    add(1, 4, kMaker, 6, 0, "", true);  // the maker, but not a hub product of ours
    struct Case {
        const char* what;
        uint16_t vendor, product;
        uint32_t hub;
        int use;  // 0 free, 1 here, 2 another client
        const char* label;  // expected use-item label; null: as the window set it
        bool pp, atx, emulator;
    };
    // The rows separate the conditions. A free card and one used here get their own use label; the
    // ATX and emulator submenus need the dongle to be used here; the port submenu depends on the
    // hub, so even a foreign device on hub 2 gets it. The last row shows that the product id alone
    // does not make a card.
    const Case cases[] = {
        {"free card on our hub", kMaker, kKvmProductCaptureCard, 2, 0, "View", true, false, false},
        {"card used here", kMaker, kKvmProductCaptureCard, 3, 1, "Stop Viewing", false, false, false},
        {"card used elsewhere", kMaker, kKvmProductCaptureCard, 4, 2, nullptr, false, false, false},
        {"ATX used here", kMaker, kKvmProductAtx, 2, 1, nullptr, true, true, false},
        {"ATX used elsewhere", kMaker, kKvmProductAtx, 3, 2, nullptr, false, false, false},
        {"free ATX", kMaker, kKvmProductAtx, 3, 0, nullptr, false, false, false},
        {"emulator used here", kMaker, kKvmProductEmulator, 3, 1, nullptr, false, false, true},
        {"another maker's device on our hub", 0x0951, 0x1666, 2, 1, nullptr, true, false, false},
        {"card of another vendor id", 0x1234, kKvmProductCaptureCard, 0, 0, nullptr, false, false, false},
    };
    // Rows take consecutive addresses from 10 on: the free card is 10, the ATX dongle used here
    // 13, the emulator used here 16. The popups at the end rely on these numbers, so inserting a
    // row shifts them.
    uint32_t address = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Added as free first; the use state then arrives as a change to a known device.
        DeviceEvent d = add(1, address, c.vendor, c.product, c.hub);
        if (c.use == 1)
            d = put(usedHere(d));
        else if (c.use == 2)
            d = put(usedBy(d, "other", "otherhost"));
        select({{1, address}});
        prepare(1, address);
        // What the window itself writes for this use state. Rows with a null label expect exactly
        // this, meaning that the KVM code left the entry alone.
        const wxString windowLabel = c.use == 0   ? translate("USE_MENU_ITEM")
                                     : c.use == 1 ? translate("STOP_USING_MENU_ITEM")
                                                  : translate("DEVICE_IN_USE_MENU_ITEM");
        EXPECT_EQ(deviceMenu()->GetLabelText(XRCID("shareMenuItem")), c.label ? wxString(c.label) : windowLabel);
        EXPECT_EQ(deviceMenu()->FindChildItem(XRCID("ppMenu")) != nullptr, c.pp);
        EXPECT_EQ(deviceMenu()->FindChildItem(XRCID("atxMenu")) != nullptr, c.atx);
        EXPECT_EQ(deviceMenu()->FindChildItem(XRCID("emulatorMenu")) != nullptr, c.emulator);
        // One selected device is never offered grouping.
        EXPECT_EQ(deviceMenu()->FindChildItem(XRCID("groupingMenu")), nullptr);
        if (c.pp) {
            EXPECT_EQ(deviceMenu()->GetLabelText(XRCID("ppMenu")), "USB Port");
        }
        if (c.atx) {
            wxMenu* atx = submenu(deviceMenu(), "atxMenu");
            ASSERT_NE(atx, nullptr);
            std::vector<wxString> labels;
            for (wxMenuItem* i : atx->GetMenuItems())
                labels.push_back(i->IsSeparator() ? wxString("-") : i->GetItemLabelText());
            EXPECT_EQ(labels, (std::vector<wxString> {"Short Press Reset Button", "Short Press Power Button",
                                                      "Long Press Power Button", "-",
                                                      "Update ATX Dongle Firmware..."}));
        }
        if (c.emulator) {
            EXPECT_EQ(submenu(deviceMenu(), "emulatorMenu")->GetLabelText(XRCID("updateEmulatorDongleFirmware")),
                      "Update Emulator Dongle Firmware...");
        }
        ++address;
    }
    // Real popups: the free card with its port menu, the ATX dongle's menu; both leave the
    // menu clean when they close.
    select({{1, 10}});
    popupAndClose(item(1, 10), [&] { shootScreen("kvm_menu_card"); });
    // The same wxMenu object serves the next device too, so a submenu left behind would show up on
    // the wrong one.
    EXPECT_FALSE(anyKvmSubmenu(deviceMenu()));
    select({{1, 13}});
    popupAndClose(item(1, 13), [&] { shootScreen("kvm_menu_atx"); });
    EXPECT_FALSE(anyKvmSubmenu(deviceMenu()));
    select({{1, 16}});
    popupAndClose(item(1, 16), [&] { shootScreen("kvm_menu_emulator"); });
    EXPECT_FALSE(anyKvmSubmenu(deviceMenu()));
}

// Triggers the entries while the menu is open, by sending their events directly instead of
// clicking, so that several can be tried in one popup. Each must lead to a single request carrying
// the address of the device whose menu was open.
TEST_F(KvmMenusTest, ItemsPostTheirRequestsForTheClickedDevice)
{
    make();
    add(1, 2, kMaker, kKvmProductHub, 0, "", true);
    put(usedHere(add(1, 7, kMaker, kKvmProductAtx, 2)));
    put(usedHere(add(1, 8, kMaker, kKvmProductEmulator, 2)));
    select({{1, 7}});
    popupAndClose(item(1, 7), [&] {
        wxMenu* atx = submenu(deviceMenu(), "atxMenu");
        ASSERT_NE(atx, nullptr);
        for (const char* name : {"atxPressReset", "atxPressPowerShort", "atxPressPowerLong", "updateATXDongleFirmware"})
            atx->SendEvent(XRCID(name));
        // Power cycling belongs to the port submenu, not to the ATX one, although both act on
        // device 7 here.
        submenu(deviceMenu(), "ppMenu")->SendEvent(XRCID("powerCyclePort"));
    });
    select({{1, 8}});
    popupAndClose(item(1, 8), [&] {
        submenu(deviceMenu(), "emulatorMenu")->SendEvent(XRCID("updateEmulatorDongleFirmware"));
    });
    settle();
    for (int id : {EVT_KVM_ATX_PRESS_RESET, EVT_KVM_ATX_PRESS_POWER_SHORT, EVT_KVM_ATX_PRESS_POWER_LONG,
                   EVT_POWER_CYCLE_PORT}) {
        SCOPED_TRACE(id);
        ASSERT_EQ(sink->count(id), 1u);
        auto p = sink->payload<QualifiedAddressPayload>(id);
        EXPECT_EQ(p.address, 7u);
        EXPECT_EQ(p.connectionId, 1u);
    }
    // Both firmware entries post the same event, so it arrives twice: index 0 from the ATX popup,
    // index 1 from the emulator popup. The file pattern tells them apart.
    ASSERT_EQ(sink->count(EVT_KVM_DONGLE_FIRMWARE_UPDATE), 2u);
    auto atxFirmware = sink->payload<AddressConnIdStringPayload>(EVT_KVM_DONGLE_FIRMWARE_UPDATE, 0);
    EXPECT_EQ(atxFirmware.address, 7u);
    EXPECT_EQ(atxFirmware.string, "atx_firmware_*_update.cab");
    auto emulatorFirmware = sink->payload<AddressConnIdStringPayload>(EVT_KVM_DONGLE_FIRMWARE_UPDATE, 1);
    EXPECT_EQ(emulatorFirmware.address, 8u);
    EXPECT_EQ(emulatorFirmware.string, "emulator_firmware_*_update.cab");
}

TEST_F(KvmMenusTest, MenuBuiltTwiceHasEachSubmenuOnceAndNoneAfterClose)
{
    make();
    add(1, 2, kMaker, kKvmProductHub, 0, "", true);
    // Both devices carry the nickname Rack and sit on hub 2, so selecting them together brings up
    // the grouping and the port submenu.
    put(usedHere(add(1, 7, kMaker, kKvmProductAtx, 2, "Rack")));
    add(1, 9, kMaker, kKvmProductCaptureCard, 2, "Rack");
    select({{1, 7}});
    prepare(1, 7);
    // Second build with no close in between: the earlier submenus must be replaced, not added to.
    prepare(1, 7);
    EXPECT_EQ(countItems(deviceMenu(), "ppMenu"), 1u);
    EXPECT_EQ(countItems(deviceMenu(), "atxMenu"), 1u);
    select({{1, 7}, {1, 9}});
    prepare(1, 7);
    prepare(1, 7);
    EXPECT_EQ(countItems(deviceMenu(), "groupingMenu"), 1u);
    EXPECT_EQ(countItems(deviceMenu(), "ppMenu"), 1u);
    // Two real showings in a row: each shows every submenu once and leaves none behind.
    for (int i = 0; i < 2; ++i) {
        // Reset for each showing, so a callback that did not run cannot pass with the count of the
        // previous round.
        size_t seen = 0;
        popupAndClose(item(1, 7), [&] {
            seen = countItems(deviceMenu(), "groupingMenu") + countItems(deviceMenu(), "ppMenu");
            if (i == 0)
                shootScreen("kvm_menu_grouping");
        });
        // One grouping and one port submenu; an entry surviving from the first showing would raise
        // the sum in the second.
        EXPECT_EQ(seen, 2u);
        EXPECT_FALSE(anyKvmSubmenu(deviceMenu()));
    }
    // The hub menu too.
    DeviceTreeItemData* hub = controller->getTreeModel().deviceData(item(1, 2));
    ASSERT_NE(hub, nullptr);
    // Called directly, without a popup, to build twice in a row on the same hub menu.
    menus->buildHubControlMenu(hub, nullptr, controller->getHubMenu());
    menus->buildHubControlMenu(hub, nullptr, controller->getHubMenu());
    EXPECT_EQ(countItems(controller->getHubMenu(), "qxHubControl"), 1u);
}

TEST_F(KvmMenusTest, GroupingProposesNamesAndSetsNicknamesOfKnownDevices)
{
    make();
    add(1, 2, kMaker, kKvmProductHub, 0, "", true);
    add(1, 20, kMaker, kKvmProductEmulator, 2, "Desk");
    add(1, 21, kMaker, kKvmProductCaptureCard, 2, "");
    add(1, 22, kMaker, kKvmProductCaptureCard, 2, "Desk");
    add(2, 30, kMaker, kKvmProductCaptureCard, 0, "Desk");
    // In place for the whole test. Its proposed list keeps growing, whereas the sink is cleared
    // between the steps.
    PromptAnswers prompts;

    // Mixed nicknames: "Group together..."; the first card has none, so the first
    // non-empty nickname is proposed.
    select({{1, 20}, {1, 21}, {1, 22}});
    prepare(1, 20);
    wxMenu* grouping = submenu(deviceMenu(), "groupingMenu");
    ASSERT_NE(grouping, nullptr);
    EXPECT_EQ(deviceMenu()->GetLabelText(XRCID("groupingMenu")), "Grouping");
    // Desk, an empty name and Desk do not form one group, so the submenu offers grouping and no
    // renaming.
    ASSERT_NE(grouping->FindItem(XRCID("groupMenuItem")), nullptr);
    EXPECT_EQ(grouping->FindItem(XRCID("renameGroupMenuItem")), nullptr);
    prompts.answers = {"Rack 1"};
    grouping->SendEvent(XRCID("groupMenuItem"));
    settle();
    ASSERT_EQ(prompts.proposed.size(), 1u);
    EXPECT_EQ(prompts.proposed[0], "Desk");
    // One request for each selected device, including the two that already shared a name.
    ASSERT_EQ(sink->count(EVT_SET_DEVICE_NICKNAME), 3u);
    for (size_t i = 0; i < 3; ++i) {
        auto p = sink->payload<SetDeviceNicknamePayload>(EVT_SET_DEVICE_NICKNAME, i);
        EXPECT_EQ(p.nickname, "Rack 1");
        EXPECT_EQ(p.connectionId, 1u);
        EXPECT_EQ(p.idVendor, kMaker);
        // Ties the serial to the address within the same request.
        EXPECT_EQ(p.deviceSerial, wxString::Format("SN%u", p.address));
    }
    sink->clear();

    // The first card among them names the default when it has a nickname.
    environment.devices[kvmDeviceKey(1, 21)].nickname = "Card";
    // The selection is written as connection|address pairs separated by commas. Device 20 comes
    // first and is named Desk, yet the card 21 decides the proposal. The only answer is already
    // used up, so this prompt is cancelled.
    menus->groupTogether("1|20,1|21,1|22", 1, controller->getMainFrame());
    settle();
    ASSERT_EQ(prompts.proposed.size(), 2u);
    EXPECT_EQ(prompts.proposed[1], "Card");  // cancelled: nothing set
    EXPECT_EQ(sink->count(EVT_SET_DEVICE_NICKNAME), 0u);

    // A comma is refused with a message and changes nothing.
    prompts.answers = {"a,b"};
    menus->groupTogether("1|20,1|22", 1, controller->getMainFrame());
    settle();
    EXPECT_EQ(sink->count(EVT_SET_DEVICE_NICKNAME), 0u);
    ASSERT_EQ(sink->count(EVT_DISPLAY_SINGLE_MESSAGE_BOX), 1u);
    auto box = sink->payload<MessageBoxEvent>(EVT_DISPLAY_SINGLE_MESSAGE_BOX);
    EXPECT_EQ(box.message, "Group name cannot contain a comma");
    EXPECT_EQ(box.style, 260);
    sink->clear();

    // One group: rename (proposing its name) and ungroup; a vanished member is skipped.
    select({{1, 20}, {1, 22}});
    // Both are still called Desk in the table, because the earlier requests ended in the sink and
    // nothing applied them. With one shared name the submenu now offers rename and ungroup
    // instead.
    prepare(1, 20);
    grouping = submenu(deviceMenu(), "groupingMenu");
    ASSERT_NE(grouping, nullptr);
    ASSERT_NE(grouping->FindItem(XRCID("renameGroupMenuItem")), nullptr);
    ASSERT_NE(grouping->FindItem(XRCID("ungroupMenuItem")), nullptr);
    EXPECT_EQ(grouping->FindItem(XRCID("groupMenuItem")), nullptr);
    prompts.answers = {"Desk 2"};
    grouping->SendEvent(XRCID("renameGroupMenuItem"));
    settle();
    EXPECT_EQ(prompts.proposed.back(), "Desk");
    EXPECT_EQ(sink->count(EVT_SET_DEVICE_NICKNAME), 2u);
    sink->clear();
    // Gone from the table while the menu built before still lists it. Ungrouping looks the devices
    // up again and therefore reaches only device 20.
    environment.devices.erase(kvmDeviceKey(1, 22));
    grouping->SendEvent(XRCID("ungroupMenuItem"));
    settle();
    ASSERT_EQ(sink->count(EVT_SET_DEVICE_NICKNAME), 1u);
    auto ungrouped = sink->payload<SetDeviceNicknamePayload>(EVT_SET_DEVICE_NICKNAME);
    EXPECT_EQ(ungrouped.address, 20u);
    // Ungrouping means setting an empty nickname.
    EXPECT_EQ(ungrouped.nickname, "");

    // A selection across two servers gets no grouping submenu.
    select({{1, 20}, {2, 30}});
    prepare(1, 20);
    EXPECT_EQ(deviceMenu()->FindChildItem(XRCID("groupingMenu")), nullptr);
}

TEST_F(KvmMenusTest, HubControlSendsTheExactHubRequests)
{
    make();
    add(1, 2, kMaker, kKvmProductHub, 0, "", true);
    // The hub under test, itself plugged into hub 2, so the address 3 expected in the messages
    // cannot be confused with that of its parent.
    add(1, 3, kMaker, kKvmProductHub2, 2, "", true);
    add(1, 4, 0x05E3, kKvmProductHub, 2, "", true);
    add(1, 5, kMaker, 6, 2, "", true);
    settle();
    wxMenu* hubMenu = controller->getHubMenu();
    ASSERT_NE(hubMenu, nullptr);
    // Hub 4 has the right product id but a foreign vendor, hub 5 the right vendor but another
    // product. Neither gets the control submenu, so both ids have to match.
    for (uint32_t other : {4u, 5u}) {
        DeviceTreeItemData* data = controller->getTreeModel().deviceData(item(1, other));
        ASSERT_NE(data, nullptr);
        menus->buildHubControlMenu(data, nullptr, hubMenu);
        EXPECT_EQ(hubMenu->FindChildItem(XRCID("qxHubControl")), nullptr) << other;
    }
    // Filled while the menu is open, because its entries are removed on closing; compared
    // afterwards.
    std::vector<wxString> labels;
    popupAndClose(item(1, 3), [&] {
        wxMenu* control = submenu(hubMenu, "qxHubControl");
        ASSERT_NE(control, nullptr);
        for (wxMenuItem* i : control->GetMenuItems())
            labels.push_back(i->IsSeparator() ? wxString("-") : i->GetItemLabelText());
        EXPECT_EQ(submenu(control, "powerOff")->GetLabelText(XRCID("powerOffPort2")), "Port 2");
        shootScreen("kvm_menu_hub_control");
        // The order of these five calls fixes the order in which the messages are checked below.
        submenu(control, "powerOff")->SendEvent(XRCID("powerOffPort2"));
        submenu(control, "powerOn")->SendEvent(XRCID("powerOnPort4"));
        submenu(control, "powerCycle")->SendEvent(XRCID("powerCyclePort1"));
        control->SendEvent(XRCID("flexHub"));
        control->SendEvent(XRCID("rebootHub"));
    });
    EXPECT_EQ(hubMenu->FindChildItem(XRCID("qxHubControl")), nullptr);
    EXPECT_EQ(labels, (std::vector<wxString> {"Power-Cycle", "Power-Off", "Power-On", "-",
                                              "Attach Port 1 to Alternate Host", "Reboot Hub"}));
    // Off 2, on 4, cycle 1 (off now, on shortly after), flex and reboot through their events.
    ASSERT_TRUE(pumpUntil([&] { return environment.sentCopy().size() >= 6; }));
    // Six messages from five clicks: off, on, two for the cycle, flex and reboot. The wait above
    // is needed because the second half of the cycle is sent only after the off time.
    const auto sent = environment.sentCopy();
    // The request fields follow the setup part of a USB control transfer; the length is not listed
    // since it comes from data. token says whether the message must carry a non-zero number in
    // bytes 17 to 24.
    struct Expect {
        uint8_t requestType, request;
        uint16_t value, index;
        std::vector<uint8_t> data;
        bool token;
    };
    auto check = [&](const std::vector<uint8_t>& b, const Expect& e) {
        // Has to come first: the reads below go up to byte 40 without a range check, and this
        // assertion leaves the lambda if the size is wrong. A message is 41 bytes plus its data,
        // so 43 with two data bytes.
        ASSERT_EQ(b.size(), 41 + e.data.size());
        EXPECT_EQ(b[0], 59);
        for (size_t i = 1; i < 17; ++i)
            EXPECT_EQ(b[i], 0) << i;
        EXPECT_EQ(le64(b, 17) != 0, e.token);
        EXPECT_EQ(le32(b, 25), 3u);  // the hub's address
        // Counts what follows this field: 8 setup bytes plus the data, giving 8 for a power
        // request and 10 for the two with data.
        EXPECT_EQ(le32(b, 29), 8 + e.data.size());
        EXPECT_EQ(b[33], e.requestType);
        EXPECT_EQ(b[34], e.request);
        // Low byte first: the value 0x8562 travels as 62 85.
        EXPECT_EQ(b[35] | b[36] << 8, e.value);
        EXPECT_EQ(b[37] | b[38] << 8, e.index);
        EXPECT_EQ(size_t(b[39] | b[40] << 8), e.data.size());
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + 41, b.end()), e.data);
    };
    // Power requests carry no data and are exactly 41 bytes long, which separates them from the
    // other two. The delayed on of the cycle may come before or after flex and reboot; splitting
    // keeps the checks independent of that, while the order within each group still counts.
    std::vector<std::vector<uint8_t>> power, vendor;
    for (const auto& [conn, bytes] : sent) {
        EXPECT_EQ(conn, 1u);
        (bytes.size() == 41 ? power : vendor).push_back(bytes);
    }
    ASSERT_EQ(power.size(), 4u);
    ASSERT_EQ(vendor.size(), 2u);
    // Off for port 2, on for port 4, then off and on for port 1. Request 1 switches off, 3
    // switches on, and the index is the port.
    check(power[0], {0x23, 1, 8, 2, {}, true});
    check(power[1], {0x23, 3, 8, 4, {}, true});
    check(power[2], {0x23, 1, 8, 1, {}, true});
    check(power[3], {0x23, 3, 8, 1, {}, true});
    // Flex first, then reboot, as clicked. Both share request type and number and differ in the
    // value and the second data byte; their token must be zero.
    check(vendor[0], {0x40, 2, 0x8562, 0, {0x01, 0x04}, false});
    check(vendor[1], {0x40, 2, 0, 0, {0x01, 0x02}, false});
    // Each switched-off port shows its device as disconnected.
    ASSERT_TRUE(pumpUntil([&] { return sink->count(EVT_EMULATE_DEVICE_DISCONNECT) >= 2; }));
}

TEST_F(KvmMenusTest, DeviceVanishingWhileItsMenuIsOpenIsHarmless)
{
    make();
    add(1, 2, kMaker, kKvmProductHub, 0, "", true);
    put(usedHere(add(1, 7, kMaker, kKvmProductAtx, 2, "Rack")));
    add(1, 9, kMaker, kKvmProductCaptureCard, 2, "Rack");
    select({{1, 7}, {1, 9}});
    PromptAnswers prompts;
    // With an answer ready the rename would go ahead if a device were left, so the missing
    // nickname requests cannot be explained by Cancel.
    prompts.answers = {"Other"};
    popupAndClose(item(1, 7), [&] {
        // Both devices go away: the tree drops them, the table forgets them.
        for (uint32_t address : {7u, 9u}) {
            // Copied before the table entry is erased, since the event still needs the connection
            // and address. State 0 then makes the tree drop the device.
            DeviceEvent gone = environment.devices[kvmDeviceKey(1, address)];
            gone.state = 0;
            environment.devices.erase(kvmDeviceKey(1, address));
            postEvent(EVT_DEVICE_CHANGED, gone);
        }
        // Lets the tree remove both items while the popup is still open, so that the entries
        // triggered next belong to devices that no longer exist.
        settle();
        wxMenu* grouping = submenu(deviceMenu(), "groupingMenu");
        ASSERT_NE(grouping, nullptr);
        grouping->SendEvent(XRCID("renameGroupMenuItem"));
        submenu(deviceMenu(), "ppMenu")->SendEvent(XRCID("powerCyclePort"));
    });
    settle();
    // Confirms that the device really left the tree; otherwise the test would not have covered the
    // case.
    EXPECT_FALSE(item(1, 7).IsOk());
    EXPECT_FALSE(anyKvmSubmenu(deviceMenu()));
    // The rename had nobody left to rename; the port request names the device, not a node.
    EXPECT_EQ(sink->count(EVT_SET_DEVICE_NICKNAME), 0u);
    ASSERT_EQ(sink->count(EVT_POWER_CYCLE_PORT), 1u);
    EXPECT_EQ(sink->payload<QualifiedAddressPayload>(EVT_POWER_CYCLE_PORT).address, 7u);
    // Malformed selection texts give no keys.
    EXPECT_TRUE(KvmMenus::parseSelection("x|1,1|,|2,70000|1,1").empty());
    // The empty entry between the commas is skipped and the two good ones remain. In the text
    // above, 70000 is rejected because a connection id has only 16 bits.
    ASSERT_EQ(KvmMenus::parseSelection("1|7,,2|9").size(), 2u);
}

// Works on the resource text alone and needs no window. German is expected to come out in English,
// just like EN-US.
TEST(KvmResourceTest, TranslatesEveryLabelWithEnglishFallBack)
{
    const wxString zh = prepareKvmResource("ZH-CN");
    EXPECT_TRUE(zh.Contains(wxString::FromUTF8("视频参数")));
    EXPECT_TRUE(zh.Contains(wxString::FromUTF8("记住")));
    for (const char* language : {"DE-DE", "EN-US"}) {
        const wxString text = prepareKvmResource(language);
        EXPECT_TRUE(text.Contains("<label>Image Format</label>")) << language;
        EXPECT_TRUE(text.Contains("<label>Remember</label>")) << language;
        // A remaining _LABEL would be a placeholder that was not replaced.
        EXPECT_FALSE(text.Contains("_LABEL")) << language;
    }
}

// Does without make(), since the component under test brings its own menus and a second
// registration would blur the counts.
TEST_F(KvmMenusTest, WindowComponentLoadsTheResourceAndRegistersItsMenus)
{
    makeController();
    // Counted before the component exists, so the checks below measure only what start() adds and
    // stop() removes.
    const size_t deviceHandlers = controller->getDeviceMenuHandlers().size();
    const size_t hubHandlers = controller->getHubMenuHandlers().size();
    {
        std::unique_ptr<KvmManagerComponent> component = makeGuiKvmManager(app());
        component->start();
        settle();
        // Unchecked cast: it relies on makeGuiKvmManager() returning a GuiKvmManager behind the
        // base pointer.
        auto* manager = static_cast<GuiKvmManager*>(component.get());
        ASSERT_NE(manager->getMenus(), nullptr);
        EXPECT_EQ(controller->getDeviceMenuHandlers().size(), deviceHandlers + 1);
        EXPECT_EQ(controller->getHubMenuHandlers().size(), hubHandlers + 1);

        // The test loads no resource itself, so finding the dialog shows that start() has made it
        // available.
        wxDialog* dialog = wxXmlResource::Get()->LoadDialog(controller->getMainFrame(), "KVMSettingsDialog");
        ASSERT_NE(dialog, nullptr);
        // The cast gives null for a missing control and for one of another type, so the checks
        // below cover both.
        auto* panel = dynamic_cast<wxPanel*>(dialog->FindWindow(XRCID("m_panel1")));
        auto* label = dynamic_cast<wxStaticText*>(dialog->FindWindow(XRCID("imageFormatLabel")));
        auto* choice = dynamic_cast<wxChoice*>(dialog->FindWindow(XRCID("formatChoice")));
        auto* remember = dynamic_cast<wxCheckBox*>(dialog->FindWindow(XRCID("rememberResolutionCheckBox")));
        EXPECT_NE(panel, nullptr);
        ASSERT_NE(label, nullptr);
        EXPECT_NE(choice, nullptr);
        ASSERT_NE(remember, nullptr);
        EXPECT_EQ(label->GetLabel(), "Image Format");
        EXPECT_EQ(remember->GetLabel(), "Remember");
        EXPECT_FALSE(remember->GetValue());
        // Shown without ShowModal(), which would block here until someone closed the dialog.
        dialog->Show();
        screenshot(dialog, "kvm_settings_dialog");
        // wxWidgets deletes a top-level window later, during idle processing, which the settle()
        // after stop() provides.
        dialog->Destroy();
        component->stop();
        settle();
        // Back to the starting counts: a handler left behind would outlive the component, which is
        // destroyed at the end of this block.
        EXPECT_EQ(controller->getDeviceMenuHandlers().size(), deviceHandlers);
        EXPECT_EQ(controller->getHubMenuHandlers().size(), hubHandlers);
    }
    settle();
}
