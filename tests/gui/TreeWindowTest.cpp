// Records posted to the real controller: the tree control's labels, bold state and
// icons, decorations, bad payloads, registries. Screenshots go to build/screenshots.
#include <wx/treectrl.h>

#include "core/Events.h"
#include "core/LocalApplication.h"
#include "core/Payloads.h"
#include "core/RequestPayloads.h"
#include "gui/DeviceTreeModel.h"
#include "gui/MainFrame.h"
#include "gui/QXTreeCtrl.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/gui/TreeRecords.h"

namespace {
// Posts records as events to a real controller and reads the outcome back from the tree control.
// The tree pointer is taken after makeController() and serves only until TearDown().
class TreeWindowTest : public ControllerTest {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        makeController();
        tree = controller->getTree();
    }
    void TearDown() override
    {
        // The ShowHubs entry is deleted here rather than in the test that writes it, so it goes
        // away even when an assertion ends that test early.
        ControllerTest::TearDown();
        app().configDeleteEntry("/General/ShowHubs.S1");
    }
    // Neither overload settles, so several records can be posted in a row. label() and decorate()
    // settle themselves, but a test must call settle() before using item() directly.
    void post(const ConnectionEvent& r) { postEvent(EVT_CONNECTION_CHANGED, r); }
    void post(const DeviceEvent& r) { postEvent(EVT_DEVICE_CHANGED, r); }
    void decorate(int id, uint16_t conn, uint32_t address, const wxString& text)
    {
        postEvent(id, AddressConnIdStringPayload(address, conn, text));
        settle();
    }
    // Looks the node up afresh on each call, so no item id is kept across updates that may rebuild
    // the node.
    wxTreeItemId item(uint16_t conn, uint32_t address)
    {
        return controller->getTreeModel().findDeviceItem(conn, address);
    }
    wxString label(uint16_t conn, uint32_t address)
    {
        settle();
        wxTreeItemId i = item(conn, address);
        // The marker tells a device without a node from a node whose text is empty.
        return i.IsOk() ? tree->GetItemText(i) : wxString("<none>");
    }
    QXTreeCtrl* tree = nullptr;
};
}

TEST_F(TreeWindowTest, ServerAndDevicesShowWithIconsBoldAndInUseTexts)
{
    post(serverRecord(1, "srv1"));
    post(deviceRecord(1, 7, "USB Flash Disk", 8));
    post(deviceRecord(1, 3, "Keyboard", 3, 1));
    settle();
    wxTreeItemId server = controller->getTreeModel().findServerItem(1);
    ASSERT_TRUE(server.IsOk());
    EXPECT_EQ(tree->GetItemText(server), "srv1");
    EXPECT_EQ(tree->GetItemImage(server), 2);
    // The trailing space belongs to the label: it separates the name from the usage text, which is
    // empty for a free device.
    EXPECT_EQ(label(1, 7), "USB Flash Disk ");
    EXPECT_EQ(tree->GetItemImage(item(1, 7)), 7);
    // The icon follows the interface class and protocol: class 3 with protocol 1, a HID keyboard,
    // gives 10, while class 8, mass storage, gives 7.
    EXPECT_EQ(tree->GetItemImage(item(1, 3)), 10);
    EXPECT_TRUE(tree->IsExpanded(server));
    EXPECT_TRUE(screenshot(controller->getMainFrame(), "tree_server_with_devices"));

    // The same connection id and address as before, so these records update the existing nodes.
    post(usedHere(deviceRecord(1, 7, "USB Flash Disk", 8)));
    post(usedBy(deviceRecord(1, 3, "Keyboard", 3, 1), "alice (laptop)", "laptop"));
    EXPECT_EQ(label(1, 7), "USB Flash Disk (In use by you)");
    EXPECT_TRUE(tree->IsBold(item(1, 7)));
    // The client id "alice (laptop)" is shown without its bracketed part, and the host name
    // follows after "at".
    EXPECT_EQ(label(1, 3), "Keyboard (In use by alice at laptop)");
    EXPECT_FALSE(tree->IsBold(item(1, 3)));

    // Serial devices bound here show in front while the device is used here.
    OsDeviceBoundEventPayload bound;
    bound.connectionId = 1;
    bound.address = 7;
    bound.osDevice = "ttyACM0";
    postEvent(EVT_OS_SERIAL_DEVICE_BOUND, bound);
    // A second port name for the same address is added to the first, not put in its place; the
    // label joins them with a comma in the order they arrived.
    bound.osDevice = "ttyACM1";
    postEvent(EVT_OS_SERIAL_DEVICE_BOUND, bound);
    EXPECT_EQ(label(1, 7), "(ttyACM0,ttyACM1) USB Flash Disk (In use by you)");
    EXPECT_TRUE(screenshot(controller->getMainFrame(), "tree_in_use"));
    // A record without the in-use bit takes away the usage text, the bold face and the port names
    // in front.
    post(deviceRecord(1, 7, "USB Flash Disk", 8));
    EXPECT_EQ(label(1, 7), "USB Flash Disk ");
    EXPECT_FALSE(tree->IsBold(item(1, 7)));

    ConnectionEvent secure = serverRecord(1, "srv1", kConnectionLoggedIn, true);
    post(secure);
    settle();
    EXPECT_EQ(tree->GetItemImage(server), 3);
    // The error flag outranks the secure icon, 0 instead of 3, and empties the server's branch
    // while its own node stays. The item id found at the start is therefore still usable here.
    secure.error = true;
    post(secure);
    settle();
    EXPECT_EQ(tree->GetItemImage(server), 0);
    EXPECT_EQ(tree->GetChildrenCount(server), 0u);
    EXPECT_TRUE(screenshot(controller->getMainFrame(), "tree_server_error"));
    // A closed connection loses its node altogether, so the old item id must not be used from here
    // on.
    post(serverRecord(1, "srv1", kConnectionClosed));
    settle();
    EXPECT_FALSE(controller->getTreeModel().findServerItem(1).IsOk());
    EXPECT_EQ(tree->GetChildrenCount(tree->GetRootItem()), 0u);
}

TEST_F(TreeWindowTest, DecorationsAndTheImageGuard)
{
    post(serverRecord(2, "srv2"));
    post(deviceRecord(2, 5, "Camera", 14));
    settle();
    decorate(EVT_SET_DEVICE_STATUS_TEXT, 2, 5, "[x]");
    // Two spaces: one ends the normal label, the other comes before the status text.
    EXPECT_EQ(label(2, 5), "Camera  [x]");
    decorate(EVT_SET_DEVICE_ICON, 2, 5, "20");
    EXPECT_EQ(tree->GetItemImage(item(2, 5)), 20);
    // Index 25 is just past the highest icon this suite expects, 24 for a hub. The twenty-digit
    // numbers do not fit in 64 bits, so they must not wrap round to a valid index. Each bad value
    // has to leave icon 20 in place.
    for (const char* bad : {"99", "-5", "25", "99999999999999999999", "-99999999999999999999"}) {
        decorate(EVT_SET_DEVICE_ICON, 2, 5, bad);
        EXPECT_EQ(tree->GetItemImage(item(2, 5)), 20) << bad;
    }
    decorate(EVT_SET_DEVICE_ICON, 2, 5, "abc");  // does not parse: 0
    EXPECT_EQ(tree->GetItemImage(item(2, 5)), 0);
    decorate(EVT_SET_DEVICE_BACKGROUND_COLOUR, 2, 5, "255");  // red
    EXPECT_EQ(tree->GetItemBackgroundColour(item(2, 5)), wxColour(255, 0, 0));
    SetTreeItemAddBackgroundColourByVendorContainerPayload add;
    add.idVendor = 0x0951;
    // Red sits in the lowest byte and green in the next: 256 * 255 is 0xFF00, and together with
    // the earlier 255 it gives 0xFFFF, which is yellow. The vendor id matches the one
    // deviceRecord() fills in.
    add.colour = 256 * 255;  // plus green
    postEvent(EVT_SET_BACKGROUND_COLOUR_BY_VENDOR_CONTAINER, add);
    settle();
    EXPECT_EQ(tree->GetItemBackgroundColour(item(2, 5)), wxColour(255, 255, 0));
    // Neither font text has an expected result; the test only has to get through both.
    decorate(EVT_SET_DEVICE_FONT, 2, 5, "this is no font description at all @@@");
    decorate(EVT_SET_DEVICE_FONT, 2, 5, "");
    // Decorations for devices without a node change nothing.
    decorate(EVT_SET_DEVICE_STATUS_TEXT, 2, 99, "[y]");
    decorate(EVT_SET_DEVICE_ICON, 77, 5, "5");
    EXPECT_EQ(label(2, 99), "<none>");
    postStringEvent(EVT_SET_TREE_ROOT_LABEL, "");
    settle();
    // An empty label text gives the standard root label, again with its trailing space.
    EXPECT_EQ(tree->GetItemText(tree->GetRootItem()), "USB Servers ");
    EXPECT_TRUE(screenshot(controller->getMainFrame(), "tree_decorations"));
}

TEST_F(TreeWindowTest, WrongPayloadsAndHostileRecordsAreHarmless)
{
    post(serverRecord(3, "srv3"));
    settle();
    // Each id is paired with a payload type its handler does not expect, so the type has to be
    // checked before the content is read.
    postWrong(EVT_DEVICE_CHANGED, StringPayload("x"));
    postWrong(EVT_CONNECTION_CHANGED, StringPayload("x"));
    postWrong(EVT_SET_DEVICE_ICON, StringPayload("5"));
    postWrong(EVT_SET_DEVICE_STATUS_TEXT, DeviceEvent());
    postWrong(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, StringPayload("x"));
    postWrong(EVT_DISPLAY_SINGLE_MESSAGE_BOX, StringPayload("x"));
    postWrong(EVT_OS_SERIAL_DEVICE_BOUND, StringPayload("x"));
    postWrong(EVT_EMULATE_DEVICE_DISCONNECT, StringPayload("x"));
    // This event has no payload at all, a different case from a payload of the wrong type.
    // wxQueueEvent() takes ownership of it.
    wxQueueEvent(wxTheApp, new wxThreadEvent(wxEVT_THREAD, EVT_DEVICE_CHANGED));
    settle();
    EXPECT_EQ(controller->getListMsgBox(), nullptr);

    post(deviceRecord(3, 1, wxString::FromUTF8("Evil\x1b[31m\r\nname\x7f")));
    post(deviceRecord(3, 2, wxString('W', 10000), 0xEE));
    post(deviceRecord(3, 3, "<span foreground='red'>markup</span>"));
    // ESC, CR, LF and DEL each become one space, hence two spaces before "name" and two after it:
    // one for DEL, one that ends the label.
    EXPECT_EQ(label(3, 1), "Evil [31m  name  ");
    // The 10000 characters must be cut to the limit; the margin of two covers the trailing space.
    EXPECT_LE(label(3, 2).length(), kMaxLabelPart + 2);
    EXPECT_EQ(tree->GetItemImage(item(3, 2)), 4);
    EXPECT_EQ(label(3, 3), "<span foreground='red'>markup</span> ");
    EXPECT_TRUE(screenshot(controller->getMainFrame(), "tree_hostile_names"));
}

TEST_F(TreeWindowTest, ShowHubsNestsAndEmulatedDisconnectReleasesTheDevice)
{
    post(serverRecord(1, "srv1", kConnectionLoggedIn, false, "S1"));
    DeviceEvent hub = hubRecord(1, 10, 4, 0x1209, "S1");
    DeviceEvent disk = deviceRecord(1, 11, "USB Flash Disk", 8, 0, "S1");
    // Address 10 and port 3 tie the disk to the hub. The same pair is what the disconnect event
    // names later.
    disk.parentHubAddress = 10;
    disk.parentHubPort = 3;
    post(hub);
    post(disk);
    settle();
    EXPECT_EQ(label(1, 10), "<none>");  // hubs are hidden by default
    // The setting is written before the event because the event does not say on or off: it carries
    // 1 here and also when hubs are hidden again below.
    app().configWriteBool("/General/ShowHubs.S1", true);
    postIntEvent(EVT_TOGGLE_SHOW_HUBS, 1);
    settle();
    // The text is made from the port count, not from the record's product "Hub chip".
    EXPECT_EQ(label(1, 10), "4-Port Quorvex Hub ");
    EXPECT_EQ(label(1, 11), "(Port 3) USB Flash Disk ");
    EXPECT_EQ(tree->GetItemParent(item(1, 11)), item(1, 10));
    EXPECT_EQ(tree->GetItemImage(item(1, 10)), 24);
    EXPECT_TRUE(screenshot(controller->getMainFrame(), "tree_show_hubs"));

    // The hub manager switching port 3 off: the device's last record goes out as gone.
    bool seen = false;
    auto spy = [&](wxThreadEvent& e) {
        // The spy is bound last and so is called first; without Skip() the controller would never
        // receive the record and the node would stay.
        e.Skip();
        if (auto r = payloadOf<DeviceEvent>(e))
            seen = seen || (r->address == 11 && r->state == 0);
    };
    wxTheApp->Bind(wxEVT_THREAD, spy, EVT_DEVICE_CHANGED);
    EmulateDeviceDisconnectPayload off;
    off.connectionId = 1;
    off.hubAddress = 10;
    off.port = 3;
    postEvent(EVT_EMULATE_DEVICE_DISCONNECT, off);
    EXPECT_TRUE(pumpUntil([&] { return seen; }));
    // wx matches a functor by identity, so the same spy object has to be passed. It must be
    // unbound before it and the flag it refers to go out of scope.
    wxTheApp->Unbind(wxEVT_THREAD, spy, EVT_DEVICE_CHANGED);
    EXPECT_EQ(label(1, 11), "<none>");

    app().configWriteBool("/General/ShowHubs.S1", false);
    postIntEvent(EVT_TOGGLE_SHOW_HUBS, 1);
    settle();
    EXPECT_EQ(label(1, 10), "<none>");
}

TEST_F(TreeWindowTest, RegistriesKeepTheFirstCallableAndFeedTheIcons)
{
    // Stands for the registering party: registrations and their removal are sent with this object
    // as the event source.
    wxObject owner;
    auto send = [&](int id, auto callable) {
        auto* e = new wxThreadEvent(wxEVT_THREAD, id);
        e->SetEventObject(&owner);
        e->SetPayload(callable);
        wxQueueEvent(wxTheApp, e);
    };
    // The explicit handler type matters: send() stores exactly the type it is given, and a bare
    // lambda would travel as its own closure type, which the receiver could not recognise.
    send(EVT_REGISTER_DEVICE_EVENT_HANDLER, GUIController::DeviceIconHandler([](DeviceEvent, int* image) { *image = 19; }));
    send(EVT_REGISTER_DEVICE_EVENT_HANDLER, GUIController::DeviceIconHandler([](DeviceEvent, int* image) { *image = 5; }));
    // A callable of another signature under that id is not taken.
    send(EVT_REGISTER_DEVICE_BOUND_FILTER, GUIController::DeviceIconHandler([](DeviceEvent, int*) {}));
    settle();
    // The second handler came from the same owner and is dropped; icon 19 below, not 5, shows that
    // the first one was kept.
    EXPECT_EQ(controller->getDeviceIconHandlers().size(), 1u);
    EXPECT_TRUE(controller->getBoundDeviceFilters().empty());
    post(serverRecord(4, "srv4"));
    post(deviceRecord(4, 1, "Capture"));
    settle();
    EXPECT_EQ(tree->GetItemImage(item(4, 1)), 19);

    // An icon hook that answers out of range is ignored.
    auto* e = new wxThreadEvent(wxEVT_THREAD, EVT_UNREGISTER_DEVICE_EVENT_HANDLER);
    e->SetEventObject(&owner);
    // Removing the first handler frees the owner's place, otherwise the next registration would be
    // refused as a repeat.
    wxQueueEvent(wxTheApp, e);
    send(EVT_REGISTER_DEVICE_EVENT_HANDLER, GUIController::DeviceIconHandler([](DeviceEvent, int* image) { *image = 99; }));
    settle();
    post(deviceRecord(4, 2, "Other"));
    settle();
    // 99 is no valid icon, so the device keeps 7, the icon of its class 8.
    EXPECT_EQ(tree->GetItemImage(item(4, 2)), 7);

    // Returning true withholds the port name: the device is in use here, so "(ttyUSB0)" would
    // otherwise stand in front of its label.
    send(EVT_REGISTER_DEVICE_BOUND_FILTER, GUIController::BoundDeviceFilter([](OsDeviceBoundEventPayload) { return true; }));
    settle();
    post(usedHere(deviceRecord(4, 1, "Capture")));
    OsDeviceBoundEventPayload bound;
    bound.connectionId = 4;
    bound.address = 1;
    bound.osDevice = "ttyUSB0";
    postEvent(EVT_OS_SERIAL_DEVICE_BOUND, bound);
    EXPECT_EQ(label(4, 1), "Capture (In use by you)");
    // The owner is a local object, so both registrations are taken back, and the events handled,
    // while it still exists.
    for (int id : {EVT_UNREGISTER_DEVICE_EVENT_HANDLER, EVT_UNREGISTER_DEVICE_BOUND_FILTER}) {
        auto* u = new wxThreadEvent(wxEVT_THREAD, id);
        u->SetEventObject(&owner);
        wxQueueEvent(wxTheApp, u);
    }
    settle();
}
