// The KVM viewer window, made by the real adapter manager through the window factory, on a
// scripted capture device and a recording sound bridge: its title and options menu, the
// emulator's state byte, device and connection changes, the ATX dongle, aspect lock,
// geometry, jiggle, sound modes and its end.

#include <linux/videodev2.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <wx/display.h>
#include <wx/filedlg.h>
#include <wx/modalhook.h>
#include <wx/filename.h>
#include <wx/utils.h>
#include <wx/sizer.h>
#include <wx/timer.h>
#include <wx/toolbar.h>
#include <wx/uiaction.h>

#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "kvmip/GuiKvmManager.h"
#include "kvmip/link/EmulatorDongle.h"
#include "kvmip/link/KVMPayloads.h"
#include "kvmip/manager/KVMIP.h"
#include "kvmip/media/V4l2Capture.h"
#include "kvmip/viewer/KVMSessionStatisticsViewer.h"
#include "kvmip/viewer/KVMViewer.h"
#include "kvmip/viewer/KVMViewerTitle.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/kvmmanager/KvmTestSupport.h"
#include "tests/support/EventSink.h"
#include "tests/support/kvm/FakeDongle.h"
#include "tests/support/media/FakeV4l2Io.h"
#include "tests/support/media/PulseServer.h"
#include "tests/support/media/TestJpeg.h"

namespace {
constexpr uint16_t kConn = 1;
// Card, emulator and ATX dongle are given the same hub in most tests, because a shared hub is one
// of the things that makes a dongle belong to a target. The numbers themselves just have to
// differ.
constexpr uint32_t kCard = 11, kEmulator = 12, kAtx = 13, kHub = 10;
constexpr const char* kVideoNode = "/dev/video7";
// The serials end up in the names of settings, so the tests below build the expected keys from
// them.
constexpr const char* kCardSerial = "CARD000000000001";
constexpr const char* kEmulatorSerial = "EMU0000000000001";
constexpr const char* kSoundPath = "/devices/pci0000:00/usb9/9-1/9-1:1.2/sound/card3/pcmC3D0c";

// Starts and stops as the session asks; nothing plays.
class RecordingBridge : public SoundBridge {
public:
    // Shared between the test and the bridge, so the calls can still be read after the session has
    // dropped its bridge. The mutex allows them to be recorded and read on different threads.
    struct Log {
        std::mutex mutex;
        std::vector<std::string> calls;
        bool running = false;
    };
    explicit RecordingBridge(std::shared_ptr<Log> log) : log(std::move(log)) {}
    // Reports success without playing anything, so the audio session goes on as if the sound had
    // started.
    bool start(const std::string& serial) override
    {
        std::lock_guard<std::mutex> lock(log->mutex);
        log->calls.push_back("start " + serial);
        log->running = true;
        return true;
    }
    // A stop is recorded just when something was running. Repeated stops therefore leave one
    // entry, and the tests can compare the list of calls exactly.
    void stop() override
    {
        std::lock_guard<std::mutex> lock(log->mutex);
        if (log->running)
            log->calls.push_back("stop");
        log->running = false;
    }
    bool running() override
    {
        std::lock_guard<std::mutex> lock(log->mutex);
        return log->running;
    }

private:
    std::shared_ptr<Log> log;
};

// Hands JPEG frames to the scripted device while its stream runs.
class FrameFeeder {
public:
    // The frame is encoded once, before the thread starts, and the thread then sends the same
    // bytes each time. The thread is started in the body, when all the members it reads have been
    // set up.
    FrameFeeder(std::shared_ptr<FakeV4l2Io> io, uint32_t w, uint32_t h)
        : io(std::move(io)), frame(encodeJpeg(testPattern(w, h), w, h, 90))
    {
        thread = std::thread([this] {
            while (!stop) {
                // Written with this-> because the plain name would mean the constructor's
                // parameter, which has been moved from by then. The result is ignored, so frames
                // sent while no stream runs are simply lost.
                this->io->deliver(kVideoNode, frame);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~FrameFeeder()
    {
        // The flag is set before the join, or the loop would never end. The join keeps the frame
        // and the device alive until the thread has stopped using them.
        stop = true;
        thread.join();
    }

private:
    std::shared_ptr<FakeV4l2Io> io;
    std::vector<uint8_t> frame;
    std::atomic<bool> stop {false};
    std::thread thread;
};

// The whole screen, as it is now (a popup menu must not be disturbed by pumping events).
void shootScreen(const wxString& name)
{
    // Screenshots are made just when the variable names a directory; without it the tests run the
    // same and write nothing.
    const char* dir = std::getenv("QX_SCREENSHOT_DIR");
    if (!dir)
        return;
    wxFileName::Mkdir(dir, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
    wxArrayString out, err;
    // Waits for the tool to finish, so the file shows this moment and not a later one. The second
    // flag keeps the application's windows enabled in the meantime, and the two arrays take the
    // tool's output.
    wxExecute(wxString::Format("import -window root %s/%s.png", dir, name), out, err, wxEXEC_SYNC | wxEXEC_NODISABLE);
}

// The bound record of the capture card. Its osDevice text starts with the video node's path, which
// must be the node the fixture gave the fake device.
OsDeviceBoundEventPayload cardRecord()
{
    OsDeviceBoundEventPayload card = bound(kConn, kCard, kKvmProductCaptureCard, kHub, kCardSerial);
    card.osDevice = wxString(kVideoNode) + " QX Capture usb-vhci_hcd.0-1";
    return card;
}

// Has the card's own address and serial, since the sound function is part of the same device; just
// the osDevice path differs. The viewer matches its sound by that address.
OsDeviceBoundEventPayload soundRecord()
{
    OsDeviceBoundEventPayload sound = bound(kConn, kCard, kKvmProductCaptureCard, kHub, kCardSerial);
    sound.osDevice = kSoundPath;
    return sound;
}

// Makes a device report in which the product id and the hub are those of the card whatever the
// address is. The tests that use it for the emulator or the ATX dongle thus depend on address,
// state and nickname.
DeviceEvent deviceReport(uint32_t address, uint8_t state, const wxString& nickname = "", const wxString& product = "")
{
    DeviceEvent e = report(kConn, address, kKvmProductCaptureCard, state, kHub);
    e.nickname = nickname;
    e.product = product;
    return e;
}

// Runs real viewers made by a real manager, with fakes at the edges: the environment, the video
// device, the sound bridge and a sink for outgoing requests. A test sets nicknames and settings
// first, then calls open(), posts events or menu commands, and looks at the viewer, the sink or
// the settings. Viewers report through the event loop, so results are read after settle() or
// pumpUntil().
class KvmViewerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        io = std::make_shared<FakeV4l2Io>();
        FakeV4l2Node node;
        node.path = kVideoNode;
        node.formats.push_back({V4L2_PIX_FMT_MJPEG, {{1280, 720, {{1, 30}}, false}}});
        io->addNode(node);
        sounds = std::make_shared<RecordingBridge::Log>();
        // The card needs a local port: for a card without one the manager opens no viewer.
        env.ports[kvmDeviceKey(kConn, kCard)] = 3;
        // Requests that would reach servers or other windows end here.
        sink = std::make_unique<EventSink>(
            std::vector<int> {EVT_USE_DEVICE, EVT_STOP_USING_DEVICE, EVT_KVM_ATX_QUERY, EVT_KVM_DONGLE_REQUEST_192,
                              EVT_KVM_EMULATOR_REQUEST_200, EVT_KVM_EMULATOR_REQUEST_206, EVT_SET_DEVICE_NICKNAME,
                              EVT_DISPLAY_NICKNAME_CHANGE_DIALOG, EVT_KVM_EMULATOR_SET_MOUSE_MODE,
                              EVT_KVM_ATX_PRESS_RESET, EVT_KVM_ATX_PRESS_POWER_SHORT, EVT_KVM_ATX_PRESS_POWER_LONG,
                              EVT_KVM_EMULATOR_KEYBOARD_REPORT, EVT_KVM_VIEWER_225},
            true);
    }
    void TearDown() override
    {
        // The manager goes first, while the sink still takes the release requests that its end
        // causes. Windows are destroyed through the event loop, hence settle() before the count.
        manager.reset();
        settle();
        EXPECT_EQ(openViewers(), 0);
    }

    // The options each viewer is made with. The lambdas hold copies of the shared pointers and not
    // the fixture, and each call makes a new capture or bridge on the same fake device or log.
    KVMViewer::Options options()
    {
        KVMViewer::Options o;
        std::shared_ptr<FakeV4l2Io> shared = io;
        o.capture = [shared] { return std::unique_ptr<CaptureBackend>(new V4l2Capture(shared)); };
        std::shared_ptr<RecordingBridge::Log> log = sounds;
        o.soundBridge = [log] { return std::make_unique<RecordingBridge>(log); };
        // Short, so that tests need not wait long for the emulator's set-up; the test about
        // closing early uses a longer delay.
        o.emulatorSetupDelay = std::chrono::milliseconds(20);
        return o;
    }
    void makeManager()
    {
        // Gives the manager plain event handlers as its dongle objects, so that no serial port is
        // opened for the emulator or ATX records it sees.
        auto dongles = [](Application&, const OsDeviceBoundEventPayload&, KvmDeviceKind) {
            return std::make_unique<wxEvtHandler>();
        };
        manager = std::make_unique<KVMIP>(env, KVMViewer::factory(env.settingsApp, options()), dongles);
    }
    // The viewer of the card, made through the manager.
    KVMViewer* open(const OsDeviceBoundEventPayload& sound = OsDeviceBoundEventPayload(), bool withEmulator = true)
    {
        // A manager that a test has already made is kept. That is how tests with their own options
        // or dongles still use this method.
        if (!manager)
            makeManager();
        // Without an emulator the record stays empty, and an address of 0 means there is none.
        OsDeviceBoundEventPayload emulator;
        if (withEmulator)
            emulator = bound(kConn, kEmulator, kKvmProductEmulator, kHub, kEmulatorSerial);
        manager->openViewer(cardRecord(), sound, emulator);
        // Null when the manager opened no viewer, or one of another type, so each test asserts the
        // result before using it.
        auto* viewer = dynamic_cast<KVMViewer*>(manager->findViewer(kConn, kCard));
        if (viewer)
            settle();
        return viewer;
    }
    // An ATX dongle bound here (the manager makes its dongle object).
    void bindAtx(uint32_t address, uint32_t hub, const wxString& nickname = "")
    {
        // The nickname has to be known before the event, because the name of a dongle decides
        // which target it belongs to.
        if (!nickname.empty())
            env.nicknames[kvmDeviceKey(kConn, address)] = nickname;
        postEvent(EVT_OS_SERIAL_DEVICE_BOUND, bound(kConn, address, kKvmProductAtx, hub));
        settle();
    }
    // A viewer that has adopted the ATX dongle behind the card's hub; null when it did not.
    KVMViewer* openWithAtx()
    {
        // The order matters: the dongle is bound so that the manager knows it, then the viewer
        // opens, and only then is the announcement posted, when there is a viewer to hear it.
        bindAtx(kAtx, kHub);
        KVMViewer* viewer = open();
        if (!viewer)
            return nullptr;
        postEvent(EVT_KVM_ATX_DONGLE_BOUND, bound(kConn, kAtx, kKvmProductAtx, kHub));
        settle();
        return viewer->atxDevice().address == kAtx ? viewer : nullptr;
    }
    void emulatorState(uint8_t state, uint32_t address = kEmulator)
    {
        postEvent(EVT_KVM_DONGLE_STATE_193, KVMIPDongleStatePayload(kConn, address, state));
        settle();
    }
    // Sends the command straight to the frame, without opening the menu, and then lets the posted
    // consequences run. The menu's enabled state is not consulted on this way.
    void menu(KVMViewer* viewer, int id)
    {
        wxCommandEvent event(wxEVT_MENU, id);
        event.SetEventObject(viewer);
        viewer->ProcessWindowEvent(event);
        settle();
    }
    static int openViewers()
    {
        // Goes by the toolkit's own list of top-level windows and not by the manager's, so a
        // window the manager has forgotten but not destroyed still counts.
        int n = 0;
        for (wxWindow* w : wxTopLevelWindows)
            n += dynamic_cast<KVMViewer*>(w) != nullptr;
        return n;
    }
    // Returns a copy made under the lock, so the caller can compare it while the session goes on.
    std::vector<std::string> soundCalls()
    {
        std::lock_guard<std::mutex> lock(sounds->mutex);
        return sounds->calls;
    }
    // The frame's client area as the X server placed it, once the window is mapped.
    void waitShown(KVMViewer* viewer)
    {
        pumpUntil([&] { return viewer->IsShownOnScreen(); });
    }

    // Members are destroyed in reverse order, so the manager, declared last, goes before the
    // environment, device and logs that its viewers use.
    FakeKvmEnvironment env;
    std::shared_ptr<FakeV4l2Io> io;
    std::shared_ptr<RecordingBridge::Log> sounds;
    std::unique_ptr<EventSink> sink;
    std::unique_ptr<KVMIP> manager;
};

// ---- title ----------------------------------------------------------------------------------

TEST(KvmViewerTitle, FollowsTheDongleStateAndTheCapturedPointer)
{
    // The "%s" stands where the extra key goes: it becomes "+WIN" with the Windows setting on and
    // nothing with it off.
    ViewerTitleTexts texts {"Lost contact...", "Sleeping...", "(Relative - CTRL+ALT%s to release)"};
    struct Case {
        uint8_t state;
        uint32_t mouseMode;
        bool captured;
        bool windows;
        const char* expected;
    };
    // The table shows which state wins. 0x40 alone reports the lost contact but 0x48 does not;
    // 0x00, 0x10 and 0x18 read as sleeping while 0x0C does not. The hint about the captured
    // pointer needs both mode 1 and the capture, follows the name without a space, and stands
    // before the sleeping text.
    const Case cases[] = {
        {0x20, 0, false, false, "Target"},
        {0x48, 0, false, false, "Target"},
        {0x0C, 0, false, false, "Target"},
        {0x40, 0, false, false, "Target Lost contact..."},
        {0x80, 0, false, false, "Target - The Quorvex Emulator has disconnected..."},
        {0x18, 0, false, false, "Target Sleeping..."},
        {0x10, 0, false, false, "Target Sleeping..."},
        {0x00, 0, false, false, "Target Sleeping..."},
        {0x0C, 1, true, true, "Target(Relative - CTRL+ALT+WIN to release)"},
        {0x0C, 1, true, false, "Target(Relative - CTRL+ALT to release)"},
        {0x10, 1, true, false, "Target(Relative - CTRL+ALT to release) Sleeping..."},
        {0x0C, 1, false, true, "Target"},  // not captured
        {0x0C, 0, true, true, "Target"},   // absolute mode
    };
    for (const Case& c : cases) {
        ViewerTitleState s;
        s.targetName = "Target";
        s.dongleState = c.state;
        s.mouseMode = c.mouseMode;
        s.relativeCaptured = c.captured;
        s.relativeHotKeysWithWindows = c.windows;
        EXPECT_EQ(viewerTitle(s, texts), c.expected) << int(c.state) << " " << c.mouseMode << c.captured << c.windows;
    }
    // A translation without the placeholder shows its text as it is; stray "%" stay too.
    ViewerTitleState s;
    // The target name is left empty, so the title is the text alone. Its "% r" would be taken for
    // a conversion by a printf-style call, so the equality shows that the text is not used as a
    // format.
    s.mouseMode = 1;
    s.relativeCaptured = true;
    s.relativeHotKeysWithWindows = true;
    EXPECT_EQ(viewerTitle(s, {"", "", "(100% relative)"}), "(100% relative)");
}

TEST_F(KvmViewerTest, TitleFollowsNicknameStateAndCapture)
{
    // Name and hot-key setting are stored before the window opens, since the first title is
    // checked right after that.
    env.nicknames[kvmDeviceKey(kConn, kCard)] = "Rack 4";
    env.settingsApp.set("/KVM/RelativeHotKeysWithWindows", "1");
    KVMViewer* viewer = open();
    ASSERT_NE(viewer, nullptr);
    EXPECT_EQ(viewer->GetName(), "frame");
    EXPECT_EQ(viewer->GetTitle(), "Rack 4");
    emulatorState(0x40);
    EXPECT_EQ(viewer->GetTitle(), "Rack 4 " + KVMIP::getText("EMULATOR_LOST_CONTACT_STR"));
    emulatorState(0x0D);
    // Two separate events are needed for the hint: the mode becoming relative and the pointer
    // being captured. The second payload takes the address before the connection, the other way
    // round from the first.
    postEvent(EVT_KVM_EMULATOR_MOUSE_MODE_CHANGED, KVMIPEmulatorMouseModePayload(kConn, kEmulator, 1));
    postEvent(EVT_KVM_RELATIVE_MOUSE_CAPTURED, QualifiedAddressPayload(kEmulator, kConn));
    settle();
    EXPECT_EQ(viewer->GetTitle(), "Rack 4(Relative mouse - CTRL+ALT+WIN to release)");
    // Another emulator's events change nothing; losing the focus drops the hint.
    postEvent(EVT_KVM_DONGLE_STATE_193, KVMIPDongleStatePayload(kConn, 99, 0x40));
    // The focus event is handed to the frame directly, so the test does not depend on which window
    // the desktop has really given the focus.
    wxFocusEvent lost(wxEVT_KILL_FOCUS);
    viewer->ProcessWindowEvent(lost);
    settle();
    EXPECT_EQ(viewer->GetTitle(), "Rack 4");
}

// ---- options menu ---------------------------------------------------------------------------

std::vector<int> topIds(wxMenu* menu)
{
    std::vector<int> ids;
    for (wxMenuItem* item : menu->GetMenuItems())
        ids.push_back(item->GetId());
    return ids;
}

// Builds the menu from plain state without any window and checks which items exist, their order,
// their ticks and whether they are enabled.
TEST(KvmViewerMenu, ItemsFollowTheCompanionsAndTheState)
{
    // The texts are matched to fields by position, so the order here has to follow the struct.
    const ViewerMenuTexts texts {"Res", "Lock", "Top", "Rename", "Shot", "CAD", "Jiggle", "Mouse", "Abs", "Rel",
                                 "Audio", "Off", "Active", "Always"};
    const std::vector<int> base = {ID_KVM_RESOLUTION, ID_KVM_LOCK_ASPECT, ID_KVM_ALWAYS_ON_TOP, ID_KVM_RENAME,
                                   ID_KVM_SCREENSHOT};
    struct Case {
        bool emulator, atx, alwaysRelative;
        uint32_t mouseMode;
        long audio;
    };
    // The last case holds an audio mode outside the known three: 7 must leave all three audio
    // items without a tick. Its mouse mode of 5 has no items to show, as there is no emulator.
    const Case cases[] = {
        {false, false, false, 0, 0}, {true, false, false, 0, 1}, {true, true, true, 1, 2}, {false, true, false, 5, 7},
    };
    for (const Case& c : cases) {
        ViewerMenuState state;
        state.hasEmulator = c.emulator;
        state.hasAtx = c.atx;
        state.mouseAlwaysRelative = c.alwaysRelative;
        state.mouseMode = c.mouseMode;
        state.audioMode = c.audio;
        // These three flags borrow the case's other values so that each is seen both on and off
        // without more columns in the table.
        state.aspectLocked = c.atx;
        state.alwaysOnTop = c.emulator;
        state.jiggleEnabled = c.alwaysRelative;
        // The menu is never attached to a window, so the test owns it and has to delete it.
        std::unique_ptr<wxMenu> menu(buildViewerOptionsMenu(state, texts));
        std::vector<int> expected = base;
        // The emulator's items go between the fixed ones and the audio item, and the ATX submenu
        // comes last. With both companions that makes five, three, one and one: ten items.
        if (c.emulator)
            expected.insert(expected.end(), {ID_KVM_CTRL_ALT_DEL, ID_KVM_JIGGLE, ID_KVM_MOUSE_MODE});
        expected.push_back(ID_KVM_AUDIO);
        if (c.atx)
            expected.push_back(ID_KVM_ATX);
        const std::string label = std::to_string(c.emulator) + std::to_string(c.atx) + std::to_string(c.mouseMode);
        // Stops the test on a wrong list, because the checks below look items up by id and use
        // what they find.
        ASSERT_EQ(topIds(menu.get()), expected) << label;
        EXPECT_EQ(menu->IsChecked(ID_KVM_LOCK_ASPECT), state.aspectLocked) << label;
        EXPECT_EQ(menu->IsChecked(ID_KVM_ALWAYS_ON_TOP), state.alwaysOnTop) << label;
        EXPECT_EQ(menu->IsChecked(ID_KVM_AUDIO_OFF), c.audio == 0) << label;
        EXPECT_EQ(menu->IsChecked(ID_KVM_AUDIO_WHEN_ACTIVE), c.audio == 1) << label;
        EXPECT_EQ(menu->IsChecked(ID_KVM_AUDIO_ALWAYS), c.audio == 2) << label;
        if (c.emulator) {
            EXPECT_EQ(menu->IsChecked(ID_KVM_JIGGLE), state.jiggleEnabled) << label;
            // Any mode but 1 counts as absolute, so exactly one of the two items is ticked. When
            // the mouse is always relative both keep their ticks but are disabled.
            EXPECT_EQ(menu->IsChecked(ID_KVM_MOUSE_ABSOLUTE), c.mouseMode != 1) << label;
            EXPECT_EQ(menu->IsChecked(ID_KVM_MOUSE_RELATIVE), c.mouseMode == 1) << label;
            EXPECT_EQ(menu->IsEnabled(ID_KVM_MOUSE_ABSOLUTE), !c.alwaysRelative) << label;
            EXPECT_EQ(menu->IsEnabled(ID_KVM_MOUSE_RELATIVE), !c.alwaysRelative) << label;
            EXPECT_EQ(menu->FindItem(ID_KVM_CTRL_ALT_DEL)->GetItemLabelText(), "CAD");
        }
        if (c.atx) {
            wxMenu* atx = menu->FindItem(ID_KVM_ATX)->GetSubMenu();
            ASSERT_NE(atx, nullptr);
            EXPECT_EQ(menu->FindItem(ID_KVM_ATX)->GetItemLabelText(), "ATX");
            EXPECT_EQ(topIds(atx), (std::vector<int> {ID_KVM_ATX_RESET, ID_KVM_ATX_POWER_SHORT, ID_KVM_ATX_POWER_LONG}));
            EXPECT_EQ(atx->FindItem(ID_KVM_ATX_POWER_LONG)->GetItemLabelText(), "Long Press Power Button");
        }
    }
}

TEST_F(KvmViewerTest, MenuItemsPostTheirRequestsForTheRightDevice)
{
    env.settingsApp.set("/KVM/MouseAlwaysRelative", "1");
    makeManager();
    KVMViewer* viewer = openWithAtx();
    ASSERT_NE(viewer, nullptr);
    {
        // The menu is built anew for each look, so it shows the viewer's state at that moment.
        std::unique_ptr<wxMenu> m(viewer->buildOptionsMenu());
        EXPECT_EQ(topIds(m.get()).back(), ID_KVM_ATX);
        EXPECT_FALSE(m->IsEnabled(ID_KVM_MOUSE_RELATIVE));
        EXPECT_EQ(m->FindItem(ID_KVM_ALWAYS_ON_TOP)->GetItemLabelText(), "Always On Top");
    }
    // Opening the viewer has already sent requests, and the sink must hold just those caused by
    // the menu.
    sink->clear();
    // Takes the events the viewer would answer itself, so no dialog opens and the test can look at
    // the addresses they carry.
    EventSink cardSide({EVT_KVM_SHOW_RESOLUTION_DIALOG, EVT_KVM_SAVE_SCREENSHOT, EVT_KVM_SEND_CTRL_ALT_DEL}, true);
    menu(viewer, ID_KVM_ATX_POWER_LONG);
    // The item is disabled in this state, but the command is sent to the frame directly, so what
    // is checked here is the request and not the menu's guard.
    menu(viewer, ID_KVM_MOUSE_RELATIVE);
    menu(viewer, ID_KVM_CTRL_ALT_DEL);
    menu(viewer, ID_KVM_RESOLUTION);
    menu(viewer, ID_KVM_SCREENSHOT);
    // Each request goes to the device that can carry it out: the button press to the ATX dongle,
    // mouse mode and key combination to the emulator, format and screenshot to the card.
    EXPECT_EQ(sink->payload<QualifiedAddressPayload>(EVT_KVM_ATX_PRESS_POWER_LONG).address, kAtx);
    EXPECT_EQ(sink->payload<KVMIPEmulatorRequestPayload>(EVT_KVM_EMULATOR_SET_MOUSE_MODE).mouseMode, 1u);
    EXPECT_EQ(cardSide.payload<QualifiedAddressPayload>(EVT_KVM_SEND_CTRL_ALT_DEL).address, kEmulator);
    EXPECT_EQ(cardSide.payload<QualifiedAddressPayload>(EVT_KVM_SHOW_RESOLUTION_DIALOG).address, kCard);
    EXPECT_EQ(cardSide.payload<QualifiedAddressPayload>(EVT_KVM_SAVE_SCREENSHOT).address, kCard);

    // Always on top toggles the style and the menu's tick.
    menu(viewer, ID_KVM_ALWAYS_ON_TOP);
    EXPECT_TRUE(viewer->GetWindowStyleFlag() & wxSTAY_ON_TOP);
    std::unique_ptr<wxMenu> m(viewer->buildOptionsMenu());
    EXPECT_TRUE(m->IsChecked(ID_KVM_ALWAYS_ON_TOP));
    menu(viewer, ID_KVM_ALWAYS_ON_TOP);
    EXPECT_FALSE(viewer->GetWindowStyleFlag() & wxSTAY_ON_TOP);

    // Rename of a nameless target proposes a generated name with the viewer as parent.
    menu(viewer, ID_KVM_RENAME);
    // With no nickname set there is no name to edit, so the dialog is offered a generated one. The
    // address and serial are the card's, because the target's name is stored with its card.
    auto rename = sink->payload<DisplayNicknameChangeDialogPayload>(EVT_DISPLAY_NICKNAME_CHANGE_DIALOG);
    EXPECT_TRUE(rename.initialText.StartsWith("unnamed_target_")) << rename.initialText;
    EXPECT_EQ(rename.prompt, KVMIP::getText("PLEASE_ENTER_TARGET_NICKNAME"));
    EXPECT_EQ(rename.address, kCard);
    EXPECT_EQ(rename.deviceSerial, kCardSerial);
    EXPECT_EQ(rename.parent, viewer);
}

// The menu's Ctrl+Alt+Del and keep-awake items through the viewer and the real emulator
// dongle object to a fake dongle on a pty: the records the target's side receives.
TEST_F(KvmViewerTest, CtrlAltDelAndKeepAwakeFromTheMenuReachTheTargetAsExactRecords)
{
    using namespace std::chrono_literals;
    // Nothing stops the keyboard and mouse requests on their way to the dongle.
    sink = std::make_unique<EventSink>(std::vector<int> {EVT_USE_DEVICE, EVT_STOP_USING_DEVICE, EVT_KVM_VIEWER_225}, true);
    // Declared before the dongle object and the viewer, so the pty exists as long as either of
    // them uses it.
    FakeDongle fake;
    fake.setHeartbeat(100ms, 0x0F);  // initialised, accepting input, host active and awake
    OsDeviceBoundEventPayload port = bound(kConn, kEmulator, kKvmProductEmulator, kHub, kEmulatorSerial);
    // The real dongle object opens this path as its serial port, and waitOpens() below makes sure
    // that it has done so before the viewer needs it.
    port.osDevice = wxString::FromUTF8(fake.path());
    // The connection's name is part of the key under which the keep-awake choice is stored, as
    // checked below.
    port.connectionName = "SERVER";
    auto dongle = Dongle::create<EmulatorDongle>(env.settingsApp, port);
    ASSERT_TRUE(fake.waitOpens(1));

    KVMViewer::Options fast = options();
    // Shortened times, so that the four steps waited for below come within a fraction of a second.
    fast.jiggle = KeepAwakeTiming {20ms, 60ms};
    manager = std::make_unique<KVMIP>(env, KVMViewer::factory(env.settingsApp, fast),
                                      [](Application&, const OsDeviceBoundEventPayload&, KvmDeviceKind) {
                                          // Again a plain handler: the manager must not open the
                                          // pty a second time beside the dongle object made above.
                                          return std::make_unique<wxEvtHandler>();
                                      });
    KVMViewer* viewer = open();
    ASSERT_NE(viewer, nullptr);
    // The state arrives through the heartbeat, the dongle object and an event. Input sent before
    // the dongle reports that it accepts input would not be a fair test.
    ASSERT_TRUE(pumpUntil([&] { return viewer->getInput().getDongleState() == 0x0F; }));

    fake.clear();
    menu(viewer, ID_KVM_CTRL_ALT_DEL);
    ASSERT_TRUE(pumpUntil([&] { return fake.count(7) >= 2; }));
    // One record presses and one releases. In the first, 05 is left Ctrl (01) plus left Alt (04)
    // and 4C is the USB HID code for Delete; the second is all zero after its first byte, so no
    // key stays down on the target.
    EXPECT_EQ(fake.payloadsOf(7), (std::vector<std::vector<uint8_t>> {hexBytes("01 05 4C 00 00 00 00 00"),
                                                                       hexBytes("01 00 00 00 00 00 00 00")}));

    // Keep-awake on, before any pointer event (absolute mode, x at the left edge): every
    // step reaches the target, none repeats the one before (the dongle would drop it).
    fake.clear();
    menu(viewer, ID_KVM_JIGGLE);
    EXPECT_TRUE(viewer->getInput().isJiggleEnabled());
    EXPECT_EQ(env.settingsApp.get("/KVM/Emulator_Jiggle.SERVER." + wxString(kEmulatorSerial)), "1");
    ASSERT_TRUE(pumpUntil([&] { return fake.count(5) >= 4; }));
    // Switched off before the records are read, so the list can no longer grow while it is being
    // compared.
    menu(viewer, ID_KVM_JIGGLE);
    EXPECT_FALSE(viewer->getInput().isJiggleRunning());
    const auto steps = fake.payloadsOf(5);
    // The steps alternate between x = 1 and x = 0, so step 0 moves the pointer one unit, step 1
    // moves it back, and no two neighbours are equal.
    for (size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(steps[i], hexBytes(i % 2 ? "03 00 00 00 00 00 00 00 00" : "03 00 01 00 00 00 00 00 00")) << i;

    // The viewer closes before the dongle object is dropped, so that requests from its closing
    // still have a receiver.
    viewer->Close(true);
    settle();
    dongle.reset();
}

TEST_F(KvmViewerTest, OptionsMenuPopsUpFromTheToolbarOverTheVideo)
{
    KVMViewer* viewer = open(soundRecord());
    ASSERT_NE(viewer, nullptr);
    waitShown(viewer);
    wxToolBar* toolbar = viewer->GetToolBar();
    ASSERT_NE(toolbar, nullptr);
    EXPECT_EQ(toolbar->GetName(), "toolbar");
    EXPECT_EQ(toolbar->GetToolShortHelp(ID_KVM_OPTIONS_TOOL), "");
    ASSERT_NE(toolbar->FindById(ID_KVM_OPTIONS_TOOL), nullptr);
    EXPECT_EQ(toolbar->FindById(ID_KVM_OPTIONS_TOOL)->GetLabel(), "Options...");

    FrameFeeder feeder(io, 1280, 720);
    // Waits at most five seconds for the stream. The result is not checked, as the video is here
    // for the screenshot and the menu is the subject.
    pumpUntil([&] { return viewer->getPanel()->isStreaming(); }, std::chrono::seconds(5));
    screenshot(viewer, "kvm_viewer_video");

    bool ran = false;
    wxTimer timer;
    // A popup menu blocks the call that opens it until it is closed, so its check has to come from
    // a timer that fires while the menu is open. Escape then closes the menu and lets the test go
    // on.
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (ran)
            return;
        ran = true;
        shootScreen("kvm_viewer_options_menu");
        wxUIActionSimulator().Char(WXK_ESCAPE);
    });
    // Started before the menu is opened, with time enough for the menu to appear before the
    // screenshot is taken.
    timer.StartOnce(600);
    wxTimer watchdog;
    watchdog.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { wxUIActionSimulator().Char(WXK_ESCAPE); });
    // Repeats every five seconds, so a menu that missed the first Escape cannot hang the test.
    watchdog.Start(5000);
    wxUIActionSimulator().MouseMove(viewer->GetScreenRect().GetPosition() + wxPoint(40, 60));
    settle();
    // Toolbar clicks and menu commands are the same event type in wxWidgets, so the helper can
    // press the tool too. It returns when the menu has been closed.
    menu(viewer, ID_KVM_OPTIONS_TOOL);
    watchdog.Stop();
    EXPECT_TRUE(ran);
}

// ---- emulator -------------------------------------------------------------------------------

TEST_F(KvmViewerTest, EmulatorSetupAsksForStateAndModeAndHandshakeFollowsTheStateRule)
{
    KVMViewer* viewer = open();
    ASSERT_NE(viewer, nullptr);
    // The set-up runs after a delay, so its last expected request is waited for before the other
    // one is read.
    ASSERT_TRUE(pumpUntil([&] { return sink->count(EVT_KVM_EMULATOR_REQUEST_200) == 1; }));
    EXPECT_EQ(sink->payload<KVMIPDongleRequestPayload>(EVT_KVM_DONGLE_REQUEST_192).address, kEmulator);
    EXPECT_EQ(viewer->emulatorSerial(), kEmulatorSerial);

    // State bytes in order, with the 206 count after each.
    const std::pair<uint8_t, size_t> steps[] = {
        {0x03, 1}, {0x03, 1}, {0x07, 1}, {0x01, 1}, {0x03, 2}, {0x0B, 3}, {0x0F, 3}, {0x02, 3},
    };
    for (const auto& [state, expected] : steps) {
        emulatorState(state);
        EXPECT_EQ(sink->count(EVT_KVM_EMULATOR_REQUEST_206), expected) << int(state);
    }
    EXPECT_EQ(sink->payload<KVMIPEmulatorRequestPayload>(EVT_KVM_EMULATOR_REQUEST_206).address, kEmulator);
    // Another device's state is not ours.
    emulatorState(0x03, 99);
    EXPECT_EQ(sink->count(EVT_KVM_EMULATOR_REQUEST_206), 3u);
    // Still the last value from the table: the report for address 99 changed neither the count nor
    // the state.
    EXPECT_EQ(viewer->getDongleState(), 0x02);

    // The mouse mode reaches the menu (202 is bound by the set-up).
    postEvent(EVT_KVM_EMULATOR_MOUSE_MODE, KVMIPEmulatorMouseModePayload(kConn, kEmulator, 1));
    settle();
    EXPECT_EQ(viewer->getMouseMode(), 1u);
}

TEST_F(KvmViewerTest, ViewerClosedBeforeTheSetupIsNeverTouchedByIt)
{
    makeManager();
    // A slow set-up, so that the window goes first.
    KVMViewer::Options slow = options();
    slow.emulatorSetupDelay = std::chrono::milliseconds(300);
    manager = std::make_unique<KVMIP>(env, KVMViewer::factory(env.settingsApp, slow));
    // Opened through the manager and not through open(), because that helper lets the event loop
    // run before it returns and this test has to close the window at once.
    manager->openViewer(cardRecord(), OsDeviceBoundEventPayload(),
                        bound(kConn, kEmulator, kKvmProductEmulator, kHub, kEmulatorSerial));
    auto* viewer = dynamic_cast<KVMViewer*>(manager->findViewer(kConn, kCard));
    ASSERT_NE(viewer, nullptr);
    viewer->Close(true);
    settle();
    EXPECT_EQ(openViewers(), 0);
    // Pumps for twice the set-up delay, so a set-up still pending for the closed window would have
    // run by the time the requests are counted.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    pumpUntil([&] { return std::chrono::steady_clock::now() > until; });
    EXPECT_EQ(sink->count(EVT_KVM_DONGLE_REQUEST_192), 0u);
}

TEST_F(KvmViewerTest, JiggleToggledOffAndOnAtOnceRunsOneThreadAndStoresTheChoice)
{
    const wxString key = "/KVM/Emulator_Jiggle.SERVER." + wxString(kEmulatorSerial);
    // A stored "1" makes the viewer start the keep-awake thread by itself once the emulator is set
    // up.
    env.settingsApp.set(key, "1");
    KVMViewer* viewer = open();
    ASSERT_NE(viewer, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return viewer->getInput().isJiggleRunning(); }));
    for (int i = 1; i <= 9; ++i) {
        postEvent(EVT_KVM_TOGGLE_JIGGLE, QualifiedAddressPayload(kEmulator, kConn));
        // Events run just after every third toggle, so three of them are handled in one go. A
        // thread that is still ending then meets the next start, which is the case this test is
        // about.
        if (i % 3 == 0)
            settle();
    }
    settle();
    // Nine toggles: off at the end; the thread has ended and the setting says so.
    EXPECT_FALSE(viewer->getInput().isJiggleEnabled());
    EXPECT_FALSE(viewer->getInput().isJiggleRunning());
    EXPECT_EQ(env.settingsApp.get(key), "0");
    menu(viewer, ID_KVM_JIGGLE);
    ASSERT_TRUE(pumpUntil([&] { return viewer->getInput().isJiggleRunning(); }));
    std::unique_ptr<wxMenu> m(viewer->buildOptionsMenu());
    EXPECT_TRUE(m->IsChecked(ID_KVM_JIGGLE));
    EXPECT_EQ(env.settingsApp.get(key), "1");
    // Another emulator taken over brings its own choice (off): the jiggle ends, the first
    // emulator's choice stays.
    OsDeviceBoundEventPayload second = bound(kConn, 16, kKvmProductEmulator, kHub, "EMU0000000000002");
    viewer->adoptEmulator(second);
    // Taking over an emulator finishes later through the event loop, so the new serial is waited
    // for before the thread is checked.
    ASSERT_TRUE(pumpUntil([&] { return viewer->emulatorSerial() == "EMU0000000000002"; }));
    EXPECT_FALSE(viewer->getInput().isJiggleRunning());
    EXPECT_EQ(env.settingsApp.get(key), "1");
    // Closing ends the thread but keeps the choice for the next session.
    viewer->adoptEmulator(bound(kConn, kEmulator, kKvmProductEmulator, kHub, kEmulatorSerial));
    ASSERT_TRUE(pumpUntil([&] { return viewer->getInput().isJiggleRunning(); }));
    viewer->Close(true);
    settle();
    EXPECT_EQ(env.settingsApp.get(key), "1");
}

// ---- device and connection changes ----------------------------------------------------------

TEST_F(KvmViewerTest, DeviceChangesRenameTheTargetAndItsCompanionsOrCloseTheViewer)
{
    struct Case {
        const char* what;
        uint32_t address;
        uint8_t state;
        bool closes;
    };
    // States 0x00 and 0x01 close the viewer when they concern its card or its emulator, and 0x03
    // keeps it open. A device the viewer does not use may take any state without effect.
    const Case closing[] = {
        {"card free", kCard, 0x01, true},   {"card gone", kCard, 0x00, true},
        {"emulator free", kEmulator, 0x01, true}, {"emulator gone", kEmulator, 0x00, true},
        {"card in use", kCard, 0x03, false}, {"emulator in use", kEmulator, 0x03, false},
        {"other device free", 77, 0x01, false},
    };
    for (const Case& c : closing) {
        KVMViewer* viewer = open();
        ASSERT_NE(viewer, nullptr) << c.what;
        // Opening has sent requests of its own; after this the sink holds just what the device
        // change caused.
        sink->clear();
        postEvent(EVT_DEVICE_CHANGED, deviceReport(c.address, c.state, "", "QX Capture"));
        settle();
        EXPECT_EQ(manager->findViewer(kConn, kCard) == nullptr, c.closes) << c.what;
        EXPECT_EQ(openViewers(), c.closes ? 0 : 1) << c.what;
        if (c.closes) {
            // The manager released emulator and card.
            EXPECT_EQ(sink->count(EVT_STOP_USING_DEVICE), 2u) << c.what;
        } else {
            // A viewer that survived its case is closed here, so that the next round opens a new
            // one instead of finding the old.
            viewer->Close(true);
            settle();
        }
    }

    // Renaming: the emulator and the ATX dongle get the target's new name.
    KVMViewer* viewer = openWithAtx();
    ASSERT_NE(viewer, nullptr);
    sink->clear();
    // The new name arrives as a device report of the card, and the viewer passes it on to its
    // companions, the emulator first and the ATX dongle second.
    postEvent(EVT_DEVICE_CHANGED, deviceReport(kCard, 0x03, "Lab PC"));
    settle();
    EXPECT_EQ(viewer->getTargetName(), "Lab PC");
    EXPECT_TRUE(viewer->GetTitle().StartsWith("Lab PC"));
    ASSERT_EQ(sink->count(EVT_SET_DEVICE_NICKNAME), 2u);
    EXPECT_EQ(sink->payload<SetDeviceNicknamePayload>(EVT_SET_DEVICE_NICKNAME, 0).address, kEmulator);
    EXPECT_EQ(sink->payload<SetDeviceNicknamePayload>(EVT_SET_DEVICE_NICKNAME, 1).address, kAtx);
    EXPECT_EQ(sink->payload<SetDeviceNicknamePayload>(EVT_SET_DEVICE_NICKNAME, 1).nickname, "Lab PC");
    // The same name again renames nothing.
    postEvent(EVT_DEVICE_CHANGED, deviceReport(kCard, 0x03, "Lab PC"));
    settle();
    EXPECT_EQ(sink->count(EVT_SET_DEVICE_NICKNAME), 2u);
    // The ATX dongle renamed to another target is let go; the viewer stays.
    postEvent(EVT_DEVICE_CHANGED, deviceReport(kAtx, 0x03, "Other PC"));
    settle();
    EXPECT_EQ(viewer->atxDevice().address, 0u);
    EXPECT_EQ(openViewers(), 1);

    // The card's server closes: the viewer closes.
    ConnectionEvent closed;
    closed.connectionId = kConn;
    closed.state = kConnectionClosed;
    postEvent(EVT_CONNECTION_CHANGED, closed);
    settle();
    EXPECT_EQ(openViewers(), 0);
    EXPECT_EQ(manager->viewerCount(), 0u);
}

TEST_F(KvmViewerTest, AtxDongleAdoptedOnlyWhenItIsTheTargetsOwn)
{
    struct Dongle {
        uint32_t address;
        uint32_t hub;
        const char* nickname;
    };
    // Each case lists the dongles known to the manager, the one that is then announced to the
    // viewer, and the address the viewer must hold afterwards, where 0 means that it took none.
    struct Case {
        const char* what;
        const char* target;
        std::vector<Dongle> dongles;
        uint32_t announced;
        uint32_t adopted;
    };
    // A name shared with the target decides first: address 14 named "Rack" is taken although a
    // nameless dongle sits on the same hub. Without names the shared hub decides, but just when a
    // single nameless dongle is there; two leave the question open and neither is taken.
    const Case cases[] = {
        {"single nameless on the hub", "", {{kAtx, kHub, ""}}, kAtx, kAtx},
        {"two nameless on the hub", "", {{kAtx, kHub, ""}, {14, kHub, ""}}, kAtx, 0},
        {"named like the target", "Rack", {{kAtx, kHub, ""}, {14, kHub, "Rack"}}, 14, 14},
        {"named otherwise", "Rack", {{14, kHub, "Desk"}}, 14, 0},
        {"nameless on another hub", "", {{kAtx, kHub, ""}, {14, 20, ""}}, 14, 0},
        {"nameless, target unnamed, dongle named", "", {{14, kHub, "Desk"}}, 14, 0},
    };
    for (const Case& c : cases) {
        env.nicknames.clear();
        if (*c.target)
            env.nicknames[kvmDeviceKey(kConn, kCard)] = c.target;
        // The old manager must be gone before the next is made, so the dongles of the case before
        // are forgotten and do not count as candidates.
        manager.reset();
        makeManager();
        // All dongles are bound before the announcement, since the choice depends on how many
        // candidates there are and not just on the announced one.
        for (const Dongle& d : c.dongles)
            bindAtx(d.address, d.hub, d.nickname);
        KVMViewer* viewer = open();
        ASSERT_NE(viewer, nullptr) << c.what;
        const Dongle* announced = nullptr;
        for (const Dongle& d : c.dongles)
            if (d.address == c.announced)
                announced = &d;
        // Guards the table itself: an announced address that is missing from the case's dongles
        // would otherwise be used through a null pointer.
        ASSERT_NE(announced, nullptr);
        postEvent(EVT_KVM_ATX_DONGLE_BOUND, bound(kConn, announced->address, kKvmProductAtx, announced->hub));
        settle();
        EXPECT_EQ(viewer->atxDevice().address, c.adopted) << c.what;
        if (c.adopted) {
            // A second announcement while one is adopted changes nothing.
            postEvent(EVT_KVM_ATX_DONGLE_BOUND, bound(kConn, 15, kKvmProductAtx, kHub));
            settle();
            EXPECT_EQ(viewer->atxDevice().address, c.adopted) << c.what;
        }
        viewer->Close(true);
        settle();
    }
}

// Answers every modal dialog at once, noting which ones were asked.
class AnswerModals : public wxModalDialogHook {
public:
    // The hook acts from construction to destruction, so the scope of the object decides which
    // dialogs it answers.
    explicit AnswerModals(int answer) : answer(answer) { Register(); }
    ~AnswerModals() override { Unregister(); }
    // Copies what the tests need out of the dialog; the file fields stay empty for dialogs that
    // are not file dialogs.
    struct Asked {
        wxWindow* parent;
        bool fileDialog;
        wxString fileName, wildcard;
    };
    // wxWidgets calls this before a modal dialog is shown. Any result but wxID_NONE becomes the
    // result of ShowModal(), and the dialog never appears.
    int Enter(wxDialog* dialog) override
    {
        auto* files = dynamic_cast<wxFileDialog*>(dialog);
        asked.push_back({dialog->GetParent(), files != nullptr, files ? files->GetFilename() : wxString(),
                         files ? files->GetWildcard() : wxString()});
        return answer;
    }
    void Exit(wxDialog*) override {}
    std::vector<Asked> asked;  // the dialogs are gone by the time the test looks
    int answer;
};

TEST_F(KvmViewerTest, DialogsOpenForTheirOwnCardAndTheStatisticsToggle)
{
    env.nicknames[kvmDeviceKey(kConn, kCard)] = "Rack 4";
    KVMViewer* viewer = open();
    ASSERT_NE(viewer, nullptr);
    // Watches the two requests that the viewer sends on after a dialog or an activation; the
    // fixture's sink does not listen for them.
    EventSink card({EVT_KVM_TAKE_SCREENSHOT, EVT_SET_RAISE_WINDOW}, true);
    // Address 99 is another card, so this viewer must not open its statistics.
    postEvent(EVT_KVM_SHOW_STATISTICS, QualifiedAddressPayload(99, kConn));
    settle();
    EXPECT_EQ(viewer->getStatisticsDialog(), nullptr);
    postEvent(EVT_KVM_SHOW_STATISTICS, QualifiedAddressPayload(kCard, kConn));
    settle();
    KVMSessionStatisticsViewer* statistics = viewer->getStatisticsDialog();
    ASSERT_NE(statistics, nullptr);
    EXPECT_TRUE(statistics->IsShown());
    EXPECT_EQ(statistics->GetTitle(), "Rack 4 KVM Session Statistics");
    // The same event a second time closes the window again.
    postEvent(EVT_KVM_SHOW_STATISTICS, QualifiedAddressPayload(kCard, kConn));
    settle();
    EXPECT_EQ(viewer->getStatisticsDialog(), nullptr);
    // Closed by its own window: the viewer forgets it; a later 222 opens a new one.
    postEvent(EVT_KVM_SHOW_STATISTICS, QualifiedAddressPayload(kCard, kConn));
    settle();
    ASSERT_NE(viewer->getStatisticsDialog(), nullptr);
    // Closing by its own button goes past the toggle, so the viewer has to notice it; otherwise it
    // would keep a pointer to a destroyed window.
    viewer->getStatisticsDialog()->Close();
    settle();
    EXPECT_EQ(viewer->getStatisticsDialog(), nullptr);
    postEvent(EVT_KVM_SHOW_STATISTICS, QualifiedAddressPayload(kCard, kConn));
    settle();
    EXPECT_NE(viewer->getStatisticsDialog(), nullptr);

    {
        // The format dialog is modal, on the viewer; a cancelled file dialog asks for nothing.
        AnswerModals answers(wxID_CANCEL);
        postEvent(EVT_KVM_SHOW_RESOLUTION_DIALOG, QualifiedAddressPayload(kCard, kConn));
        settle();
        ASSERT_EQ(answers.asked.size(), 1u);
        EXPECT_EQ(answers.asked[0].parent, viewer);
        postEvent(EVT_KVM_SAVE_SCREENSHOT, QualifiedAddressPayload(kCard, kConn));
        settle();
        ASSERT_EQ(answers.asked.size(), 2u);
        EXPECT_TRUE(answers.asked[1].fileDialog);
        EXPECT_EQ(answers.asked[1].parent, viewer);
        EXPECT_TRUE(answers.asked[1].fileName.Matches("??_??_??_??_??_??.png")) << answers.asked[1].fileName;
        EXPECT_EQ(answers.asked[1].wildcard, "PNG files (*.png)|*.png");
        // A cancelled file dialog has no path, so no screenshot request may follow.
        EXPECT_EQ(card.count(EVT_KVM_TAKE_SCREENSHOT), 0u);
    }

    // Activation changes tell the application which window to raise.
    wxActivateEvent on(wxEVT_ACTIVATE, true);
    viewer->ProcessWindowEvent(on);
    settle();
    ASSERT_EQ(card.count(EVT_SET_RAISE_WINDOW), 1u);
    // The window to raise travels as the event's object and not in a payload.
    EXPECT_EQ(card.nth(EVT_SET_RAISE_WINDOW).GetEventObject(), viewer);
    // The open statistics dialog goes with the viewer.
    viewer->Close(true);
    settle();
    // Goes through all the top-level windows, because the viewer that could have been asked for
    // its dialog is gone.
    for (wxWindow* w : wxTopLevelWindows)
        EXPECT_EQ(dynamic_cast<KVMSessionStatisticsViewer*>(w), nullptr);
}

// Shows every modal dialog for real, running `during` as it opens.
class DuringModals : public wxModalDialogHook {
public:
    // Registers itself for its own lifetime, like the answering hook above, but lets the dialogs
    // open.
    explicit DuringModals(std::function<void()> during) : during(std::move(during)) { Register(); }
    ~DuringModals() override { Unregister(); }
    int Enter(wxDialog*) override
    {
        // A native dialog may pass here twice for one showing.
        if (shown++ == 0)
            during();
        // wxID_NONE tells wxWidgets to show the dialog in the normal way, so its real event loop
        // runs.
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}
    std::function<void()> during;
    int shown = 0;
};

TEST_F(KvmViewerTest, CardGoneWhileADialogIsOpenEndsTheDialogThenTheViewer)
{
    // Both dialogs are tried, the application's own format dialog and the file dialog, as each has
    // to be ended from outside while it runs its loop.
    for (int id : {EVT_KVM_SHOW_RESOLUTION_DIALOG, EVT_KVM_SAVE_SCREENSHOT}) {
        KVMViewer* viewer = open();
        ASSERT_NE(viewer, nullptr);
        // The card goes while the dialog runs its own loop; a watchdog ends a dialog the
        // viewer failed to end.
        wxTimer watchdog;
        // Without this a dialog that is not ended would block settle() for good. It reports the
        // failure first and then ends every modal dialog it finds, so the test can finish.
        watchdog.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            ADD_FAILURE() << "the dialog stayed open";
            for (wxWindow* w : wxTopLevelWindows)
                if (auto* d = dynamic_cast<wxDialog*>(w); d && d->IsModal())
                    d->EndModal(wxID_CANCEL);
        });
        watchdog.StartOnce(10000);
        // The event is posted and not handled on the spot: the hook runs before the dialog's loop
        // starts, so the card's departure is dealt with inside that loop. State 0 means that the
        // card is gone.
        DuringModals modals([] { postEvent(EVT_DEVICE_CHANGED, deviceReport(kCard, 0)); });
        postEvent(id, QualifiedAddressPayload(kCard, kConn));
        settle();
        watchdog.Stop();
        // At least once and not exactly once, since one showing may pass the hook twice. Zero
        // would mean that no dialog opened and nothing was tested.
        EXPECT_GE(modals.shown, 1) << id;
        // The dialog has ended by now; this second round gives the viewer behind it the time to be
        // destroyed.
        settle();
        EXPECT_EQ(openViewers(), 0) << id;
        EXPECT_EQ(manager->viewerCount(), 0u) << id;
    }
}

// ---- window ---------------------------------------------------------------------------------

TEST_F(KvmViewerTest, AspectLockShapesThePanelLikeTheVideoAndIsStored)
{
    // The key carries the connection's name and the card's serial, so the lock is remembered for
    // each card and not for the program as a whole.
    const wxString key = "/KVM/LockAspectRatio.SERVER." + wxString(kCardSerial);
    KVMViewer* viewer = open();
    ASSERT_NE(viewer, nullptr);
    waitShown(viewer);
    // The panel lists the device's format; make sure the active one is known as 1280x720.
    const uint64_t active = viewer->getPanel()->getActiveFormatKey();
    auto& formats = viewer->getFormats();
    // The lock takes its ratio from the entry of the active format. If the list has no such entry,
    // one of 1280x720 is added under the same rate and index, so the expected ratio is known.
    if (!findVideoFormat(formats, active)) {
        VideoFormatEntry e;
        e.width = 1280;
        e.height = 720;
        e.fps = videoFormatKeyFps(active);
        e.formatIndex = videoFormatKeyIndex(active);
        formats.insert(formats.begin(), e);
    }
    // A square area has the wrong shape for the video, so the lock must visibly change the panel:
    // at a width of 900 a 16:9 panel is about 506 high.
    viewer->SetClientSize(900, 900);
    settle();
    menu(viewer, ID_KVM_LOCK_ASPECT);
    settle();
    EXPECT_TRUE(viewer->isAspectLocked());
    EXPECT_EQ(env.settingsApp.get(key), "1");
    wxSize panel = viewer->getPanel()->GetSize();
    ASSERT_GT(panel.y, 0);
    // The tolerance absorbs the rounding to whole pixels: 900 / 506 is 1.7787 against 1.7778.
    EXPECT_NEAR(double(panel.x) / panel.y, 1280.0 / 720.0, 0.02) << panel.x << "x" << panel.y;
    std::unique_ptr<wxMenu> m(viewer->buildOptionsMenu());
    EXPECT_TRUE(m->IsChecked(ID_KVM_LOCK_ASPECT));

    menu(viewer, ID_KVM_LOCK_ASPECT);
    settle();
    EXPECT_FALSE(viewer->isAspectLocked());
    EXPECT_EQ(env.settingsApp.get(key), "0");
    // Unlocked, the panel fills the whole client area again and not just the part it had.
    EXPECT_EQ(viewer->getPanel()->GetSize(), viewer->GetClientSize());
}

// Opens a viewer for each set of stored values and checks size and position, then checks when the
// values are written back. A position is used if both parts are above zero and it lies on a
// display; otherwise the window is centred.
TEST_F(KvmViewerTest, GeometryDefaultsCentredAndStoredPerCard)
{
    // These keys use the card's serial alone, without the name of the connection that the other
    // settings of the viewer carry.
    const wxString suffix = "." + wxString(kCardSerial);
    const wxRect screen = wxDisplay(0u).GetGeometry();
    struct Case {
        const char* what;
        const char* x;
        const char* y;
        bool centred;
    };
    const Case cases[] = {
        {"no settings", nullptr, nullptr, true},
        {"stored on screen", "120", "90", false},
        {"zero", "0", "90", true},
        {"negative", "120", "-5", true},
        {"off every display", "50000", "50000", true},
    };
    for (const Case& c : cases) {
        // An empty value reads as absent.
        env.settingsApp.set("/KVM/FrameX" + suffix, c.x ? c.x : "");
        env.settingsApp.set("/KVM/FrameY" + suffix, c.y ? c.y : "");
        // The size is stored whenever a position is, so the cases with an unusable position also
        // show that the stored size is kept: 640x480 centred, and not the default 800x600.
        env.settingsApp.set("/KVM/FrameWidth" + suffix, c.x ? "640" : "");
        env.settingsApp.set("/KVM/FrameHeight" + suffix, c.x ? "480" : "");
        KVMViewer* viewer = open();
        ASSERT_NE(viewer, nullptr) << c.what;
        const wxSize size = viewer->GetSize();
        EXPECT_EQ(size, c.x ? wxSize(640, 480) : wxSize(800, 600)) << c.what;
        const wxPoint at = viewer->GetPosition();
        if (c.centred) {
            // Half of the space left over on each side, with two pixels of tolerance for rounding.
            EXPECT_NEAR(at.x, screen.x + (screen.width - size.x) / 2, 2) << c.what;
            EXPECT_NEAR(at.y, screen.y + (screen.height - size.y) / 2, 2) << c.what;
        } else {
            EXPECT_EQ(at, wxPoint(120, 90)) << c.what;
        }
        // Closing writes the position back to the same settings, so each round has to set all four
        // values again.
        viewer->Close(true);
        settle();
    }

    // A resize stores the size at once; closing stores the position.
    KVMViewer* viewer = open();
    ASSERT_NE(viewer, nullptr);
    viewer->SetSize(700, 500);
    settle();
    // Checked while the viewer is still open, because the size must not wait for the closing as
    // the position does.
    EXPECT_EQ(env.settingsApp.get("/KVM/FrameWidth" + suffix), "700");
    EXPECT_EQ(env.settingsApp.get("/KVM/FrameHeight" + suffix), "500");
    viewer->Move(150, 130);
    settle();
    // The window manager may put the window somewhere other than asked, so the position it really
    // has is what must be stored.
    const wxPoint at = viewer->GetPosition();
    viewer->Close(true);
    settle();
    EXPECT_EQ(env.settingsApp.get("/KVM/FrameX" + suffix), wxString::Format("%d", at.x));
    EXPECT_EQ(env.settingsApp.get("/KVM/FrameY" + suffix), wxString::Format("%d", at.y));
}

// ---- sound ----------------------------------------------------------------------------------

TEST_F(KvmViewerTest, AudioModesFromTheMenuAndTheWindowsActivation)
{
    const wxString key = "/KVM/AudioMode.SERVER." + wxString(kCardSerial);
    KVMViewer* viewer = open(soundRecord());
    ASSERT_NE(viewer, nullptr);
    // Sound commands are carried out away from the caller; drain() waits until they are done, so
    // the checks after it see their result.
    viewer->getAudio().drain();
    EXPECT_TRUE(soundCalls().empty());  // mode Off: nothing starts

    menu(viewer, ID_KVM_AUDIO_ALWAYS);
    viewer->getAudio().drain();
    EXPECT_EQ(env.settingsApp.get(key), "2");
    // The list is compared as a whole: exactly one start, with the card's serial, and no stop
    // before it.
    EXPECT_EQ(soundCalls(), (std::vector<std::string> {"start " + std::string(kCardSerial)}));
    // Always: deactivation leaves it playing.
    wxActivateEvent off(wxEVT_ACTIVATE, false);
    viewer->ProcessWindowEvent(off);
    viewer->getAudio().drain();
    EXPECT_TRUE(viewer->getAudio().playing());

    menu(viewer, ID_KVM_AUDIO_WHEN_ACTIVE);
    // The window may count as active at this point, so it is deactivated again to give the new
    // mode a known starting point.
    viewer->ProcessWindowEvent(off);
    viewer->getAudio().drain();
    EXPECT_EQ(env.settingsApp.get(key), "1");
    EXPECT_FALSE(viewer->getAudio().playing());
    wxActivateEvent on(wxEVT_ACTIVATE, true);
    // In the mode that follows the window, activation starts the sound again without another
    // command from the menu.
    viewer->ProcessWindowEvent(on);
    viewer->getAudio().drain();
    EXPECT_TRUE(viewer->getAudio().playing());

    menu(viewer, ID_KVM_AUDIO_OFF);
    viewer->getAudio().drain();
    EXPECT_EQ(env.settingsApp.get(key), "0");
    EXPECT_FALSE(viewer->getAudio().playing());
    std::unique_ptr<wxMenu> m(viewer->buildOptionsMenu());
    EXPECT_TRUE(m->IsChecked(ID_KVM_AUDIO_OFF));
    EXPECT_FALSE(m->IsChecked(ID_KVM_AUDIO_ALWAYS));
}

TEST_F(KvmViewerTest, SoundBoundAfterTheViewerOpenedStartsInTheStoredMode)
{
    env.settingsApp.set("/KVM/AudioMode.SERVER." + wxString(kCardSerial), "2");
    KVMViewer* viewer = open();
    ASSERT_NE(viewer, nullptr);
    // The viewer was opened without a sound record, so it keeps listening for one.
    EXPECT_TRUE(viewer->isSoundBoundWaiting());
    // Has the card's serial but another address. It must be ignored, which shows that the viewer
    // goes by the address.
    OsDeviceBoundEventPayload other = soundRecord();
    other.address = 40;
    postEvent(EVT_OS_SOUND_DEVICE_BOUND, other);
    settle();
    viewer->getAudio().drain();
    EXPECT_TRUE(soundCalls().empty());
    postEvent(EVT_OS_SOUND_DEVICE_BOUND, soundRecord());
    settle();
    viewer->getAudio().drain();
    // The stored mode "2" applies as soon as the right device is bound, with no menu command and
    // no activation.
    EXPECT_TRUE(viewer->getAudio().playing());
    // Closing stops it before the window goes.
    viewer->Close(true);
    settle();
    EXPECT_EQ(soundCalls().back(), "stop");
}

TEST_F(KvmViewerTest, CardsSoundPlaysOnARealSoundServerUntilSwitchedOff)
{
    PulseServer pulse;
    if (!pulse.start())
        GTEST_SKIP() << "no PulseAudio daemon: " << pulse.error();
    ::setenv("PULSE_SERVER", pulse.server().c_str(), 1);
    // The server may already have other inputs, so the checks count the difference from this
    // number.
    const int baseInputs = pulse.countShort("sink-inputs");
    env.settingsApp.set("/KVM/AudioMode.SERVER." + wxString(kCardSerial), "2");
    // The real sound bridge; the card's sound function carries the server's card serial.
    KVMViewer::Options real = options();
    // Without a factory for the bridge the viewer makes the real one. The manager has to be made
    // here for that, before open() would make one with the recording bridge.
    real.soundBridge = nullptr;
    manager = std::make_unique<KVMIP>(env, KVMViewer::factory(env.settingsApp, real));
    OsDeviceBoundEventPayload sound = soundRecord();
    // The real bridge looks for its source by serial, so the record has to carry the one the
    // test's server offers.
    sound.deviceSerial = PulseServer::kSerial;
    KVMViewer* viewer = open(sound);
    ASSERT_NE(viewer, nullptr);
    viewer->getAudio().drain();
    EXPECT_TRUE(viewer->getAudio().playing());
    EXPECT_EQ(pulse.countShort("sink-inputs") - baseInputs, 1);
    menu(viewer, ID_KVM_AUDIO_OFF);
    viewer->getAudio().drain();
    EXPECT_FALSE(viewer->getAudio().playing());
    EXPECT_EQ(pulse.countShort("sink-inputs") - baseInputs, 0);
    menu(viewer, ID_KVM_AUDIO_ALWAYS);
    viewer->getAudio().drain();
    EXPECT_TRUE(viewer->getAudio().playing());
    // Closing the window stops the sound before it goes.
    viewer->Close(true);
    settle();
    // The server drops the input a little after the client has gone, so the count is waited for
    // and not read once.
    EXPECT_TRUE(pumpUntil([&] { return pulse.countShort("sink-inputs") == baseInputs; }));
    ::unsetenv("PULSE_SERVER");
}

// ---- the manager's side ----------------------------------------------------------------------

TEST_F(KvmViewerTest, BoundCaptureCardOpensAWindowTheDesktopFindsByItsTitle)
{
    // The test needs an outside tool to look at the desktop; without it the test is skipped and
    // does not fail.
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xdotool is not installed";
    env.nicknames[kvmDeviceKey(kConn, kCard)] = "Rack 7";
    makeManager();
    // The kernel's video node of the attached card is bound; no emulator is known anywhere.
    postEvent(EVT_OS_VIDEO_DEVICE_BOUND, cardRecord());
    ASSERT_TRUE(pumpUntil([&] { return openViewers() == 1; }));
    auto* viewer = dynamic_cast<KVMViewer*>(manager->findViewer(kConn, kCard));
    ASSERT_NE(viewer, nullptr);
    EXPECT_EQ(viewer->emulatorDevice().address, 0u);
    settle();
    bool found = false;
    pumpUntil([&] {
        // The pattern is anchored at both ends, so the title must be the nickname and nothing
        // more. The search is repeated because a new window takes a moment to become visible.
        found = std::system("xdotool search --onlyvisible --name '^Rack 7$' >/dev/null 2>&1") == 0;
        return found;
    });
    EXPECT_TRUE(found);
    // Without an emulator the menu offers no keyboard or mouse items.
    std::unique_ptr<wxMenu> m(viewer->buildOptionsMenu());
    // A missing item is found as null, so this shows that the items are left out and not merely
    // disabled.
    EXPECT_EQ(m->FindItem(ID_KVM_CTRL_ALT_DEL), nullptr);
    EXPECT_EQ(m->FindItem(ID_KVM_MOUSE_MODE), nullptr);
}

// First the real window manager component is started and stopped, then the two ends of a session
// are tried with the fixture's manager: the window closing first, and the manager ending first.
TEST_F(KvmViewerTest, WindowManagerOpensViewersThatEndCleanly)
{
    GuiTestApp& application = *GuiTestApp::instance;
    std::unique_ptr<KvmManagerComponent> component =
        makeGuiKvmManager(application, KVMViewer::factory(application, options()));
    component->start();
    settle();
    KVMIP* kvmip = static_cast<GuiKvmManager*>(component.get())->getKVMIP();
    ASSERT_NE(kvmip, nullptr);
    // No local port: the card is not attached here, no viewer.
    kvmip->openViewer(cardRecord(), OsDeviceBoundEventPayload(), OsDeviceBoundEventPayload());
    EXPECT_EQ(kvmip->viewerCount(), 0u);
    component->stop();
    settle();

    // Through the test manager: the window closes, the manager forgets it and releases
    // emulator and card; an empty emulator handed over meanwhile does not replace its own.
    KVMViewer* viewer = open();
    ASSERT_NE(viewer, nullptr);
    // An empty record must not push out the emulator in use; its address is checked right after.
    viewer->adoptEmulator(OsDeviceBoundEventPayload());
    EXPECT_EQ(viewer->emulatorDevice().address, kEmulator);
    // Here the dongle is bound after the viewer has opened, the other way round from
    // openWithAtx(), and it must be adopted all the same.
    bindAtx(kAtx, kHub);
    postEvent(EVT_KVM_ATX_DONGLE_BOUND, bound(kConn, kAtx, kKvmProductAtx, kHub));
    settle();
    ASSERT_EQ(viewer->atxDevice().address, kAtx);
    sink->clear();
    // An ordinary close, which a handler may refuse, and not the forced one used elsewhere; the
    // viewer must go with this one too.
    viewer->Close(false);
    settle();
    EXPECT_EQ(manager->viewerCount(), 0u);
    EXPECT_EQ(openViewers(), 0);
    ASSERT_EQ(sink->count(EVT_STOP_USING_DEVICE), 3u);
    // The devices are released in this order: emulator, ATX dongle and the card last.
    EXPECT_EQ(sink->payload<QualifiedAddressPayload>(EVT_STOP_USING_DEVICE, 0).address, kEmulator);
    EXPECT_EQ(sink->payload<QualifiedAddressPayload>(EVT_STOP_USING_DEVICE, 1).address, kAtx);
    EXPECT_EQ(sink->payload<QualifiedAddressPayload>(EVT_STOP_USING_DEVICE, 2).address, kCard);

    // The manager ends first: the open window goes with it.
    viewer = open(soundRecord());
    ASSERT_NE(viewer, nullptr);
    // No viewer is closed by hand this time. The manager's end has to take the open window with
    // it, with its sound device still bound.
    manager.reset();
    settle();
    EXPECT_EQ(openViewers(), 0);
}
}  // namespace
