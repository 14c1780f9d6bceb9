// The adapter manager fed with device reports and bound records as the client produces
// them: the matching tables (group, single free sibling on the same hub, several, none,
// across hubs and servers), viewers opened and closed with their companions released,
// keyboard pass-through, dongle objects following their devices, the ATX power image.

#include <gtest/gtest.h>

#include "core/AppPayloads.h"
#include "core/ConnectionEvent.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "kvmip/link/KVMPayloads.h"
#include "kvmip/manager/KvmTexts.h"
#include "tests/kvmmanager/KvmTestSupport.h"
#include "tests/support/EventSink.h"
#include "tests/support/WxTestEnvironment.h"

namespace {
// Feeds a KVMIP manager with posted device reports and bound records and reads its decisions from
// the events it posts back. Reports fill the lists of known devices and bound records fill those
// of devices bound here; the manager matches a card with its companions from both. Viewers and
// dongle objects come from the two factories given in make, so the tests can see them open, adopt
// and go without any real window or device. The helpers post one event and pump the loop, so a
// reaction is complete before the next step. Settings and nicknames are put in place before the
// step that depends on them.
constexpr uint16_t kConn = 1;
// The hub is given with each report or binding, so an address alone does not place a device. The
// matching table, for one, puts kCardB on hub A to get two cards on one hub.
constexpr uint32_t kHubA = 10, kHubB = 20;
constexpr uint32_t kCard = 11, kEmu = 12, kAtx = 13, kEmu2 = 14, kAtx2 = 15;
constexpr uint32_t kEmuB = 21, kCardB = 22;

// Counts itself through the pointer, so a test sees when the manager makes and deletes a dongle
// object. The counter has to outlive the object.
class FakeDongle : public wxEvtHandler {
public:
    explicit FakeDongle(int* live) : live(live) { ++*live; }
    ~FakeDongle() override { --*live; }
    int* live;
};

class KvmManagerTest : public WxLoopTest {
protected:
    void SetUp() override
    {
        WxLoopTest::SetUp();
        // The sink is made before any manager, so it also catches what a manager posts while it is
        // being built.
        sink = std::make_unique<EventSink>(std::vector<int> {EVT_USE_DEVICE, EVT_STOP_USING_DEVICE,
                                                             EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, EVT_SET_DEVICE_ICON,
                                                             EVT_SET_DEVICE_STATUS_TEXT, EVT_KVM_DONGLE_REQUEST_192,
                                                             EVT_KVM_EMULATOR_REQUEST_200, EVT_KVM_ATX_QUERY},
                                           true);
        // Local ports of the two cards. A viewer opens only for a card with a port here; a card
        // without an entry counts as not attached.
        env.ports[kvmDeviceKey(kConn, kCard)] = 3;
        env.ports[kvmDeviceKey(kConn, kCardB)] = 4;
    }
    void TearDown() override
    {
        // The manager must end here and not with the fixture's members: journal and liveDongles
        // are declared after it, so they would be destroyed first while its viewers and dongles
        // still write to them. The pump then delivers what the ending manager posted while the
        // sink still exists.
        kvmip.reset();
        pumpPending();
        sink.reset();
        WxLoopTest::TearDown();
    }
    // The first factory hands each new viewer to the manager and notes it in opened, which holds
    // plain pointers in the order of opening and owns nothing. The second ignores the device kind,
    // so one fake stands for every kind of dongle. Settings that are read at construction have to
    // be set before this call.
    void make()
    {
        kvmip = std::make_unique<KVMIP>(
            env,
            [this](KVMIP& m, const KvmViewerStart& s) -> KvmViewer* {
                auto* v = new RecordingViewer(m, s, &journal);
                opened.push_back(v);
                return v;
            },
            [this](Application&, const OsDeviceBoundEventPayload&, KvmDeviceKind) {
                return std::unique_ptr<wxEvtHandler>(new FakeDongle(&liveDongles));
            });
    }
    void device(const DeviceEvent& e)
    {
        postEvent(EVT_DEVICE_CHANGED, e);
        pumpPending();
    }
    void bindVideo(const OsDeviceBoundEventPayload& p)
    {
        postEvent(EVT_OS_VIDEO_DEVICE_BOUND, p);
        pumpPending();
    }
    void bindSerial(const OsDeviceBoundEventPayload& p)
    {
        postEvent(EVT_OS_SERIAL_DEVICE_BOUND, p);
        pumpPending();
    }
    // Addresses from the recorded events with this id, in the order they were posted, so a
    // comparison checks the order as well.
    std::vector<uint32_t> addresses(int id) const
    {
        std::vector<uint32_t> out;
        for (size_t i = 0; i < sink->count(id); ++i)
            out.push_back(sink->payload<QualifiedAddressPayload>(id, i).address);
        return out;
    }
    std::vector<wxString> messages() const
    {
        std::vector<wxString> out;
        for (size_t i = 0; i < sink->count(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX); ++i) {
            auto box = sink->payload<MessageBoxEvent>(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, i);
            // Checked on every box, so each test that reads the messages covers the style too.
            EXPECT_EQ(box.style, 516);
            out.push_back(box.message);
        }
        return out;
    }

    FakeKvmEnvironment env;
    std::unique_ptr<EventSink> sink;
    std::unique_ptr<KVMIP> kvmip;
    std::vector<RecordingViewer*> opened;
    std::vector<std::string> journal;
    int liveDongles = 0;
};

// These two expected texts come from the same lookup as kvmText, so rewording them there needs no
// change here. The ATX text below is spelled out and has to be kept equal to the manager's by
// hand.
const wxString kNotSureAdapter = kvmText("NOT_SURE_ADAPTER_STR", "EN-US");
const wxString kNotSureVideo = kvmText("NOT_SURE_VIDEO_STR", "EN-US");
const wxString kNotSureAtx = "Not sure what ATX Dongle to use, please right click and select Use on the adapter";

// One row of the table: the reports are delivered first, then the one device in first is bound,
// and the last four fields are what must come of it. Equal nicknames put devices in one group.
struct MatchCase {
    const char* name;
    std::vector<DeviceEvent> reports;
    std::map<uint32_t, wxString> nicknames;  // connection 1
    bool passthrough;
    OsDeviceBoundEventPayload first;         // the device bound
    std::vector<uint32_t> used;              // EVT_USE_DEVICE, in order
    wxString message;                        // empty: none
    bool viewer;                             // a viewer opened
    bool keyboard;                           // a keyboard pass-through made
};

// Fills all 16 bytes of the container ID and sets the prefix, working on its own copy so that the
// shared constants of the table stay unchanged. Devices match when both ID and prefix agree, hence
// the same prefix 2 here and in reportInContainer.
OsDeviceBoundEventPayload withContainer(OsDeviceBoundEventPayload p, uint8_t fill)
{
    p.parentHubContainerID.fill(fill);
    p.parentHubContainerIDPrefix = 2;
    return p;
}

DeviceEvent reportInContainer(DeviceEvent e, uint8_t fill)
{
    e.parentHubContainerID.fill(fill);
    e.parentHubContainerIDPrefix = 2;
    return e;
}

// A group decides first: a card named "desk" on hub A takes kEmuB of the same name on hub B,
// although kEmu is free beside it. Without a name, only a single free, nameless sibling on the
// same hub and server is taken, and two of them bring the question instead. A viewer without input
// opens only when no emulator is known at all; one that is busy, on another hub or on another
// server already prevents it.
TEST_F(KvmManagerTest, MatchingTable)
{
    // The arguments of report are connection, address, product, state and hub. Product 1 is an
    // emulator, 3 a card and 7 an ATX dongle; state 0 means gone, 1 free and 3 in use.
    const DeviceEvent card = report(kConn, kCard, 3, 3, kHubA);
    const DeviceEvent emu = report(kConn, kEmu, 1, 1, kHubA);
    const DeviceEvent emu2 = report(kConn, kEmu2, 1, 1, kHubA);
    const DeviceEvent emuB = report(kConn, kEmuB, 1, 1, kHubB);
    const DeviceEvent cardFree = report(kConn, kCard, 3, 1, kHubA);
    const DeviceEvent cardB = report(kConn, kCardB, 3, 1, kHubB);
    const auto cardBound = bound(kConn, kCard, 3, kHubA);
    const auto emuBound = bound(kConn, kEmu, 1, kHubA, "EMU0000000000001");
    // In the container row kEmu claims hub 99 but shares container 7 with the card, while kEmu2
    // sits on the card's hub address in container 8. Only kEmu is used, so the address counts for
    // nothing once the card's hub has a container ID.
    const std::vector<MatchCase> cases = {
        {"card: the one free sibling emulator is used", {card, emu}, {}, false, cardBound, {kEmu}, "", false, false},
        {"card: two emulators on the hub, none used", {card, emu, emu2}, {}, false, cardBound, {}, kNotSureAdapter,
         false, false},
        {"card: an emulator on another hub only", {card, emuB}, {}, false, cardBound, {}, "", false, false},
        {"card: the sibling is in use elsewhere", {card, report(kConn, kEmu, 1, 3, kHubA)}, {}, false, cardBound, {},
         "", false, false},
        {"card: a grouped sibling is nobody's pick", {card, emu}, {{kEmu, "other"}}, false, cardBound, {}, "", false,
         false},
        {"card: the group decides across hubs", {card, emu, emuB}, {{kCard, "desk"}, {kEmuB, "desk"}}, false,
         cardBound, {kEmuB}, "", false, false},
        {"card: an emulator of another server", {card, report(2, kEmu, 1, 1, kHubA)}, {}, false, cardBound, {}, "",
         false, false},
        {"card: no emulator anywhere opens a viewer without input", {card}, {}, false, cardBound, {}, "", true, false},
        {"card: the hub's container ID decides, not its address",
         {card, reportInContainer(report(kConn, kEmu, 1, 1, 99), 7), reportInContainer(emu2, 8)}, {}, false,
         withContainer(cardBound, 7), {kEmu}, "", false, false},
        {"emulator: the one free sibling card is used", {emu, cardFree}, {}, false, emuBound, {kCard}, "", false,
         false},
        {"emulator: two cards on one hub", {emu, cardFree, report(kConn, kCardB, 3, 1, kHubA)}, {}, false, emuBound,
         {}, kNotSureVideo, false, false},
        {"emulator: no card known", {emu}, {}, false, emuBound, {}, "", false, false},
        {"emulator: the group decides across hubs", {emu, cardFree, cardB}, {{kEmu, "desk"}, {kCardB, "desk"}}, false,
         emuBound, {kCardB}, "", false, false},
        {"emulator: keyboard pass-through instead of a card", {emu, cardFree}, {}, true, emuBound, {}, "", false,
         true},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        env.nicknames.clear();
        for (const auto& [addr, name] : c.nicknames)
            env.nicknames[kvmDeviceKey(kConn, addr)] = name;
        env.settingsApp.set("/KVM/KeyboardPassthrough", c.passthrough ? "1" : "0");
        sink->clear();
        opened.clear();
        make();
        // The reports have to come before the binding, because the manager picks a companion at
        // the moment of binding from what it knows by then.
        for (const DeviceEvent& e : c.reports)
            device(e);
        // Cards are announced by the video event, emulators and ATX dongles by the serial one, so
        // the product chooses the helper.
        if (c.first.idProduct == 3)
            bindVideo(c.first);
        else
            bindSerial(c.first);
        EXPECT_EQ(addresses(EVT_USE_DEVICE), c.used);
        if (c.message.empty()) {
            EXPECT_TRUE(messages().empty());
        } else {
            EXPECT_EQ(messages(), std::vector<wxString> {c.message});
        }
        EXPECT_EQ(kvmip->viewerCount(), c.viewer ? 1u : 0u);
        if (c.viewer) {
            // Address 0 means that the viewer was started without an emulator.
            EXPECT_EQ(opened.at(0)->emulatorDevice().address, 0u);
        }
        EXPECT_EQ(kvmip->getKeyboardPassthrough() != nullptr, c.keyboard);
        // Each row needs a manager that knows no devices yet. Reports left from the row before
        // would change the number of siblings and with it the result.
        kvmip.reset();
        pumpPending();
    }
}

// Follows one adapter through its life: binding the card asks for the emulator, binding the
// emulator opens the viewer, and the viewer asks for the ATX dongle. Closing goes the other way
// and gives every companion back.
TEST_F(KvmManagerTest, UsingTheCardUsesItsCompanionsAndClosingTheViewerReleasesThem)
{
    make();
    device(report(kConn, kCard, 3, 3, kHubA));
    device(report(kConn, kEmu, 1, 1, kHubA, "EMU0000000000001"));
    device(report(kConn, kAtx, 7, 1, kHubA));
    device(report(kConn, kAtx2, 7, 1, kHubB));  // another adapter's dongle
    // Sound and card share one address, and this record arrives before the card's. The manager has
    // to keep it until the viewer opens.
    auto sound = bound(kConn, kCard, 3, kHubA);
    postEvent(EVT_OS_SOUND_DEVICE_BOUND, sound);
    bindVideo(bound(kConn, kCard, 3, kHubA));
    ASSERT_EQ(addresses(EVT_USE_DEVICE), std::vector<uint32_t> {kEmu});
    // The emulator has only been asked for. The viewer waits until it is bound as well.
    EXPECT_EQ(kvmip->viewerCount(), 0u);

    // The emulator binds: the viewer opens with card, sound and emulator, and asks for its
    // ATX dongle, the free one on its hub.
    device(report(kConn, kEmu, 1, 3, kHubA, "EMU0000000000001"));
    bindSerial(bound(kConn, kEmu, 1, kHubA, "EMU0000000000001"));
    ASSERT_EQ(opened.size(), 1u);
    RecordingViewer* viewer = opened[0];
    EXPECT_EQ(viewer->start.port, 3);
    EXPECT_EQ(viewer->start.card.address, kCard);
    EXPECT_EQ(viewer->start.sound.address, kCard);
    EXPECT_EQ(viewer->start.emulator.address, kEmu);
    EXPECT_EQ(addresses(EVT_USE_DEVICE), (std::vector<uint32_t> {kEmu, kAtx}));
    // Only the emulator has a dongle object so far; the ATX dongle has been asked for but is not
    // bound yet.
    EXPECT_EQ(liveDongles, 1);
    // The recording viewer is given its dongle by hand. On closing, the manager releases the
    // companions that the viewer holds, so without this line kAtx would be missing from the list.
    viewer->atx = bound(kConn, kAtx, 7, kHubA);

    // Closing the viewer stops using emulator, ATX dongle and card, in that order.
    kvmip->onViewerClosed(viewer);
    pumpPending();
    EXPECT_EQ(addresses(EVT_STOP_USING_DEVICE), (std::vector<uint32_t> {kEmu, kAtx, kCard}));
    EXPECT_EQ(kvmip->viewerCount(), 0u);
    EXPECT_EQ(journal.back(), "destroy 11");

    // A viewer that had neither releases only its card; closing it twice does nothing more.
    sink->clear();
    // Empty payloads stand for missing companions. They must not lead to a release of address 0.
    kvmip->openViewer(bound(kConn, kCardB, 3, kHubB), OsDeviceBoundEventPayload(), OsDeviceBoundEventPayload());
    ASSERT_EQ(opened.size(), 2u);
    KvmViewer* bare = opened[1];
    kvmip->onViewerClosed(bare);
    kvmip->onViewerClosed(bare);
    pumpPending();
    EXPECT_EQ(addresses(EVT_STOP_USING_DEVICE), std::vector<uint32_t> {kCardB});
}

TEST_F(KvmManagerTest, ViewersFollowTheirEmulatorAndTheLocalAttachment)
{
    make();
    // Not attached here (port 0): no viewer, whatever binds.
    env.ports.erase(kvmDeviceKey(kConn, kCard));
    bindSerial(bound(kConn, kEmu, 1, kHubA, "EMU0000000000001"));
    bindVideo(bound(kConn, kCard, 3, kHubA));
    EXPECT_EQ(kvmip->viewerCount(), 0u);

    // Attached: the next binding of the emulator opens it.
    env.ports[kvmDeviceKey(kConn, kCard)] = 5;
    // Only the emulator is bound again. The viewer can open because the card's earlier binding was
    // kept, even though it could not be used while the port was 0.
    bindSerial(bound(kConn, kEmu, 1, kHubA, "EMU0000000000001"));
    ASSERT_EQ(kvmip->viewerCount(), 1u);

    // The emulator drops off (reconnection) and is free again: the viewer remembering its
    // serial gets it used again, and its new binding goes back to that viewer.
    sink->clear();
    device(report(kConn, kEmu, 1, 1, kHubA, "EMU0000000000001"));
    EXPECT_EQ(addresses(EVT_USE_DEVICE), std::vector<uint32_t> {kEmu});
    bindSerial(bound(kConn, kEmu, 1, kHubA, "EMU0000000000001"));
    // The binding goes to the open viewer as "adopt 12", where 12 is kEmu, and the count below
    // shows that no second viewer was opened for the same card.
    EXPECT_EQ(journal.back(), "adopt 12");
    EXPECT_EQ(kvmip->viewerCount(), 1u);

    // An emulator without serial never counts as a viewer's own.
    sink->clear();
    // Another emulator, free on the same hub, with an empty serial. If that were taken for a
    // match, it would be claimed for the open viewer.
    device(report(kConn, kEmu2, 1, 1, kHubA, ""));
    EXPECT_TRUE(addresses(EVT_USE_DEVICE).empty());
}

// Calls the choice of the ATX dongle directly, with a card that was neither reported nor bound;
// the payload, the nicknames and the dongle reports are all it needs. A group is binding here too:
// when its dongle is in use, the free nameless one on the card's own hub is not taken in its
// place.
TEST_F(KvmManagerTest, AtxDongleOfTheCardByGroupOrSingleSibling)
{
    struct AtxCase {
        const char* name;
        std::vector<DeviceEvent> dongles;
        std::map<uint32_t, wxString> nicknames;
        std::vector<uint32_t> used;
        wxString message;
    };
    const std::vector<AtxCase> cases = {
        {"one free on the hub", {report(kConn, kAtx, 7, 1, kHubA)}, {}, {kAtx}, ""},
        {"two free on the hub", {report(kConn, kAtx, 7, 1, kHubA), report(kConn, kAtx2, 7, 1, kHubA)}, {}, {},
         kNotSureAtx},
        {"grouped on another hub", {report(kConn, kAtx, 7, 1, kHubA), report(kConn, kAtx2, 7, 1, kHubB)},
         {{kCard, "desk"}, {kAtx2, "desk"}}, {kAtx2}, ""},
        {"the group's dongle is busy: no stranger instead",
         {report(kConn, kAtx, 7, 1, kHubA), report(kConn, kAtx2, 7, 3, kHubB)}, {{kCard, "desk"}, {kAtx2, "desk"}},
         {}, ""},
        {"none", {}, {}, {}, ""},
    };
    for (const AtxCase& c : cases) {
        SCOPED_TRACE(c.name);
        env.nicknames.clear();
        for (const auto& [addr, name] : c.nicknames)
            env.nicknames[kvmDeviceKey(kConn, addr)] = name;
        sink->clear();
        make();
        for (const DeviceEvent& e : c.dongles)
            device(e);
        kvmip->useAtxForVideo(bound(kConn, kCard, 3, kHubA));
        pumpPending();
        EXPECT_EQ(addresses(EVT_USE_DEVICE), c.used);
        if (c.message.empty()) {
            EXPECT_TRUE(messages().empty());
        } else {
            EXPECT_EQ(messages(), std::vector<wxString> {c.message});
        }
        // Drops the reports of this case, so the next one counts only its own dongles.
        kvmip.reset();
    }
}

// Walks devices through bound, free and gone, and compares three records that change at different
// moments: the known lists, the bound list and the dongle objects. Going free ends the dongle
// object and the bound record but keeps the device known; only going gone removes it from the
// known list.
TEST_F(KvmManagerTest, DongleObjectsAndListsFollowTheDeviceReports)
{
    make();
    device(report(kConn, kEmu, 1, 3, kHubA));
    EXPECT_EQ(kvmip->getKnownEmulators().size(), 1u);
    bindSerial(bound(kConn, kEmu, 1, kHubA));
    bindSerial(bound(kConn, kAtx, 7, kHubA));
    EXPECT_EQ(liveDongles, 2);
    // Bound again: still one object for the device.
    bindSerial(bound(kConn, kAtx, 7, kHubA));
    EXPECT_EQ(liveDongles, 2);
    EXPECT_EQ(kvmip->getBoundDevices().size(), 2u);

    // The generic serial device is recorded, without a dongle object.
    bindSerial(bound(kConn, 30, 0x000A, kHubA, "", 0x2E8A));
    EXPECT_EQ(kvmip->getBoundDevices().size(), 3u);
    EXPECT_EQ(liveDongles, 2);

    // In use (state 3) only updates the list; free (state 1) deletes the dongle first.
    device(report(kConn, kEmu, 1, 3, kHubA));
    EXPECT_EQ(liveDongles, 2);
    device(report(kConn, kEmu, 1, 1, kHubA));
    EXPECT_EQ(liveDongles, 1);
    EXPECT_FALSE(kvmip->hasDongle(kConn, kEmu));
    // The emulator is free now and so still known, which lets it be picked again later.
    EXPECT_EQ(kvmip->getKnownEmulators().size(), 1u);

    // A free ATX dongle shows the plain ATX image.
    device(report(kConn, kAtx, 7, 1, kHubA));
    ASSERT_EQ(sink->count(EVT_SET_DEVICE_ICON), 1u);
    auto icon = sink->payload<AddressConnIdStringPayload>(EVT_SET_DEVICE_ICON);
    EXPECT_EQ(icon.address, kAtx);
    EXPECT_EQ(icon.string, "21");

    // Gone (state 0): out of every list.
    device(report(kConn, kEmu, 1, 0, kHubA));
    EXPECT_TRUE(kvmip->getKnownEmulators().empty());

    // Records of other makers' devices and unknown products change nothing.
    device(report(kConn, 40, 1, 3, kHubA, "", 0x1234));
    device(report(kConn, 41, 9, 3, kHubA));
    bindVideo(bound(kConn, 42, 3, kHubA, "", 0x1234));
    postEvent(EVT_OS_SOUND_DEVICE_BOUND, bound(kConn, 43, 1, kHubA));
    pumpPending();
    EXPECT_TRUE(kvmip->getKnownEmulators().empty());
    EXPECT_TRUE(kvmip->getKnownVideoAdapters().empty());
    EXPECT_TRUE(kvmip->getBoundSoundDevices().empty());
    // Three devices were bound. The emulator and the ATX dongle lost their records when they went
    // free, so only the generic serial device is left, and none of the foreign or unknown records
    // were added.
    EXPECT_EQ(kvmip->getBoundDevices().size(), 1u);
}

// With five reports more than the limit, addresses 1000 to 1004 are pushed out and 1005 becomes
// the oldest. Each kind has its own list, so the card's report costs no emulator its place.
TEST_F(KvmManagerTest, AFloodOfNewDevicesKeepsTheNewestReportsOfEachKind)
{
    make();
    const uint32_t total = uint32_t(KVMIP::kMaxKnownDevices) + 5;
    // Posted without pumping in between, so the whole flood is waiting in the queue when the
    // card's report below is posted and pumped.
    for (uint32_t i = 0; i < total; ++i)
        postEvent(EVT_DEVICE_CHANGED, report(kConn, 1000 + i, 1, 1, kHubA));
    device(report(kConn, kCard, 3, 1, kHubA));
    // A kept device reported again keeps its place.
    device(report(kConn, 1000 + total - 1, 1, 3, kHubA));
    // A reference to the manager's own list, so the checks after the next report read its new
    // content. It must not be used after the manager has gone.
    const KnownDeviceReports& emulators = kvmip->getKnownEmulators();
    ASSERT_EQ(emulators.size(), KVMIP::kMaxKnownDevices);
    EXPECT_EQ(emulators.front().address, 1005u);
    EXPECT_EQ(emulators.find(kConn, 1004), nullptr);
    ASSERT_TRUE(emulators.find(kConn, 1000 + total - 1));
    EXPECT_EQ(emulators.find(kConn, 1000 + total - 1)->state, 3);
    EXPECT_EQ(kvmip->getKnownVideoAdapters().size(), 1u);
    // Gone devices leave the list wherever they are in it.
    device(report(kConn, 1500, 1, 0, kHubA));
    // This count relies on address 1500 still being kept. The kept range ends at 1004 plus the
    // limit, so the limit has to be at least 496; with a smaller one, nothing would be removed.
    EXPECT_EQ(emulators.size(), KVMIP::kMaxKnownDevices - 1);
    EXPECT_EQ(emulators.find(kConn, 1500), nullptr);
}

// Two connections are in use at once, so each close can be seen to touch its own devices only. The
// viewer on connection 1 outlives even the close of its own connection.
TEST_F(KvmManagerTest, AClosedConnectionTakesItsDonglesButLeavesItsViewers)
{
    env.settingsApp.set("/KVM/KeyboardPassthrough", "1");
    make();
    bindSerial(bound(2, kEmu, 1, kHubA));  // pass-through on connection 2
    ASSERT_NE(kvmip->getKeyboardPassthrough(), nullptr);
    // The emulator on connection 2 was bound but never reported, and the viewer without input
    // depends on the reports alone.
    bindVideo(bound(kConn, kCard, 3, kHubA));  // no emulator known: viewer without input
    bindSerial(bound(kConn, kAtx, 7, kHubA));
    EXPECT_EQ(liveDongles, 2);
    ASSERT_EQ(kvmip->viewerCount(), 1u);

    ConnectionEvent other;
    other.connectionId = 2;
    // A state change other than closed must leave the dongles alone.
    other.state = kConnectionLoggedIn;
    postEvent(EVT_CONNECTION_CHANGED, other);
    pumpPending();
    EXPECT_EQ(liveDongles, 2);

    other.state = kConnectionClosed;
    postEvent(EVT_CONNECTION_CHANGED, other);
    pumpPending();
    // The emulator on connection 2 is gone together with its pass-through; the ATX dongle on
    // connection 1 stays until its own connection closes.
    EXPECT_EQ(liveDongles, 1);
    EXPECT_EQ(kvmip->getKeyboardPassthrough(), nullptr);

    ConnectionEvent closed;
    closed.connectionId = kConn;
    closed.state = kConnectionClosed;
    postEvent(EVT_CONNECTION_CHANGED, closed);
    pumpPending();
    EXPECT_EQ(liveDongles, 0);
    EXPECT_TRUE(kvmip->getBoundDevices().empty());
    EXPECT_EQ(kvmip->viewerCount(), 1u);
}

// The manager holds one pass-through at a time, and the latest bound emulator gets it. The setting
// is accepted as "true" here and as "1" in the other tests.
TEST_F(KvmManagerTest, KeyboardPassThroughIsReplacedAndEndsWithItsEmulator)
{
    env.settingsApp.set("/KVM/KeyboardPassthrough", "true");
    make();
    bindSerial(bound(kConn, kEmu, 1, kHubA));
    ASSERT_NE(kvmip->getKeyboardPassthrough(), nullptr);
    // Both requests come from the pass-through object as it starts, so one of each shows that it
    // was made exactly once.
    EXPECT_EQ(sink->count(EVT_KVM_DONGLE_REQUEST_192), 1u);
    EXPECT_EQ(sink->count(EVT_KVM_EMULATOR_REQUEST_200), 1u);
    bindSerial(bound(kConn, kEmu2, 1, kHubA));
    ASSERT_NE(kvmip->getKeyboardPassthrough(), nullptr);
    EXPECT_EQ(kvmip->getKeyboardPassthrough()->emulator().address, kEmu2);
    // The first emulator going free leaves the second's alone; the second's ends it.
    device(report(kConn, kEmu, 1, 1, kHubA));
    EXPECT_NE(kvmip->getKeyboardPassthrough(), nullptr);
    device(report(kConn, kEmu2, 1, 0, kHubA));
    EXPECT_EQ(kvmip->getKeyboardPassthrough(), nullptr);
}

TEST_F(KvmManagerTest, AtxPowerImageStatusTextsAndHddLog)
{
    make();
    struct Led {
        int id;
        uint32_t value;
        const char* image;
    };
    // The same number means different things in the two events: 1 gives image "23" as a state but
    // "22" as a change, where 3 is the value that gives "23". The two ids therefore need separate
    // handling.
    for (const Led& l : {Led {EVT_KVM_ATX_LED_POWER_STATE, 1, "23"}, Led {EVT_KVM_ATX_LED_POWER_STATE, 0, "22"},
                         Led {EVT_KVM_ATX_LED_POWER_CHANGED, 3, "23"}, Led {EVT_KVM_ATX_LED_POWER_CHANGED, 2, "22"},
                         Led {EVT_KVM_ATX_LED_POWER_CHANGED, 1, "22"}}) {
        sink->clear();
        postEvent(l.id, KVMIPATXGPIOResponsePayload(kConn, kAtx, l.value));
        pumpPending();
        ASSERT_EQ(sink->count(EVT_SET_DEVICE_ICON), 1u) << l.id << " " << l.value;
        auto icon = sink->payload<AddressConnIdStringPayload>(EVT_SET_DEVICE_ICON);
        EXPECT_EQ(icon.string, l.image) << l.id << " " << l.value;
        EXPECT_EQ(icon.address, kAtx);
        EXPECT_EQ(icon.connectionId, kConn);
    }

    sink->clear();
    postEvent(EVT_KVM_FIRMWARE_UPDATE_PROGRESS, AddressConnIdStringPayload(kEmu, kConn, "42"));
    postEvent(EVT_KVM_FIRMWARE_UPDATE_PROGRESS, AddressConnIdStringPayload(kEmu, kConn, "100"));
    postEvent(EVT_KVM_FIRMWARE_UPDATE_STATUS, AddressConnIdStringPayload(kEmu, kConn, "Writing"));
    pumpPending();
    ASSERT_EQ(sink->count(EVT_SET_DEVICE_STATUS_TEXT), 3u);
    // Progress gets a percent sign, except that 100 clears the text so that no finished update
    // stays on display. Status texts pass through unchanged.
    EXPECT_EQ(sink->payload<AddressConnIdStringPayload>(EVT_SET_DEVICE_STATUS_TEXT, 0).string, "42%");
    EXPECT_EQ(sink->payload<AddressConnIdStringPayload>(EVT_SET_DEVICE_STATUS_TEXT, 1).string, "");
    EXPECT_EQ(sink->payload<AddressConnIdStringPayload>(EVT_SET_DEVICE_STATUS_TEXT, 2).string, "Writing");

    LogCapture log;
    postEvent(EVT_KVM_ATX_LED_HDD_CHANGED, KVMIPATXGPIOResponsePayload(kConn, kAtx, 5));
    pumpPending();
    // The pair in the text is connection 1 and address 13, and the 5 is the value carried by the
    // event.
    EXPECT_TRUE(log.contains("HDD_LED(1/13) CHANGED 5 times"));
}

// The vendor setting is a decimal number that is read when the manager is made, so it has to be
// set before make.
TEST_F(KvmManagerTest, DeviceImagesAndBoundFilterOfTheMakersDevices)
{
    env.settingsApp.set("/KVM/VendorId", "4660");  // 0x1234
    make();
    EXPECT_EQ(kvmip->getVendorId(), 0x1234);
    // The second argument is the image to fall back on. It comes back for a product without an
    // image of its own, such as 4, and for another vendor's device, even with a known product.
    EXPECT_EQ(kvmip->deviceImage(report(kConn, 1, 1, 1, 0, "", 0x1234), 5), 20);
    EXPECT_EQ(kvmip->deviceImage(report(kConn, 1, 3, 1, 0, "", 0x1234), 5), 19);
    EXPECT_EQ(kvmip->deviceImage(report(kConn, 1, 7, 1, 0, "", 0x1234), 5), 21);
    EXPECT_EQ(kvmip->deviceImage(report(kConn, 1, 4, 1, 0, "", 0x1234), 5), 5);
    EXPECT_EQ(kvmip->deviceImage(report(kConn, 1, 1, 1, 0, "", 0x1209), 5), 5);
    // The filter looks at the vendor alone: product 9, for which there is no image, still passes.
    EXPECT_TRUE(kvmip->isBoundFilterMatch(bound(kConn, 1, 9, 0, "", 0x1234)));
    EXPECT_FALSE(kvmip->isBoundFilterMatch(bound(kConn, 1, 1, 0, "", 0x1209)));
    kvmip.reset();
    // A value that is no USB vendor id gives the default.
    env.settingsApp.set("/KVM/VendorId", "70000");
    make();
    EXPECT_EQ(kvmip->getVendorId(), 0x1209);
}

// The manager offers two callables when it starts and withdraws them when it ends, each time with
// itself as the event object. A receiver may still hold its copies in between, so they have to
// work without the manager.
TEST_F(KvmManagerTest, RegistersItsTreeCallbacksAndWithdrawsThem)
{
    EventSink registry({EVT_REGISTER_DEVICE_EVENT_HANDLER, EVT_REGISTER_DEVICE_BOUND_FILTER,
                        EVT_UNREGISTER_DEVICE_EVENT_HANDLER, EVT_UNREGISTER_DEVICE_BOUND_FILTER},
                       true);
    make();
    pumpPending();
    ASSERT_EQ(registry.ids(), (std::vector<int> {EVT_REGISTER_DEVICE_EVENT_HANDLER, EVT_REGISTER_DEVICE_BOUND_FILTER}));
    // Kept for comparing addresses only. After the reset it points to a destroyed object and must
    // not be followed.
    const wxObject* owner = kvmip.get();
    EXPECT_EQ(registry.at(0).GetEventObject(), owner);
    EXPECT_EQ(registry.at(1).GetEventObject(), owner);
    // The type asked for has to be exactly the one that was posted, so the callback types of KVMIP
    // are used here. Both callables are copied out before the manager ends.
    auto image = eventbus_detail::PayloadPeek::of(registry.at(0)).As<KVMIP::DeviceImageCallback>();
    auto filter = eventbus_detail::PayloadPeek::of(registry.at(1)).As<KVMIP::BoundDeviceFilter>();
    kvmip.reset();
    pumpPending();
    // The callables hold no pointer to the manager: still right after it has gone.
    int value = 5;
    // The image is changed in place: a known device overwrites the caller's 5 with 19, while
    // another vendor's device leaves it as it was. A null pointer must be accepted without effect.
    image(report(kConn, 1, 3, 1, 0), &value);
    EXPECT_EQ(value, 19);
    value = 5;
    image(report(kConn, 1, 3, 1, 0, "", 0x1234), &value);
    EXPECT_EQ(value, 5);
    image(report(kConn, 1, 3, 1, 0), nullptr);
    EXPECT_TRUE(filter(bound(kConn, 1, 1, 0)));
    EXPECT_FALSE(filter(bound(kConn, 1, 1, 0, "", 0x0951)));
    ASSERT_EQ(registry.size(), 4u);
    EXPECT_EQ(registry.at(2).GetId(), EVT_UNREGISTER_DEVICE_EVENT_HANDLER);
    EXPECT_EQ(registry.at(3).GetId(), EVT_UNREGISTER_DEVICE_BOUND_FILTER);
    EXPECT_EQ(registry.at(2).GetEventObject(), owner);
}
}  // namespace

namespace {
// The ATX dongles that may be a card's: nameless dongle objects on the card's server behind
// its parent hub, by container ID when the card's hub has one, else by hub address.
TEST_F(KvmManagerTest, MatchingAtxDonglesCountsNamelessOnesBehindTheCardsHub)
{
    const Id16 container {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const Id16 other {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    struct Dongle {
        uint16_t conn;
        uint32_t address;
        uint16_t product;
        uint32_t hub;
        Id16 container;
        uint8_t prefix;
        const char* nickname;
    };
    struct Case {
        const char* what;
        Id16 cardContainer;
        std::vector<Dongle> dongles;
        int expected;
    };
    const Id16 none {};
    const Case cases[] = {
        {"one on the hub", none, {{kConn, kAtx, 7, kHubA, none, 0, ""}}, 1},
        {"two on the hub", none, {{kConn, kAtx, 7, kHubA, none, 0, ""}, {kConn, kAtx2, 7, kHubA, none, 0, ""}}, 2},
        {"named", none, {{kConn, kAtx, 7, kHubA, none, 0, "Rack"}}, 0},
        {"other hub", none, {{kConn, kAtx, 7, kHubB, none, 0, ""}}, 0},
        {"other server", none, {{2, kAtx, 7, kHubA, none, 0, ""}}, 0},
        {"an emulator is no ATX dongle", none, {{kConn, kEmu, 1, kHubA, none, 0, ""}}, 0},
        {"by container", container, {{kConn, kAtx, 7, kHubB, container, 2, ""}}, 1},
        {"container, other prefix", container, {{kConn, kAtx, 7, kHubA, container, 3, ""}}, 0},
        {"container, other id", container, {{kConn, kAtx, 7, kHubA, other, 2, ""}}, 0},
    };
    for (const Case& c : cases) {
        env.nicknames.clear();
        make();
        OsDeviceBoundEventPayload card = bound(kConn, kCard, 3, kHubA);
        card.parentHubContainerID = c.cardContainer;
        // Set in every case, also where the card has no container ID. There the dongles carry
        // prefix 0 and are still matched by hub address, so a prefix without an ID has no say.
        card.parentHubContainerIDPrefix = 2;
        for (const Dongle& d : c.dongles) {
            OsDeviceBoundEventPayload p = bound(d.conn, d.address, d.product, d.hub);
            p.parentHubContainerID = d.container;
            p.parentHubContainerIDPrefix = d.prefix;
            // An empty name gets no entry. The dongle named "Rack" belongs to a group and is not
            // counted for a nameless card.
            if (*d.nickname)
                env.nicknames[kvmDeviceKey(d.conn, d.address)] = d.nickname;
            bindSerial(p);
            // Compares each dongle with the total of its case, which works only because the
            // dongles of a case either all match or all do not. A mixed case would need an
            // expectation for each dongle.
            EXPECT_EQ(kvmip->isMatchingATXDongle(card, p), c.expected > 0) << c.what;
        }
        // No report has arrived at this point, so the count rests on the bound dongles and not on
        // the known lists.
        EXPECT_EQ(kvmip->countMatchingATXDongles(card), c.expected) << c.what;
        // A dongle whose device went away no longer counts.
        for (const Dongle& d : c.dongles)
            device(report(d.conn, d.address, d.product, 0, d.hub));
        EXPECT_EQ(kvmip->countMatchingATXDongles(card), 0) << c.what;
        kvmip.reset();
        pumpPending();
    }
}
}  // namespace
