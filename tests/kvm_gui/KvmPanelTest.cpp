// The video panel under Xvfb with Mesa: formats and the saved choice, frames from a
// scripted capture card decoded, uploaded and drawn (checked through the panel's own
// screenshot), restarts, stop timing, and every way the card or its frames can go wrong.

#include <chrono>

#include <wx/checkbox.h>
#include <wx/choice.h>

#include "kvmip/viewer/KVMSettings.h"
#include "tests/gui/DialogTestSupport.h"
#include "tests/kvm_gui/KvmPanelFixture.h"

using namespace kvmpanel;
using namespace std::chrono_literals;

namespace {

// Reads pixel (x, y) of a screenshot kept as rows of three bytes per pixel, so in a shot 640 wide
// pixel (2, 2) starts at byte (2 * 640 + 2) * 3 = 3846. Values up to 7 in each channel still count
// as black. There is no bounds check: the shot must not be empty, and x and y must lie inside it.
bool allBlack(const std::vector<uint8_t>& shot, int w, int x, int y)
{
    // The cast comes before the multiplication so that the offset is computed in size_t rather
    // than int.
    const uint8_t* p = &shot[(static_cast<size_t>(y) * w + x) * 3];
    return p[0] < 8 && p[1] < 8 && p[2] < 8;
}

// Any pixel of the middle row that is not black: the status text box.
bool middleShowsSomething(const std::vector<uint8_t>& shot, int w, int h)
{
    // Walks row h / 2 and stops at the first pixel that is not black. The callers assert that the
    // shot is not empty before they come here.
    for (int x = 0; x < w; ++x)
        if (!allBlack(shot, w, x, h / 2))
            return true;
    return false;
}

// Builds the format event for the fixture's own card. The order is rate first, then the index of
// the card's format, the same order as in the saved text: resolution(15, 1) asks for what "15,1"
// stores.
KVMIPSetResolutionPayload resolution(uint32_t fps, uint32_t index)
{
    return KVMIPSetResolutionPayload(kCardConn, kCardAddr, videoFormatKey(fps, index));
}

}

TEST_F(PanelFixture, FramesAreDrawnStretchedOverTheCanvasAndTheScreenshotMatchesThePattern)
{
    io->addNode(cardNode({{kFourccMjpeg, 320, 240, 30}}));
    open();
    feed(jpegFrame(320, 240));
    // Several shown frames, not one, so that the later check of the upload counter also covers
    // frames that reuse the texture.
    ASSERT_TRUE(waitDisplayed(5));

    int w = 0, h = 0;
    auto shot = shoot("kvm_panel_pattern_320x240", w, h);
    ASSERT_FALSE(shot.empty());
    const wxSize client = panel->GetClientSize();
    EXPECT_EQ(w, client.x);
    EXPECT_EQ(h, client.y);
    auto s = compareWithPattern(shot, w, h, 320, 240);
    // The limit on the mean leaves room for JPEG loss and for the stretching; the marker check is
    // separate because a flipped or shifted picture needs its own sign.
    EXPECT_LT(s.mean, 4.0);
    EXPECT_LT(s.markerDiff, 24) << "upside down or shifted";

    // A larger canvas: the screenshot has the canvas's size, not the capture's.
    frame->SetClientSize(1000, 600);
    ASSERT_TRUE(pumpUntil([&] { return panel->GetClientSize() == wxSize(1000, 600); }));
    // The counter is read after the new canvas size has been seen, so the three further frames are
    // drawn at that size. Counting from before the resize could let an old picture into the
    // screenshot.
    const uint64_t before = panel->getCounters().displayed;
    ASSERT_TRUE(waitDisplayed(before + 3));
    shot = shoot("kvm_panel_pattern_1000x600", w, h);
    EXPECT_EQ(w, 1000);
    EXPECT_EQ(h, 600);
    s = compareWithPattern(shot, w, h, 320, 240);
    // A wider limit than the 4.0 above, since the picture is now stretched by 1000 / 320 = 3.125
    // across and 600 / 240 = 2.5 down.
    EXPECT_LT(s.mean, 6.0);
    EXPECT_LT(s.markerDiff, 24);
    screenshot(frame, "kvm_panel_window");

    // One texture storage for the size; every later frame replaces its contents. Only
    // frames that were drawn were decoded (the one in hand may wait for its paint).
    stopFeeding();
    // Feeding has ended before the counters are compared. One full upload is expected over the
    // whole test, including the resize, because the stretching happens at drawing time and the
    // frame size never changed.
    const auto c = panel->getCounters();
    EXPECT_EQ(c.uploadsFull, 1u);
    EXPECT_GE(c.decoded, c.displayed);
    EXPECT_LE(c.decoded, c.displayed + 1);
    EXPECT_EQ(c.failed, 0u);
}

// Each case opens a hidden panel on a different card and compares the complete list, order
// included, with the expected one. The rates below a format's own are derived: 60 gives 60, 30, 10
// and 5, 30 gives 30 and 15, and 25 gives 25, 10 and 5.
TEST_F(PanelFixture, FormatListAndDefaultChoiceFollowTheCardsFormats)
{
    struct Case {
        const char* name;
        std::vector<Fmt> device;
        // The index is the format's position in the card's own list, with skipped formats counted:
        // in the first case YUYV holds 0, so the two Motion-JPEG formats keep 1 and 2.
        std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> list;  // width, height, fps, index
        // The expected default is 30 fps in every case, even where it is a derived rate: the 60
        // fps format is taken at 30, and in the third case it wins over the 800x600 format that is
        // listed before it.
        uint64_t defaultKey;
        // Four fifths of the display are 1024 x 819. A 1920-wide frame is too wide and opens at
        // 960x540; 1000x900 fits in width but not in height and opens at 500x450.
        wxSize viewer;  // on the test's 1280 x 1024 display: halved beyond four fifths of it
    };
    const std::vector<Case> cases = {
        {"60 fps first, a YUYV format skipped",
         {{kYuyv, 1920, 1080, 5}, {kFourccMjpeg, 1280, 720, 30}, {kFourccMjpeg, 1920, 1080, 60}},
         {{1920, 1080, 60, 2}, {1920, 1080, 30, 2}, {1920, 1080, 10, 2}, {1920, 1080, 5, 2}, {1280, 720, 30, 1},
          {1280, 720, 15, 1}},
         videoFormatKey(30, 2), wxSize(960, 540)},
        {"one format at 30 (not above 30)", {{kFourccMjpeg, 640, 480, 30}}, {{640, 480, 30, 0}, {640, 480, 15, 0}},
         videoFormatKey(30, 0), wxSize(640, 480)},
        {"the fast format is not the first",
         {{kFourccMjpeg, 800, 600, 25}, {kFourccMjpeg, 640, 480, 60}},
         {{800, 600, 25, 0}, {800, 600, 10, 0}, {800, 600, 5, 0}, {640, 480, 60, 1}, {640, 480, 30, 1},
          {640, 480, 10, 1}, {640, 480, 5, 1}},
         videoFormatKey(30, 1), wxSize(640, 480)},
        {"taller than four fifths of the display", {{kFourccMjpeg, 1000, 900, 30}}, {{1000, 900, 30, 0}, {1000, 900, 15, 0}},
         videoFormatKey(30, 0), wxSize(500, 450)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake device for each case, so that descriptors and formats of the case before
        // cannot show up in this one.
        io = std::make_shared<FakeV4l2Io>();
        io->addNode(cardNode(c.device));
        // The list belongs to the fixture and outlives a panel, so it is emptied before the next
        // panel reports its formats.
        formats.clear();
        open(false);
        std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> got;
        for (const auto& e : formats)
            got.emplace_back(e.width, e.height, e.fps, e.formatIndex);
        EXPECT_EQ(got, c.list);
        EXPECT_EQ(panel->getActiveFormatKey(), c.defaultKey);
        EXPECT_TRUE(panel->isStreaming());
        EXPECT_EQ(frame->GetSize(), c.viewer);
        EXPECT_EQ(settings.get(kSavedKey), "") << "the default is not stored";
        closePanel();
        // The capture is closed on another thread. Counting open descriptors without this wait
        // would race with that close.
        EXPECT_TRUE(waitForCaptureCloses(10s));
        EXPECT_EQ(io->openDescriptors(), 0);
    }
}

// The saved text is "rate,index". Text that does not give two usable numbers is removed and the
// default used, while a well-formed pair is kept even if the card cannot serve it.
TEST_F(PanelFixture, SavedRateAndIndexAreUsedOrClearedWhenUnusable)
{
    struct Case {
        const char* saved;
        uint64_t key;
        // True where the stored text must be gone after opening and the log must say so; otherwise
        // the text must still be there unchanged.
        bool cleared;
        bool streams;
    };
    // The first case shows that the rate is not held against the derived list either: format 1
    // runs at 30 and would list 30 and 15, yet 10 is accepted and streams. Index 3 does not exist
    // on this card with its two formats, so "25,3" is taken as the key and the stream then fails
    // to open.
    const std::vector<Case> cases = {
        {"10,1", videoFormatKey(10, 1), false, true},
        {"25,3", videoFormatKey(25, 3), false, false},  // taken without looking at the list
        {"0,3", videoFormatKey(30, 0), true, true},
        {",3", videoFormatKey(30, 0), true, true},
        {"25,", videoFormatKey(30, 0), true, true},
        {"fast,slow", videoFormatKey(30, 0), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saved);
        io = std::make_shared<FakeV4l2Io>();
        io->addNode(cardNode({{kFourccMjpeg, 640, 480, 60}, {kFourccMjpeg, 320, 240, 30}}));
        // The setting must be in place before the panel opens, and the log capture must exist by
        // then too, because both the choice and its messages come out of opening.
        settings.set(kSavedKey, c.saved);
        LineLogCapture log;
        open(false);
        EXPECT_EQ(panel->getActiveFormatKey(), c.key);
        EXPECT_EQ(log.contains("Invalid saved video format, clearing"), c.cleared);
        EXPECT_EQ(settings.get(kSavedKey), c.cleared ? "" : c.saved);
        EXPECT_EQ(panel->isStreaming(), c.streams);
        EXPECT_EQ(log.contains("Error opening video stream"), !c.streams);
        closePanel();
    }
}

// In a configuration path a slash separates groups, so a slash from a server's name or a serial
// must not reach the key as it is. "../x" becomes "%2E%2E%2Fx" and "A/B" becomes "A%2FB"; the
// plain dot between them remains the separator. The first check shows that the ordinary card's key
// is the one the other tests write.
TEST(PanelSettingKey, NamesFromTheServerCannotLeaveTheKeysGroup)
{
    OsDeviceBoundEventPayload card = cardRecord();
    EXPECT_EQ(videoFormatSettingKey(card), kSavedKey);
    card.connectionName = "../x";
    card.deviceSerial = "A/B";
    EXPECT_EQ(videoFormatSettingKey(card), "/KVM/Video_ActiveFormatBySerial.%2E%2E%2Fx.A%2FB");
}

// The format picked in the dialog with Remember ticked is written to the configuration
// file, and after a restart (the file read again, the capture devices enumerated afresh
// with another camera listed first) the same card opens in that format.
TEST_F(PanelFixture, ARememberedFormatIsWhatTheSameCardOpensWithAfterARestart)
{
    GuiTestApp& application = *GuiTestApp::instance;
    const wxString key = videoFormatSettingKey(cardRecord());
    // An entry left by an earlier run would decide the first opening, which is expected to fall
    // back to the default of 30 fps at index 0.
    application.configDeleteEntry(key);
    config = &application;
    const std::vector<Fmt> cardFormats = {{kFourccMjpeg, 640, 480, 60}, {kFourccMjpeg, 320, 240, 30}};
    io->addNode(cardNode(cardFormats));
    open();
    ASSERT_EQ(panel->getActiveFormatKey(), videoFormatKey(30, 0));
    feed(jpegFrame(640, 480));
    ASSERT_TRUE(waitDisplayed(2));
    // The pick below restarts the stream at 320x240, and 640x480 frames fed into it would be
    // refused for their size.
    stopFeeding();

    // The dialog as the viewer opens it: the pick restarts the stream at once, closing with
    // Remember ticked stores it.
    {
        KVMSettings dialog(application, frame, panel->getActiveFormatKey(), formats, cardRecord());
        // The script runs while showModal() is inside the dialog's loop, so it has to end that
        // loop itself on every path.
        ModalScript script([&](wxDialog* d) {
            wxChoice* choice = find<wxChoice>(*d, "formatChoice");
            const int item = choice->FindString("320x240 x 15fps");
            // With a missing entry the dialog is closed before returning; otherwise showModal()
            // would have nothing to end it and the test would hang.
            if (item == wxNOT_FOUND) {
                ADD_FAILURE() << "the dialog lists no 320x240 x 15fps";
                d->Close();
                return;
            }
            choice->SetSelection(item);
            // In wxWidgets SetSelection() changes the control without sending an event, so the
            // event a user's pick would cause is built and sent by hand.
            wxCommandEvent picked(wxEVT_CHOICE, choice->GetId());
            picked.SetInt(item);
            picked.SetEventObject(choice);
            choice->ProcessWindowEvent(picked);
            find<wxCheckBox>(*d, "rememberResolutionCheckBox")->SetValue(true);
            d->Close();
        });
        dialog.showModal();
        EXPECT_TRUE(script.ran);
    }
    // Both conditions are needed: the key must be the new one, and the stream opened for it must
    // be running before the panel is closed.
    ASSERT_TRUE(pumpUntil([&] {
        return panel->getActiveFormatKey() == videoFormatKey(15, 1) && panel->isStreaming();
    }));
    closePanel();
    ASSERT_TRUE(waitForCaptureCloses(10s));
    EXPECT_EQ(io->openDescriptors(), 0);

    // Reads the configuration from its file again, so the next check proves that the choice was
    // written out and is not just held in memory.
    application.initializeAndLoadConfig();
    EXPECT_EQ(application.configReadString(key, ""), "15,1");
    // The restarted system lists a camera as the first device. The stored index 1 is a format of
    // the card, not a device number, so the extra device must not change what opens.
    auto restarted = std::make_shared<FakeV4l2Io>();
    FakeV4l2Node camera = cardNode({{kFourccMjpeg, 640, 480, 30}}, "/dev/video0");
    camera.card = "Laptop Camera";
    camera.busInfo = "usb-0000:00:14.0-5";
    restarted->addNode(camera);
    restarted->addNode(cardNode(cardFormats));
    // The new fake has to be in place before open(), since the capture made there works on it.
    io = restarted;
    formats.clear();
    LineLogCapture log;
    open();
    EXPECT_FALSE(log.contains("Invalid saved video format, clearing"));
    EXPECT_EQ(panel->getActiveFormatKey(), videoFormatKey(15, 1));
    ASSERT_TRUE(panel->isStreaming());
    // The card streams 320x240: its frames are shown, a frame of the first format's size is not.
    feed(jpegFrame(320, 240, 1));
    ASSERT_TRUE(waitDisplayed(2));
    int w = 0, h = 0;
    const auto shot = shoot("kvm_panel_remembered_format", w, h);
    // The last argument selects the same pattern variant that was fed, so a picture left over from
    // before the restart would not match.
    const auto s = compareWithPattern(shot, w, h, 320, 240, 1);
    EXPECT_LT(s.mean, 6.0);
    EXPECT_LT(s.markerDiff, 24);
    // The stream runs at 320x240, so a 640x480 frame must produce a status that mentions the size.
    // This proves which format the card was really opened with.
    feed(jpegFrame(640, 480));
    ASSERT_TRUE(pumpUntil([&] { return !panel->getStatusText().empty(); }));
    EXPECT_NE(panel->getStatusText().Find("size"), wxNOT_FOUND) << panel->getStatusText();
    stopFeeding();
    // The entry lives in the application's real configuration and would otherwise reach later
    // tests.
    application.configDeleteEntry(key);
}

// A format change throws the capture context away and builds another. The test gives the two
// contexts different device lists, to show that the card is looked up again instead of being
// reused by its old position.
TEST_F(PanelFixture, AFormatChangeRestartsTheStreamOnTheSameCardInTheNewContext)
{
    // The second context lists another camera before the card: the old index would pick it.
    auto later = std::make_shared<FakeV4l2Io>();
    FakeV4l2Node camera = cardNode({{kFourccMjpeg, 320, 240, 30}}, "/dev/video0");
    camera.card = "Laptop Camera";
    camera.busInfo = "usb-0000:00:14.0-5";
    later->addNode(camera);
    const std::vector<Fmt> cardFormats = {{kFourccMjpeg, 640, 360, 30}, {kFourccMjpeg, 320, 240, 30}};
    later->addNode(cardNode(cardFormats));
    io->addNode(cardNode(cardFormats));
    // The counter picks the device set: the first call gets the original one, later calls the one
    // with the extra camera. It also tells the test how many contexts have been made.
    factory = [&]() -> std::unique_ptr<CaptureBackend> {
        return std::make_unique<V4l2Capture>(contexts++ == 0 ? io : later);
    };
    open();
    EXPECT_EQ(panel->getActiveFormatKey(), videoFormatKey(30, 0));
    feed(jpegFrame(640, 360));
    ASSERT_TRUE(waitDisplayed(3));
    stopFeeding();

    postEvent(EVT_KVM_SET_RESOLUTION, resolution(15, 1));
    // isStreaming() alone would already be true for the old stream, so the wait also asks for the
    // second context.
    ASSERT_TRUE(pumpUntil([&] { return contexts == 2 && panel->isStreaming(); }));
    EXPECT_EQ(panel->getActiveFormatKey(), videoFormatKey(15, 1));
    EXPECT_EQ(settings.get(kSavedKey), "") << "the dialog stores a choice, not the panel";
    // The first context's stream closed on its own thread.
    ASSERT_TRUE(waitForCaptureCloses(10s));
    EXPECT_EQ(io->openDescriptors(), 0);
    // The camera node takes no frame because no stream was opened on it: the new context chose the
    // card.
    EXPECT_FALSE(later->deliver("/dev/video0", jpegFrame(320, 240)));

    // Keeps the first device set alive when the fixture's pointer moves on to the second.
    std::shared_ptr<FakeV4l2Io> first = io;
    io = later;  // frames now come from the new context's card, which the fixture checks at the end
    feed(jpegFrame(320, 240, 2), kCardPath);
    const uint64_t before = panel->getCounters().displayed;
    ASSERT_TRUE(waitDisplayed(before + 3));
    int w = 0, h = 0;
    const auto shot = shoot("kvm_panel_after_format_change", w, h);
    const auto s = compareWithPattern(shot, w, h, 320, 240, 2);
    EXPECT_LT(s.mean, 6.0);
    EXPECT_LT(s.markerDiff, 24);
    // Another card's event changes nothing.
    postEvent(EVT_KVM_SET_RESOLUTION, KVMIPSetResolutionPayload(kCardConn, kCardAddr + 1, videoFormatKey(30, 0)));
    // Nothing is expected to happen, so the event loop must have run before the count can prove
    // that the foreign event was ignored.
    settle();
    EXPECT_EQ(contexts, 2);
}

// Stops the render thread in each of its two long waits. At 1 fps the next frame is due about 1000
// ms after the last, so ending within 100 ms means that the wait was interrupted and did not
// simply run out.
TEST_F(PanelFixture, StoppingEndsTheRenderThreadPromptly)
{
    struct Case {
        const char* name;
        bool shown;
        const char* saved;  // 1 fps: the thread spends its time waiting for the next frame time
    };
    for (const Case& c : {Case{"waiting for a paint that cannot come", false, "30,0"},
                          Case{"waiting for the next frame time", true, "1,0"}}) {
        SCOPED_TRACE(c.name);
        io = std::make_shared<FakeV4l2Io>();
        io->addNode(cardNode({{kFourccMjpeg, 320, 240, 30}}));
        settings.set(kSavedKey, c.saved);
        open(c.shown);
        feed(jpegFrame(320, 240));
        // One decoded frame brings the thread to the wait under test. On the hidden canvas that
        // frame can never be painted, so it waits there for good.
        ASSERT_TRUE(pumpUntil([&] { return panel->getCounters().decoded >= 1; }));
        if (c.shown) {
            ASSERT_TRUE(waitDisplayed(1));
        }
        // Gives the thread time to enter its wait; stopping earlier would measure some other
        // moment of its loop.
        std::this_thread::sleep_for(50ms);
        const auto start = std::chrono::steady_clock::now();
        panel->stopRenderThread();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, 100ms);
        EXPECT_FALSE(panel->isStreaming());
        panel->stopRenderThread();  // twice is harmless
        stopFeeding();
        closePanel();
    }
}

TEST_F(PanelFixture, NothingIsDrawnOrDecodedAheadUntilTheCanvasIsShown)
{
    io->addNode(cardNode({{kFourccMjpeg, 320, 240, 30}}));
    open(false);
    feed(jpegFrame(320, 240));
    ASSERT_TRUE(pumpUntil([&] { return panel->getCounters().decoded >= 1; }));
    // At 30 fps this is time for about six frames, so a decode count that is still 1 shows that
    // the thread holds its frame instead of decoding ahead.
    std::this_thread::sleep_for(200ms);
    settle();
    EXPECT_FALSE(panel->isGlReady()) << "no GL call on a hidden canvas";
    EXPECT_EQ(panel->getCounters().decoded, 1u) << "a frame waits for its paint";
    EXPECT_EQ(panel->getCounters().displayed, 0u);

    frame->Show();
    ASSERT_TRUE(pumpUntil([&] { return panel->isGlReady(); }));
    ASSERT_TRUE(waitDisplayed(3));
}

// At three bytes a pixel a row of 1366 pixels has 4098 bytes, and one of the half-size 683 has
// 2049; neither divides by four. OpenGL's default unpack alignment of 4 would step 4100 or 2052
// bytes per row, and the picture would lean further with each row.
TEST_F(PanelFixture, FramesWhoseRowsAreNotWholeWordsAreNotSheared)
{
    io->addNode(cardNode({{kFourccMjpeg, 1366, 768, 30}}));
    open();
    feed(jpegFrame(1366, 768));
    ASSERT_TRUE(waitDisplayed(3));
    int w = 0, h = 0;
    const auto shot = shoot("kvm_panel_1366x768", w, h);
    const auto s = compareWithPattern(shot, w, h, 1366, 768);
    EXPECT_LT(s.mean, 6.0);
    EXPECT_LT(s.markerDiff, 24);
}

// All the cases run on one stream that is never reopened: a bad frame may set a status, but it
// must not end the stream, and a good frame afterwards must clear the status.
TEST_F(PanelFixture, BadFramesShowAStatusAndTheNextGoodFrameClearsIt)
{
    io->addNode(cardNode({{kFourccMjpeg, 320, 240, 30}}));
    LineLogCapture log;
    open();
    const auto good = jpegFrame(320, 240);
    // Damaged tables: the markers after the start of image are gone.
    std::vector<uint8_t> corrupt = good;
    // Bytes 0 and 1 keep the start-of-image marker, so the data still begins like a JPEG and has
    // to fail further in.
    for (size_t i = 2; i < 64; ++i)
        corrupt[i] = static_cast<uint8_t>(i * 7);
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
    };
    const std::vector<Case> cases = {
        {"truncated", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(good.size() / 2))},
        {"corrupt", corrupt},
        {"not a JPEG", std::vector<uint8_t>(5000, 0x55)},
        {"the wrong size", jpegFrame(640, 480)},
        {"without Huffman tables, but fine", stripHuffmanTables(good)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, so the message found below was logged for this frame and not for
        // the one before.
        log.clear();
        // The case's name decides which result is expected: a name containing "fine" must be
        // shown, others must give a status. Motion-JPEG cameras commonly leave out the standard
        // Huffman tables, so such a frame is valid input.
        const bool fine = std::string(c.name).find("fine") != std::string::npos;
        const auto before = panel->getCounters();
        feed(c.frame);
        if (fine) {
            ASSERT_TRUE(waitDisplayed(before.displayed + 2));
            EXPECT_EQ(panel->getStatusText(), "");
        } else {
            ASSERT_TRUE(pumpUntil([&] { return !panel->getStatusText().empty(); }));
            EXPECT_NE(panel->getStatusText().Find("cannot be shown"), wxNOT_FOUND);
            EXPECT_TRUE(log.contains("Video frames from the capture device cannot be shown"));
            EXPECT_GT(panel->getCounters().failed, before.failed);
            int w = 0, h = 0;
            // The case name becomes part of the file name, with spaces turned into underscores and
            // commas dropped: "not a JPEG" gives "kvm_panel_bad_frame_not_a_JPEG".
            wxString shotName = wxString("kvm_panel_bad_frame_") + c.name;
            shotName.Replace(" ", "_");
            shotName.Replace(",", "");
            const auto shot = shoot(shotName, w, h);
            ASSERT_FALSE(shot.empty());
            EXPECT_TRUE(middleShowsSomething(shot, w, h));
        }
        feed(good);
        ASSERT_TRUE(pumpUntil([&] { return panel->getStatusText().empty(); }));
        // The count is taken after the status has gone, so these two frames are good ones, and the
        // next case starts from a working picture.
        ASSERT_TRUE(waitDisplayed(panel->getCounters().displayed + 2));
        stopFeeding();
    }
}

TEST_F(PanelFixture, ACardThatVanishesMidStreamLeavesAStatusAndNoStream)
{
    io->addNode(cardNode({{kFourccMjpeg, 320, 240, 30}}));
    LineLogCapture log;
    open();
    std::vector<wxString> reported;
    // Set after opening, so the list holds just the reports of the unplugging. Exactly one is
    // expected: a vanished card must not report again and again.
    panel->setStatusCallback([&](const wxString& text) { reported.push_back(text); });
    feed(jpegFrame(320, 240));
    ASSERT_TRUE(waitDisplayed(3));
    stopFeeding();
    io->unplug(kCardPath);
    ASSERT_TRUE(pumpUntil([&] { return !panel->getStatusText().empty(); }));
    EXPECT_EQ(panel->getStatusText(), "No video: the capture card stopped sending");
    EXPECT_EQ(reported, std::vector<wxString>{panel->getStatusText()});
    EXPECT_TRUE(log.contains("The video device stopped delivering frames"));
    EXPECT_FALSE(panel->isStreaming());
    int w = 0, h = 0;
    const auto shot = shoot("kvm_panel_device_gone", w, h);
    ASSERT_FALSE(shot.empty());
    // A corner pixel lies away from the status text in the middle row, so black here means that
    // the old picture was cleared.
    EXPECT_TRUE(allBlack(shot, w, 2, 2)) << "the last picture is not left standing";
    EXPECT_TRUE(middleShowsSomething(shot, w, h));
}

TEST_F(PanelFixture, AStreamThatFailsToOpenStillPaintsAndRecoversOnAFormatChange)
{
    io->addNode(cardNode({{kFourccMjpeg, 320, 240, 30}, {kFourccMjpeg, 160, 120, 30}}));
    // The text is well formed but the card has two formats, so index 9 is accepted as the choice
    // and fails when the stream is opened.
    settings.set(kSavedKey, "30,9");
    LineLogCapture log;
    open();
    EXPECT_TRUE(log.contains("Error opening video stream"));
    EXPECT_FALSE(panel->isStreaming());
    int w = 0, h = 0;
    auto shot = shoot("kvm_panel_open_failed", w, h);
    ASSERT_FALSE(shot.empty());
    EXPECT_TRUE(middleShowsSomething(shot, w, h));

    // The same panel recovers through the event alone; it is neither closed nor made again.
    postEvent(EVT_KVM_SET_RESOLUTION, resolution(30, 0));
    ASSERT_TRUE(pumpUntil([&] { return panel->isStreaming(); }));
    EXPECT_EQ(panel->getStatusText(), "");
    feed(jpegFrame(320, 240));
    ASSERT_TRUE(waitDisplayed(2));
    stopFeeding();

    // From a running stream to an index the card lacks: the buffers go, the paint goes on.
    postEvent(EVT_KVM_SET_RESOLUTION, resolution(30, 7));
    ASSERT_TRUE(pumpUntil([&] { return !panel->getStatusText().empty(); }));
    EXPECT_FALSE(panel->isStreaming());
    // Forces a paint while there is no stream and therefore no frame to draw from.
    panel->Refresh();
    settle();
    shot = shoot("kvm_panel_open_failed_after_change", w, h);
    ASSERT_FALSE(shot.empty());
    EXPECT_TRUE(middleShowsSomething(shot, w, h));
}

TEST_F(PanelFixture, ACardTheLayerCannotUseGivesTheLogTextsAndNoStream)
{
    struct Case {
        const char* name;
        std::vector<Fmt> formats;
        bool noContext;
        // Where the fake places the card's node. The record the panel is opened with does not
        // change, so "/dev/video9" leaves it looking for a device that is not there.
        std::string cardPath;
        std::vector<std::string> logs;
    };
    const std::vector<Case> cases = {
        {"no Motion-JPEG format", {{kYuyv, 640, 480, 30}}, false, kCardPath,
         {"Video dongle doesnt support any resolution!"}},
        {"no such card", {{kFourccMjpeg, 640, 480, 30}}, false, "/dev/video9",
         {"Did not match virtual video usb port 5 to the captured device at connectionId 7, address 131075",
          "Failed to initialize capture..."}},
        {"no capture context", {{kFourccMjpeg, 640, 480, 30}}, true, kCardPath, {"CapContext could not be created!"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        io = std::make_shared<FakeV4l2Io>();
        io->addNode(cardNode(c.formats, c.cardPath));
        if (c.noContext)
            factory = [] { return std::unique_ptr<CaptureBackend>(); };
        LineLogCapture log;
        open();
        for (const auto& line : c.logs)
            EXPECT_TRUE(log.contains(line)) << line;
        EXPECT_FALSE(panel->isStreaming());
        EXPECT_NE(panel->getStatusText(), "");
        // Nothing bound: a screenshot request for the card writes nothing.
        const wxString path = privateDir() + "/unbound.png";
        // A file left by an earlier run would look like a screenshot written by this one.
        if (wxFileExists(path))
            wxRemoveFile(path);
        postEvent(EVT_KVM_TAKE_SCREENSHOT, KVMIPTakeScreenshotEventPayload(kCardConn, kCardAddr, path));
        settle();
        EXPECT_FALSE(wxFileExists(path));
        wxString shotName = wxString("kvm_panel_unusable_") + c.name;
        shotName.Replace(" ", "_");
        screenshot(frame, shotName);
        closePanel();
        // The framework calls SetUp() once per test, so it is called by hand here to give the next
        // case a fresh fixture.
        SetUp();
    }
}

namespace {
// Counts how often the render thread asks for frames. The count is shared: the render
// thread asks until the fixture closes the panel, after the test's own frame is gone.
class CountingCapture : public V4l2Capture {
public:
    CountingCapture(std::shared_ptr<V4l2Io> io, std::shared_ptr<std::atomic<int>> asks)
        : V4l2Capture(std::move(io)), asks(std::move(asks))
    {
    }
    // Both ways of asking are counted, the waiting one here and the polling one below, and both go
    // on to the real capture, so the timing under test stays that of the real class.
    bool waitForFrame(int stream, int timeoutMs) override
    {
        ++*asks;
        return V4l2Capture::waitForFrame(stream, timeoutMs);
    }
    bool hasNewFrame(int stream) override
    {
        ++*asks;
        return V4l2Capture::hasNewFrame(stream);
    }

private:
    std::shared_ptr<std::atomic<int>> asks;
};
}

// In whole milliseconds the time between frames at 2000 fps is 1000 / 2000 = 0, so the rate alone
// gives the thread no pause. What has to slow it down is the wait for the card's next frame.
TEST_F(PanelFixture, ARateAboveAThousandDoesNotSpinTheRenderThread)
{
    io->addNode(cardNode({{kFourccMjpeg, 320, 240, 30}}));
    settings.set(kSavedKey, "2000,0");
    auto asks = std::make_shared<std::atomic<int>>(0);
    factory = [this, asks]() -> std::unique_ptr<CaptureBackend> { return std::make_unique<CountingCapture>(io, asks); };
    open();
    ASSERT_TRUE(panel->isStreaming());
    std::this_thread::sleep_for(500ms);
    // Fewer than 30 requests in 500 ms means more than 16 ms between them on average; a loop
    // without a pause would make far more.
    EXPECT_LT(asks->load(), 30) << "a silent card is waited for, not polled";
    feed(jpegFrame(320, 240));
    ASSERT_TRUE(waitDisplayed(3));
}

TEST_F(PanelFixture, DestroyingThePanelWithADrawQueuedIsSafe)
{
    io->addNode(cardNode({{kFourccMjpeg, 320, 240, 60}}));
    open();
    feed(jpegFrame(320, 240));
    // Frames are decoded and their draws queued while the GUI thread does not run them.
    const auto end = std::chrono::steady_clock::now() + 10s;
    // Sleeps instead of pumping events, because pumping would run the queued draw and leave
    // nothing pending for the deletion below.
    while (panel->getCounters().decoded < 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(2ms);
    ASSERT_GE(panel->getCounters().decoded, 1u);
    // Deletes the window directly, panel included, and clears both pointers so that the fixture
    // does not use them again. The settle() after it runs whatever is still queued, which is where
    // a draw aimed at the dead panel would strike.
    delete frame;
    frame = nullptr;
    panel = nullptr;
    settle();
}

TEST_F(PanelFixture, AFastCardIsShownAtTheChosenRateAndSkippedFramesAreNeverDecoded)
{
    io->addNode(cardNode({{kFourccMjpeg, 320, 240, 60}}));
    settings.set(kSavedKey, "10,0");  // a derived rate of the 60-fps format
    open();
    feed(jpegFrame(320, 240));  // about 200 frames a second
    ASSERT_TRUE(waitDisplayed(1));
    const auto before = panel->getCounters();
    const auto start = std::chrono::steady_clock::now();
    // The condition is never true, so this just runs the event loop for a full second while frames
    // are shown.
    pumpUntil([] { return false; }, 1000ms);
    // Uses the measured time, since pumping can take longer than asked. For exactly one second the
    // limit is 10 * 1 + 1 = 11 frames; the extra one is a frame already due at the start.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto after = panel->getCounters();
    const uint64_t shown = after.displayed - before.displayed;
    EXPECT_LE(static_cast<double>(shown), 10 * seconds + 1) << "faster than the chosen rate";
    // A loose lower limit, so that a slow machine passes while a stalled display does not.
    EXPECT_GE(shown, 3u);
    EXPECT_LE(after.decoded - before.decoded, shown + 1) << "frames decoded and never shown";
}
