// The panel's and the viewer's input logic on the event stream: keyboard reports,
// modifiers, repeat, the six-key limit, the release chord, releasing on exit and focus
// loss, mouse maths in both modes, gating by the dongle's state, Ctrl+Alt+Del, the mouse
// mode request and the keep-awake jiggle.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <tuple>
#include <thread>

#include "tests/kvminput/InputFixture.h"

using namespace std::chrono_literals;
using Kind = PanelInput::MouseKind;
using Keys = EmulatorInput::Keys;

namespace {

constexpr uint8_t kReady = 0x0F;  // initialised, accepts input, host active and awake

class InputTest : public InputFixture {};

TEST_F(InputTest, KeysBecomeReportsWithModifiersRepeatAndTheSixKeyLimit)
{
    make();
    setState(kReady);
    EXPECT_FALSE(panel->handleKeyDown(key('H', 'H')));  // pointer not over the panel: left alone
    panel->activateInput();
    EXPECT_TRUE(panel->handleKeyDown(key(0, WXK_SHIFT, false, false)));
    EXPECT_TRUE(panel->handleKeyDown(key('H', 'H', false, true)));
    panel->handleKeyDown(key('H', 'H', false, true));  // auto-repeat: the target repeats by itself
    panel->handleKeyDown(key('I', 'I', false, true));
    panel->handleKeyUp(key('H', 'H', false, true));
    panel->handleKeyUp(key('I', 'I', false, true));
    panel->handleKeyUp(key(0, WXK_SHIFT, false, true));
    panel->handleKeyDown(key(0, WXK_CLEAR));  // usage 0x9C orders first (as a signed byte)
    panel->handleKeyDown(key('A', 'A'));
    panel->handleKeyUp(key(0, WXK_CLEAR));
    panel->handleKeyUp(key('A', 'A'));
    EXPECT_EQ(keyReports(), (std::vector<KeyReport> {
                                {0x02, Keys {}},
                                {0x02, Keys {0x0B}},
                                {0x02, Keys {0x0B, 0x0C}},
                                {0x02, Keys {0x0C}},
                                {0x02, Keys {}},
                                {0x00, Keys {}},
                                {0x00, Keys {0x9C}},
                                {0x00, Keys {0x9C, 0x04}},
                                {0x00, Keys {0x04}},
                                {0x00, Keys {}},
                            }));

    // Six keys go out without a word; a seventh is logged and left out.
    sink.clear();
    LogCapture log;
    for (char c = 'A'; c <= 'F'; ++c)
        panel->handleKeyDown(key(c, c));
    wxLog::FlushActive();
    EXPECT_FALSE(log.contains("Too many keys"));
    panel->handleKeyDown(key('G', 'G'));
    wxLog::FlushActive();
    EXPECT_EQ(log.count("Too many keys to send at once, max 6 simultaneous keys"), 1);
    const auto reports = keyReports();
    ASSERT_EQ(reports.size(), 6u);  // the seventh changed nothing on the target
    EXPECT_EQ(reports.back(), (KeyReport {0, Keys {0x04, 0x05, 0x06, 0x07, 0x08, 0x09}}));

    // A key without a usage is logged; the modifier change it carries still goes out.
    sink.clear();
    panel->handleKeyDown(key(0, WXK_NUMPAD_F1, true));
    wxLog::FlushActive();
    EXPECT_TRUE(log.contains("unhandled keycode = 371"));
    EXPECT_EQ(keyReports().size(), 1u);
    EXPECT_EQ(keyReports()[0].first, 0x01);
}

TEST_F(InputTest, NothingIsSentUntilTheDongleAcceptsInputAndASleepingTargetGetsReleaseAll)
{
    make();
    panel->activateInput();
    panel->handleMouse(mouse(Kind::Motion, 10, 10));
    panel->handleKeyDown(key('A', 'A'));
    setState(0x03);  // initialised, not yet accepting input
    panel->handleMouse(mouse(Kind::Motion, 11, 10));
    panel->handleKeyUp(key('A', 'A'));
    pumpPending();
    EXPECT_EQ(sink.count(EVT_KVM_EMULATOR_ABSOLUTE_MOUSE_REPORT) + sink.count(EVT_KVM_EMULATOR_KEYBOARD_REPORT) +
                  sink.count(EVT_KVM_EMULATOR_REQUEST_199),
              0u);

    // Host asleep: one release-all per 40 ms window, however many events arrive.
    setState(0x17);
    const auto burst = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i)
        panel->handleMouse(mouse(Kind::Motion, 20 + i, 10));
    panel->handleKeyDown(key('B', 'B'));
    const bool quick = std::chrono::steady_clock::now() - burst < 35ms;
    pumpPending();
    if (quick) {
        EXPECT_EQ(sink.count(EVT_KVM_EMULATOR_REQUEST_199), 1u);
    }
    std::this_thread::sleep_for(50ms);
    panel->handleMouse(mouse(Kind::Motion, 50, 10));
    pumpPending();
    EXPECT_GE(sink.count(EVT_KVM_EMULATOR_REQUEST_199), 2u);
    EXPECT_EQ(sink.count(EVT_KVM_EMULATOR_ABSOLUTE_MOUSE_REPORT), 0u);

    // Awake again: the key still held is reported.
    setState(kReady);
    panel->handleKeyDown(key('B', 'B'));
    EXPECT_EQ(keyReports(), (std::vector<KeyReport> {{0, Keys {0x05}}}));
}

TEST_F(InputTest, AbsoluteMouseScalesLetterboxesClampsAndDropsRepeats)
{
    make();
    setState(kReady);
    panel->activateInput();
    const struct {
        double scale;
        mousemath::VideoArea area;
        int x, y;
        int16_t ax, ay;
    } cases[] = {
        {1.0, {}, 500, 250, 16383, 16383},
        {1.0, {}, 999, 499, 32734, 32701},
        {1.0, {}, 1500, -10, 32767, 0},       // dragged past the panel's edge
        {2.0, {}, 250, 125, 16383, 16383},    // logical pixels at content scale 2
        {1.0, {56, 0, 888, 500}, 500, 250, 16383, 16383},  // video letterboxed in the panel
        {1.0, {56, 0, 888, 500}, 10, 250, 0, 16383},       // over the black bar
    };
    for (const auto& c : cases) {
        sink.clear();
        panel->setGeometry(c.scale, 1000, 500, c.area);
        panel->handleMouse(mouse(Kind::Motion, c.x, c.y));
        panel->handleMouse(mouse(Kind::Motion, c.x, c.y));  // no change: nothing more
        const auto reports = mouseReports(EVT_KVM_EMULATOR_ABSOLUTE_MOUSE_REPORT);
        ASSERT_EQ(reports.size(), 1u) << c.x << "," << c.y;
        EXPECT_EQ(reports[0].x, c.ax) << c.x << "," << c.y;
        EXPECT_EQ(reports[0].y, c.ay) << c.x << "," << c.y;
    }

    // Buttons, double click and wheel notches (each notch followed by a zero, so two equal
    // notches both arrive); a horizontal wheel pans.
    panel->setGeometry(1.0, 1000, 500);
    sink.clear();
    panel->handleMouse(mouse(Kind::LeftDown, 100, 100));
    panel->handleMouse(mouse(Kind::LeftUp, 100, 100));
    panel->handleMouse(mouse(Kind::LeftDoubleClick, 100, 100));
    panel->handleMouse(mouse(Kind::LeftUp, 100, 100));
    panel->handleMouse(mouse(Kind::RightDown, 100, 100));
    panel->handleMouse(mouse(Kind::RightUp, 100, 100));
    panel->handleMouse(mouse(Kind::Wheel, 100, 100, 120));
    panel->handleMouse(mouse(Kind::Wheel, 100, 100, 120));
    panel->handleMouse(mouse(Kind::Wheel, 100, 100, -120, true));
    std::vector<std::tuple<int, int, int, int>> got;  // buttons, double click, wheel, pan
    for (const auto& r : mouseReports(EVT_KVM_EMULATOR_ABSOLUTE_MOUSE_REPORT))
        got.emplace_back(r.buttons, r.doubleClick, r.wheel, r.pan);
    EXPECT_EQ(got, (std::vector<std::tuple<int, int, int, int>> {
                       {1, 0, 0, 0}, {0, 0, 0, 0}, {1, 1, 0, 0}, {0, 0, 0, 0}, {2, 0, 0, 0}, {0, 0, 0, 0},
                       {0, 0, 24, 0}, {0, 0, 0, 0}, {0, 0, 24, 0}, {0, 0, 0, 0}, {0, 0, 0, -24}, {0, 0, 0, 0},
                   }));
}

TEST_F(InputTest, RelativeMouseTakesAReferenceScalesClampsAndNeedsAnArea)
{
    make();
    setState(kReady);
    setMode(1);
    emulator->setDisplaySize(1920, 1080);
    panel->setGeometry(1.0, 960, 540);
    panel->activateInput();
    panel->handleMouse(mouse(Kind::Motion, 400, 300));  // reference only
    panel->handleMouse(mouse(Kind::Motion, 405, 300));
    panel->handleMouse(mouse(Kind::Motion, 105, 290));
    panel->setGeometry(1.0, 640, 360);  // factor 2
    panel->handleMouse(mouse(Kind::Motion, 110, 290));
    // A panel without size (minimised) gives no scale: nothing is sent, nothing breaks.
    panel->setGeometry(1.0, 0, 0);
    panel->handleMouse(mouse(Kind::Motion, 130, 290));
    panel->setGeometry(1.0, 640, 360);
    // Leaving and entering again starts from a new reference, not a jump.
    panel->releaseRelativeMouse();
    panel->activateInput();
    panel->handleMouse(mouse(Kind::Motion, 600, 10));
    panel->handleMouse(mouse(Kind::Motion, 601, 10));
    // A click right after entering, before any movement, is not taken for the reference.
    panel->releaseRelativeMouse();
    panel->activateInput();
    panel->handleMouse(mouse(Kind::LeftDown, 300, 300));
    panel->handleMouse(mouse(Kind::LeftUp, 300, 300));
    std::vector<std::tuple<int, int, int>> got;
    for (const auto& r : mouseReports(EVT_KVM_EMULATOR_RELATIVE_MOUSE_REPORT))
        got.emplace_back(r.x, r.y, r.buttons);
    EXPECT_EQ(got, (std::vector<std::tuple<int, int, int>> {
                       {5, 0, 0}, {-127, -10, 0}, {10, 0, 0}, {2, 0, 0}, {0, 0, 1}, {0, 0, 0}}));
    EXPECT_EQ(sink.count(EVT_KVM_EMULATOR_ABSOLUTE_MOUSE_REPORT), 0u);
}

TEST_F(InputTest, ReleaseChordHandsThePointerBackOnlyInRelativeMode)
{
    settings.set("/KVM/RelativeHotKeysWithWindows", "0");
    make();
    setState(kReady);
    panel->activateInput();
    // Absolute mode: Ctrl+Alt is an ordinary chord for the target.
    panel->handleKeyDown(key(0, WXK_CONTROL, false));
    panel->handleKeyDown(key(0, WXK_ALT, true, false, false));
    panel->handleKeyUp(key(0, WXK_ALT, true, false, true));
    panel->handleKeyUp(key(0, WXK_CONTROL, true));
    EXPECT_TRUE(panel->isInputActive());
    EXPECT_EQ(keyReports(), (std::vector<KeyReport> {{0x01, Keys {}}, {0x05, Keys {}}, {0x01, Keys {}}, {0, Keys {}}}));

    setMode(1);
    sink.clear();
    panel->handleKeyDown(key(0, WXK_CONTROL));
    panel->handleKeyDown(key(0, WXK_ALT, true));
    EXPECT_FALSE(panel->isInputActive());
    EXPECT_EQ(keyReports(), (std::vector<KeyReport> {{0x01, Keys {}}, {0, Keys {}}}));
    EXPECT_EQ(sink.count(EVT_KVM_RELATIVE_MOUSE_RELEASED), 1u);
    EXPECT_EQ(panel->getModifiers(), 0);
    // The key-ups that follow are no longer forwarded.
    EXPECT_FALSE(panel->handleKeyUp(key(0, WXK_ALT, true, false, true)));

    // With the Windows key required, Ctrl+Alt alone stays with the target.
    settings.set("/KVM/RelativeHotKeysWithWindows", "1");
    panel = std::make_unique<PanelInput>(settings, *emulator);
    panel->setGeometry(1.0, 1000, 500);
    panel->activateInput();
    sink.clear();
    panel->handleKeyDown(key(0, WXK_CONTROL));
    panel->handleKeyDown(key(0, WXK_ALT, true));
    EXPECT_TRUE(panel->isInputActive());
    panel->handleKeyDown(key(0, WXK_WINDOWS_LEFT, true, false, true));
    EXPECT_FALSE(panel->isInputActive());
    EXPECT_EQ(keyReports(), (std::vector<KeyReport> {{0x01, Keys {}}, {0x05, Keys {}}, {0, Keys {}}}));
}

TEST_F(InputTest, LeavingOrLosingFocusReleasesWhatIsHeldOnTheTarget)
{
    make();
    setState(kReady);
    panel->activateInput();
    panel->handleMouse(mouse(Kind::LeftDown, 500, 250));
    panel->handleKeyDown(key(127, WXK_DELETE));  // Backspace on the target
    panel->releaseRelativeMouse();
    EXPECT_EQ(keyReports(), (std::vector<KeyReport> {{0, Keys {0x2A}}, {0, Keys {}}}));
    auto moves = mouseReports(EVT_KVM_EMULATOR_ABSOLUTE_MOUSE_REPORT);
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_EQ(moves[1].buttons, 0);
    EXPECT_EQ(moves[1].x, 16383);
    EXPECT_EQ(sink.count(EVT_KVM_RELATIVE_MOUSE_CAPTURED), 1u);
    EXPECT_EQ(sink.count(EVT_KVM_RELATIVE_MOUSE_RELEASED), 1u);

    // Focus lost with the pointer still over the video: keys up, input stays on.
    sink.clear();
    panel->activateInput();
    panel->handleKeyDown(key(0, WXK_SHIFT, false, true));
    panel->handleKeyDown(key('X', 'X', false, true));
    panel->handleFocusLost();
    EXPECT_TRUE(panel->isInputActive());
    EXPECT_EQ(keyReports(), (std::vector<KeyReport> {{0x02, Keys {}}, {0x02, Keys {0x1B}}, {0, Keys {}}}));
    // Nothing held: nothing more to send.
    panel->handleFocusLost();
    panel->releaseRelativeMouse();
    EXPECT_EQ(keyReports().size(), 3u);
    EXPECT_EQ(mouseReports(EVT_KVM_EMULATOR_ABSOLUTE_MOUSE_REPORT).size(), 0u);
}

TEST_F(InputTest, CtrlAltDelIsTwoReportsAndTheRequestIsHeardOnlyWhileInputIsActive)
{
    make();
    // The menu's request ignores the state byte.
    postEvent(EVT_KVM_SEND_CTRL_ALT_DEL, QualifiedAddressPayload(kEmuAddr, kEmuConn));
    postEvent(EVT_KVM_SEND_CTRL_ALT_DEL, QualifiedAddressPayload(kEmuAddr + 1, kEmuConn));  // another emulator
    EXPECT_EQ(keyReports(), (std::vector<KeyReport> {{0x05, Keys {0x4C}}, {0, Keys {}}}));

    sink.clear();
    postEvent(EVT_KVM_CTRL_ALT_DEL_REQUEST);
    EXPECT_EQ(keyReports().size(), 0u);
    panel->activateInput();
    postEvent(EVT_KVM_CTRL_ALT_DEL_REQUEST);
    EXPECT_EQ(keyReports(), (std::vector<KeyReport> {{0x05, Keys {0x4C}}, {0, Keys {}}}));
    EXPECT_EQ(sink.count(EVT_KVM_SEND_CTRL_ALT_DEL), 1u);
    panel->releaseRelativeMouse();
    postEvent(EVT_KVM_CTRL_ALT_DEL_REQUEST);
    EXPECT_EQ(keyReports().size(), 2u);

    // The mouse-mode menu items become mode requests for this emulator.
    postEvent(EVT_KVM_SET_MOUSE_MODE_1, QualifiedAddressPayload(kEmuAddr, kEmuConn));
    postEvent(EVT_KVM_SET_MOUSE_MODE_0, QualifiedAddressPayload(kEmuAddr, kEmuConn));
    pumpPending();
    ASSERT_EQ(sink.count(EVT_KVM_EMULATOR_SET_MOUSE_MODE), 2u);
    EXPECT_EQ(sink.payload<KVMIPEmulatorRequestPayload>(EVT_KVM_EMULATOR_SET_MOUSE_MODE, 0).mouseMode, 1u);
    EXPECT_EQ(sink.payload<KVMIPEmulatorRequestPayload>(EVT_KVM_EMULATOR_SET_MOUSE_MODE, 1).mouseMode, 0u);
}

TEST_F(InputTest, JiggleAlternatesASingleStepSoEveryReportDiffersAndIsStored)
{
    make({20ms, 20ms});
    setState(kReady);
    setMode(1);
    postEvent(EVT_KVM_TOGGLE_JIGGLE, QualifiedAddressPayload(kEmuAddr, kEmuConn));
    pumpPending();
    EXPECT_TRUE(emulator->isJiggleEnabled());
    EXPECT_EQ(settings.get("/KVM/Emulator_Jiggle.server-1.EMU0000000000001"), "1");
    ASSERT_TRUE(pumpUntil([&] { return sink.count(EVT_KVM_EMULATOR_RELATIVE_MOUSE_REPORT) >= 4; }));
    auto rel = mouseReports(EVT_KVM_EMULATOR_RELATIVE_MOUSE_REPORT);
    for (size_t i = 0; i < rel.size(); ++i) {
        EXPECT_EQ(rel[i].x, i % 2 == 0 ? 1 : -1) << i;
        EXPECT_EQ(rel[i].y, 0);
        EXPECT_EQ(rel[i].buttons, 0);
    }

    // Absolute: one unit beside the last position, never the position just sent, also at
    // either edge.
    emulator->setJiggleEnabled(false);
    setMode(0);
    panel->activateInput();
    const struct {
        int x, edge, low, high;
    } edges[] = {{1000, 32767, 32765, 32767}, {0, 0, 0, 2}};
    for (const auto& e : edges) {
        emulator->setJiggleEnabled(false);
        panel->handleMouse(mouse(Kind::Motion, e.x, 250));
        pumpPending();
        sink.clear();
        emulator->setJiggleEnabled(true);
        ASSERT_TRUE(pumpUntil([&] { return sink.count(EVT_KVM_EMULATOR_ABSOLUTE_MOUSE_REPORT) >= 4; }));
        auto abs = mouseReports(EVT_KVM_EMULATOR_ABSOLUTE_MOUSE_REPORT);
        int previous = e.edge;
        for (const auto& r : abs) {
            EXPECT_NE(r.x, previous) << "edge " << e.edge;
            EXPECT_GE(r.x, e.low);
            EXPECT_LE(r.x, e.high);
            EXPECT_EQ(r.y, 16383);
            previous = r.x;
        }
    }

    // While the user is busy, the jiggle keeps still.
    emulator->setJiggleEnabled(false);
    EmulatorInput quiet(settings, emulatorRecord(), {10ms, 10s});
    setState(kReady);
    quiet.setJiggleEnabled(true);
    sink.clear();
    std::this_thread::sleep_for(100ms);
    pumpPending();
    // The fresh object has never reported: its first look moves, the later ones wait.
    EXPECT_LE(sink.count(EVT_KVM_EMULATOR_ABSOLUTE_MOUSE_REPORT), 1u);
    quiet.setJiggleEnabled(false);
}

TEST_F(InputTest, TogglingTheJiggleQuicklyNeverRunsTwoThreads)
{
    make({1ms, 0ms});
    setState(kReady);
    for (int i = 0; i < 200; ++i) {
        postEvent(EVT_KVM_TOGGLE_JIGGLE, QualifiedAddressPayload(kEmuAddr, kEmuConn));
        if (i % 3 == 0)
            pumpPending();
    }
    pumpPending();
    EXPECT_FALSE(emulator->isJiggleEnabled());  // an even number of toggles
    EXPECT_FALSE(emulator->isJiggleRunning());
    EXPECT_EQ(settings.get("/KVM/Emulator_Jiggle.server-1.EMU0000000000001"), "0");
    emulator->setJiggleEnabled(true);
    EXPECT_TRUE(emulator->isJiggleRunning());
    // Destroying the input with the jiggle running joins it.
    emulator.reset();
    panel.reset();
}

TEST(JiggleThreadTest, StartTwiceRunsOneThreadAndStopReturnsAtOnce)
{
    std::atomic<int> ticks {0};
    std::atomic<int> inside {0};
    std::atomic<int> most {0};
    JiggleThread thread(5ms);
    auto tick = [&] {
        const int now = ++inside;
        most = std::max(most.load(), now);
        ++ticks;
        std::this_thread::sleep_for(1ms);
        --inside;
    };
    thread.start(tick);
    thread.start(tick);
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(most.load(), 1);
    EXPECT_GT(ticks.load(), 2);
    JiggleThread slow(std::chrono::hours(1));
    slow.start(tick);
    const auto t0 = std::chrono::steady_clock::now();
    slow.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_FALSE(slow.isRunning());
}

}
