// The device tree model on an in-memory tree: shapes, labels, icons, order, hubs.
#include <random>

#include <gtest/gtest.h>

#include "gui/DeviceTreeModel.h"
#include "tests/gui/TreeRecords.h"
#include "tests/support/MemorySettingsApplication.h"
#include "tests/support/gui/MemoryTree.h"

namespace {
class TreeModelTest : public ::testing::Test {
protected:
    TreeModelTest() : model(tree, &app) { model.addRoot(); }

    wxString labelOf(uint16_t conn, uint32_t address)
    {
        wxTreeItemId item = model.findDeviceItem(conn, address);
        return item.IsOk() ? tree.text(item) : wxString("<none>");
    }
    int imageOf(uint16_t conn, uint32_t address) { return tree.image(model.findDeviceItem(conn, address)); }

    // The model is built on app and tree, so both are declared before it: they are constructed
    // first and destroyed after it.
    MemorySettingsApplication app;
    MemoryTree tree;
    DeviceTreeModel model;
};
}

TEST_F(TreeModelTest, ServersAndDevicesAppearSortedWithLabelsAndIcons)
{
    model.handleConnectionEvent(serverRecord(1, "srv1"));
    model.handleConnectionEvent(serverRecord(2, "alpha", kConnectionLoggedIn, true));
    model.handleDeviceEvent(deviceRecord(1, 7, "USB Flash Disk", 8));
    model.handleDeviceEvent(deviceRecord(1, 3, "Keyboard", 3, 1));
    model.handleDeviceEvent(deviceRecord(1, 4, "Mouse", 3, 2));
    // The dump indents two spaces per level and puts the icon number in braces. "alpha" arrived
    // second yet stands first, because siblings are sorted by label. The blank before "{10}"
    // belongs to the label: a device label without an in-use note ends in a space.
    EXPECT_EQ(tree.dump(), "USB Servers{14}\n"
                           "  alpha{3}\n"
                           "  srv1{2}\n"
                           "    Keyboard {10}\n"
                           "    Mouse {11}\n"
                           "    USB Flash Disk {7}\n");

    // A record before its server's node creates nothing.
    model.handleDeviceEvent(deviceRecord(9, 1, "Orphan"));
    EXPECT_EQ(labelOf(9, 1), "<none>");
}

TEST_F(TreeModelTest, InUseLabelsFollowTheRecords)
{
    model.handleConnectionEvent(serverRecord(1, "srv1"));
    DeviceEvent disk = deviceRecord(1, 7, "USB Flash Disk");
    model.handleDeviceEvent(disk);
    model.handleDeviceEvent(usedHere(disk));
    wxTreeItemId item = model.findDeviceItem(1, 7);
    EXPECT_EQ(tree.text(item), "USB Flash Disk (In use by you)");
    EXPECT_TRUE(tree.bold(item));

    // The user text "alice (laptop)" repeats the host, so the label drops the bracketed part and
    // gives "alice at laptop".
    model.handleDeviceEvent(usedBy(disk, "alice (laptop)", "laptop"));
    EXPECT_EQ(labelOf(1, 7), "USB Flash Disk (In use by alice at laptop)");
    EXPECT_FALSE(tree.bold(model.findDeviceItem(1, 7)));

    DeviceEvent noHost = usedBy(disk, " (weird)", "");
    noHost.boundConnectionIp = {10, 0, 0, 5};
    model.handleDeviceEvent(noHost);
    EXPECT_EQ(labelOf(1, 7), "USB Flash Disk (In use by  (weird) at 10.0.0.5)");

    DeviceEvent hidden = usedBy(disk, "bob (pc)", "pc");
    hidden.hideClientInfo = true;
    model.handleDeviceEvent(hidden);
    EXPECT_EQ(labelOf(1, 7), "USB Flash Disk (In use elsewhere)");

    disk.nickname = "Stick";
    model.handleDeviceEvent(disk);
    EXPECT_EQ(labelOf(1, 7), "Stick ");

    // State 0 means the device is gone: its node must disappear and the index must drop to zero
    // entries with it.
    disk.state = 0;
    model.handleDeviceEvent(disk);
    EXPECT_EQ(labelOf(1, 7), "<none>");
    EXPECT_EQ(model.indexedDevices(), 0u);
}

TEST_F(TreeModelTest, IconRules)
{
    // Product text can outrank the device class: class 3 gives 4 for "Pad" but 17 for "Racing
    // Wheel". More than one configuration also overrides the class, so the class 8 disk with two
    // configurations gets 4, not the 7 that other disks show.
    struct Case {
        const char* product;
        uint8_t cls, protocol, configs;
        int image;
    } cases[] = {
        {"Apple iPhone", 8, 0, 1, 6},   {"BT Bluetooth dongle", 224, 0, 1, 9}, {"FTDI serial", 255, 0, 1, 16},
        {"Racing Wheel", 3, 0, 1, 17},  {"iLok", 255, 0, 1, 18},               {"Speaker", 1, 0, 1, 13},
        {"Modem", 2, 0, 1, 16},         {"Pad", 3, 0, 1, 4},                   {"Printer", 7, 0, 1, 8},
        {"Reader", 11, 0, 1, 15},       {"Cam", 14, 0, 1, 5},                  {"Odd", 0xFE, 0, 1, 4},
        {"Disk two configs", 8, 0, 2, 4},
    };
    for (const Case& c : cases) {
        DeviceEvent d = deviceRecord(1, 1, c.product, c.cls, c.protocol);
        d.numConfigurations = c.configs;
        EXPECT_EQ(chooseDeviceIcon(d), c.image) << c.product;
    }
}

TEST_F(TreeModelTest, ConnectingSortsLastErrorEmptiesClosedRemoves)
{
    model.handleConnectionEvent(serverRecord(1, "zeta"));
    model.handleConnectionEvent(serverRecord(2, "beta", kConnectionConnecting));
    model.handleConnectionEvent(serverRecord(3, "alpha", kConnectionNew));
    model.handleConnectionEvent(serverRecord(4, "gamma"));
    model.handleDeviceEvent(deviceRecord(4, 1, "Disk"));
    // Servers 2 and 3 show the connecting text instead of their names, and that text sorts after
    // "zeta". By name, "alpha" and "beta" would have come first.
    EXPECT_EQ(tree.dump(), "USB Servers{14}\n  gamma{2}\n    Disk {7}\n  zeta{2}\n"
                           "  Connecting to USB server...{1}\n  Connecting to USB server...{1}\n");

    // An error keeps the server's node, with icon 0, but removes its devices from both the tree
    // and the lookup. Only the closed record below removes the node itself.
    ConnectionEvent broken = serverRecord(4, "gamma");
    broken.error = true;
    model.handleConnectionEvent(broken);
    EXPECT_EQ(tree.image(model.findServerItem(4)), 0);
    EXPECT_EQ(tree.childCount(model.findServerItem(4)), 0u);
    EXPECT_FALSE(model.findDeviceItem(4, 1).IsOk());

    model.handleConnectionEvent(serverRecord(4, "gamma", kConnectionClosed));
    EXPECT_FALSE(model.findServerItem(4).IsOk());
    // A closed record for a server without a node changes nothing.
    wxString before = tree.dump();
    model.handleConnectionEvent(serverRecord(7, "never", kConnectionClosed));
    EXPECT_EQ(tree.dump(), before);
}

TEST_F(TreeModelTest, HubsNestWhenShownWithPlaceholdersAndFlattenWhenHidden)
{
    model.handleConnectionEvent(serverRecord(1, "srv1", kConnectionLoggedIn, false, "S1"));
    app.set("/General/ShowHubs.S1", "1");
    model.handleDeviceEvent(hubRecord(1, 10, 4, 0x1209, "S1"));
    DeviceEvent disk = deviceRecord(1, 11, "USB Flash Disk", 8, 0, "S1");
    disk.parentHubAddress = 10;
    disk.parentHubPort = 3;
    model.handleDeviceEvent(disk);
    // Hub 20 never reports, so the model has to invent a "Root Hub" node to hold this device.
    DeviceEvent lost = deviceRecord(1, 21, "Lost", 8, 0, "S1");
    lost.parentHubAddress = 20;
    lost.parentHubPort = 1;
    model.handleDeviceEvent(lost);
    EXPECT_EQ(tree.dump(), "USB Servers{14}\n  srv1{2}\n"
                           "    4-Port Quorvex Hub {24}\n      (Port 3) USB Flash Disk {7}\n"
                           "    Root Hub {24}\n      (Port 1) Lost {7}\n");

    // The placeholder goes with its last child.
    lost.state = 0;
    model.handleDeviceEvent(lost);
    EXPECT_EQ(tree.dump(), "USB Servers{14}\n  srv1{2}\n"
                           "    4-Port Quorvex Hub {24}\n      (Port 3) USB Flash Disk {7}\n");

    app.set("/General/ShowHubs.S1", "0");
    // The setting is changed behind the model's back, so the tree is rebuilt by hand. No device
    // record is sent again: hub, nesting and port prefix must come back from what the model has
    // kept.
    model.rebuildServerTree(1);
    EXPECT_EQ(tree.dump(), "USB Servers{14}\n  srv1{2}\n    USB Flash Disk {7}\n");

    app.set("/General/ShowHubs.S1", "1");
    model.rebuildServerTree(1);
    EXPECT_EQ(tree.dump(), "USB Servers{14}\n  srv1{2}\n"
                           "    4-Port Quorvex Hub {24}\n      (Port 3) USB Flash Disk {7}\n");
    // Node lookups follow the moves.
    EXPECT_EQ(labelOf(1, 11), "(Port 3) USB Flash Disk ");
    // The two entries are hub 10 and disk 11; the removed device and its placeholder must not be
    // counted.
    EXPECT_EQ(model.indexedDevices(), 2u);
}

TEST_F(TreeModelTest, HostileRecordsGiveBoundedLabelsAndNoLoops)
{
    model.handleConnectionEvent(serverRecord(1, "srv\x01\nname", kConnectionLoggedIn, false, "a/../../General/AdminMode"));
    // The two control characters each become one space, so the label stays on a single line.
    EXPECT_EQ(tree.text(model.findServerItem(1)), "srv  name");

    model.handleDeviceEvent(deviceRecord(1, 1, wxString('x', 10000)));
    EXPECT_LE(labelOf(1, 1).length(), kMaxLabelPart + 2);
    model.handleDeviceEvent(deviceRecord(1, 2, "<b>bold</b>\t&amp;", 0xAB));
    EXPECT_EQ(labelOf(1, 2), "<b>bold</b> &amp; ");
    EXPECT_EQ(imageOf(1, 2), 4);

    // The serial stays inside its key: the hub setting is read under an escaped name.
    app.set("/General/AdminMode", "1");
    // Followed as a path, this serial would climb out of its own key and end at
    // /General/AdminMode, which was just set to 1. False shows that the value was not read from
    // there.
    EXPECT_FALSE(model.showHubs("a/../../General/AdminMode"));

    // Two hubs that each claim the other as parent, and a device that is its own parent.
    app.set("/General/ShowHubs.S", "1");
    model.handleConnectionEvent(serverRecord(2, "srv2", kConnectionLoggedIn, false, "S"));
    // Hub 5 names 6 as parent before 6 exists, then 6 names 5, and the repeat moves 5 to another
    // port while the cycle stands. A parent walk without a stop would hang here.
    model.handleDeviceEvent(hubRecord(2, 5, 4, 1, "S", 6, 1));
    model.handleDeviceEvent(hubRecord(2, 6, 4, 1, "S", 5, 1));
    model.handleDeviceEvent(hubRecord(2, 5, 4, 1, "S", 6, 2));
    DeviceEvent self = deviceRecord(2, 9, "Self", 8, 0, "S");
    self.parentHubAddress = 9;
    model.handleDeviceEvent(self);
    // The second copy arrives when the node already exists, so the update path meets the
    // self-parent as well as the insert path.
    model.handleDeviceEvent(self);
    model.rebuildServerTree(2);
    EXPECT_TRUE(model.findDeviceItem(2, 5).IsOk());
    EXPECT_TRUE(model.findDeviceItem(2, 6).IsOk());
    EXPECT_TRUE(model.findDeviceItem(2, 9).IsOk());
}

TEST_F(TreeModelTest, RelabelledNodesKeepTheirSortedPlace)
{
    model.handleConnectionEvent(serverRecord(1, "srv"));
    for (uint32_t a = 1; a <= 5; ++a)
        model.handleDeviceEvent(deviceRecord(1, a, wxString::Format("Dev%u", a)));
    // The new label first moves the node from second place to last, then from last to first, so
    // moves in both directions are covered.
    DeviceEvent d = deviceRecord(1, 2, "Dev2");
    d.nickname = "Zed";
    model.handleDeviceEvent(d);
    d.nickname = "Aaa";
    model.handleDeviceEvent(d);
    EXPECT_EQ(tree.dump(), "USB Servers{14}\n  srv{2}\n    Aaa {7}\n    Dev1 {7}\n    Dev3 {7}\n    Dev4 {7}\n"
                           "    Dev5 {7}\n");
}

namespace {
// Every parent's children in order, and every device node found again by its key.
void checkInvariants(const MemoryTree& tree, const DeviceTreeModel& model, const wxString& connecting)
{
    size_t devices = 0;
    // Walks the whole tree with an explicit stack. Comparing each child with the one before it is
    // enough to prove a sibling list sorted.
    std::vector<wxTreeItemId> stack{tree.root()};
    while (!stack.empty()) {
        wxTreeItemId item = stack.back();
        stack.pop_back();
        for (size_t i = 0; i < tree.childCount(item); ++i) {
            wxTreeItemId c = tree.childAt(item, i);
            stack.push_back(c);
            if (i > 0) {
                ASSERT_LE(compareTreeLabels(tree.text(tree.childAt(item, i - 1)), tree.text(c), connecting), 0)
                    << tree.dump();
            }
            if (DeviceTreeItemData* d = model.deviceData(c)) {
                if (!d->isPlaceholderHub()) {
                    ++devices;
                    // Looking the node up by its own key also catches duplicates: of two nodes
                    // with the same key, at least one would not be the item found. Placeholder
                    // hubs are left out of this check.
                    ASSERT_TRUE(model.findDeviceItem(d->connectionId, d->address) == c) << tree.dump();
                }
            }
        }
    }
    // This is a lower bound: device nodes may not outnumber the index, but entries without a node
    // are allowed.
    ASSERT_GE(model.indexedDevices(), devices);
}
}

class RandomRecords : public TreeModelTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(RandomRecords, KeepOrderAndIndexConsistent)
{
    // The seed alone decides the sequence, so a failing run can be repeated exactly.
    std::mt19937 random(GetParam());
    const wxString connecting = "Connecting to USB server...";
    for (uint16_t s = 1; s <= 3; ++s)
        model.handleConnectionEvent(serverRecord(s, wxString::Format("srv%u", s), kConnectionLoggedIn, false,
                                                 wxString::Format("S%u", s)));
    for (int step = 0; step < 2000; ++step) {
        uint16_t conn = uint16_t(1 + random() % 3);
        wxString serial = wxString::Format("S%u", conn);
        // Addresses 1 to 4 are hubs and 5 to 40 plain devices. With so few addresses, most records
        // hit a device seen before and exercise updates, moves and removals.
        uint32_t address = 1 + random() % 40;
        int what = int(random() % 10);
        if (what == 0) {
            app.set("/General/ShowHubs." + serial, random() % 2 ? "1" : "0");
            model.rebuildServerTree(conn);
        } else if (address <= 4) {
            // Hub 1 has no parent and hubs 2 to 4 hang below it, so removing hub 1 can leave whole
            // branches without their parent.
            DeviceEvent hub = hubRecord(conn, address, 4, 0x1209, serial, address == 1 ? 0 : 1, uint8_t(address));
            hub.state = what == 1 ? 0 : 1;
            model.handleDeviceEvent(hub);
        } else {
            DeviceEvent d = deviceRecord(conn, address, wxString::Format("Dev%02u", address), 8, 0, serial);
            // Addresses 5 and 6 are also drawn as plain devices, so a device can name itself as
            // parent, or 5 and 6 can name each other.
            d.parentHubAddress = 1 + random() % 6;  // hubs 5 and 6 never report: placeholders
            d.parentHubPort = uint8_t(1 + random() % 4);
            // The record is built afresh each time, so the remaining values of what send a plain
            // one, which also undoes an earlier nickname or in-use label.
            if (what == 1)
                d.state = 0;
            else if (what == 2)
                d = usedHere(d);
            else if (what == 3)
                d.nickname = wxString::Format("Nick%u", unsigned(random() % 50));
            model.handleDeviceEvent(d);
        }
        // One in five of these records puts the server back to connecting, so its node changes
        // label and must move to the end, then back later.
        if (step % 7 == 0) {
            model.handleConnectionEvent(serverRecord(conn, wxString::Format("srv%u", conn),
                                                     random() % 5 ? kConnectionLoggedIn : kConnectionConnecting,
                                                     false, serial));
        }
        checkInvariants(tree, model, connecting);
        // A failed ASSERT in checkInvariants only leaves that function, so the loop has to stop
        // itself here.
        if (HasFatalFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomRecords, ::testing::Values(7u, 11u, 23u, 101u));
