// The video panel decodes at a half, a quarter or an eighth of the frame when the canvas is
// at most that large in both directions, and whole again when it grows: the texture follows
// the decode size, its storage made again only when that size changes, one decode per shown
// frame, and the screenshot still shows the picture.

#include <chrono>

#include "tests/kvm_gui/KvmPanelFixture.h"

using namespace kvmpanel;
using namespace std::chrono_literals;

namespace {

class ScaleFixture : public PanelFixture {
protected:
    // Resizes the canvas and waits until frames decoded for the new size are shown.
    bool resizeAndWait(const wxSize& canvas, const wxSize& texture)
    {
        frame->SetClientSize(canvas);
        if (!pumpUntil([&] { return panel->GetClientSize() == canvas; }))
            return false;
        return pumpUntil([&] { return panel->getVideoTextureSize() == texture; }) &&
            waitDisplayed(panel->getCounters().displayed + 2);
    }
};

}

TEST_F(ScaleFixture, TheDecodeScaleFollowsTheCanvasAndTheTextureIsMadeOnlyWhenItChanges)
{
    io->addNode(cardNode({{kFourccMjpeg, 1280, 720, 60}}));
    open();
    // Wider than four fifths of the 1280-wide display: the viewer opens at half the frame.
    ASSERT_EQ(panel->GetClientSize(), wxSize(640, 360));
    feed(jpegFrame(1280, 720));
    ASSERT_TRUE(waitDisplayed(3));
    EXPECT_EQ(panel->getVideoTextureSize(), wxSize(640, 360));
    EXPECT_EQ(panel->getCounters().uploadsFull, 1u);

    struct Case {
        wxSize canvas, texture;
    };
    const std::vector<Case> cases = {
        {{320, 180}, {320, 180}},    // a quarter
        {{160, 90}, {160, 90}},      // an eighth
        {{100, 50}, {160, 90}},      // nothing smaller than an eighth
        {{641, 360}, {1280, 720}},   // one pixel wider than half: whole
        {{640, 360}, {640, 360}},    // back to half
        {{640, 361}, {1280, 720}},   // one pixel taller than half
        {{321, 100}, {640, 360}},    // a quarter in one direction only: half
        {{1000, 700}, {1280, 720}},  // between half and whole
        {{1280, 720}, {1280, 720}},  // the frame's own size, the same texture
        {{1600, 900}, {1280, 720}},  // larger than the frame
        {{320, 180}, {320, 180}},    // straight from whole to a quarter
    };
    wxSize texture = panel->getVideoTextureSize();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "canvas " << c.canvas.x << "x" << c.canvas.y);
        const auto before = panel->getCounters();
        ASSERT_TRUE(resizeAndWait(c.canvas, c.texture));
        const auto after = panel->getCounters();
        EXPECT_EQ(after.uploadsFull - before.uploadsFull, c.texture == texture ? 0u : 1u);
        EXPECT_LE(after.decoded - before.decoded, after.displayed - before.displayed + 1) << "decoded and never shown";
        EXPECT_EQ(after.failed, 0u);
        texture = c.texture;
    }
    stopFeeding();
    const auto c = panel->getCounters();
    EXPECT_GE(c.decoded, c.displayed);
    EXPECT_LE(c.decoded, c.displayed + 1);
}

TEST_F(ScaleFixture, ScaledPicturesStillMatchThePatternOnTheCanvas)
{
    struct Case {
        const char* name;
        uint32_t width, height;
        wxSize canvas, texture;
    };
    const std::vector<Case> cases = {
        {"kvm_panel_scaled_half_1280x720", 1280, 720, {640, 360}, {640, 360}},
        // 683 x 384 is exactly half of the odd-sized frame, rounded up.
        {"kvm_panel_scaled_half_1366x768", 1366, 768, {683, 384}, {683, 384}},
        {"kvm_panel_scaled_quarter_1920x1080", 1920, 1080, {400, 260}, {480, 270}},
        {"kvm_panel_scaled_eighth_1920x1080", 1920, 1080, {200, 120}, {240, 135}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        io = std::make_shared<FakeV4l2Io>();
        io->addNode(cardNode({{kFourccMjpeg, c.width, c.height, 30}}));
        open();
        feed(jpegFrame(c.width, c.height, 4));
        ASSERT_TRUE(resizeAndWait(c.canvas, c.texture));
        int w = 0, h = 0;
        const auto shot = shoot(c.name, w, h);
        ASSERT_FALSE(shot.empty());
        // The screenshot has the canvas's size, not the texture's.
        EXPECT_EQ(wxSize(w, h), c.canvas);
        // The decoder averages where nearest-neighbour picks: the bar edges differ a little.
        const auto s = compareWithPattern(shot, w, h, c.width, c.height, 4);
        EXPECT_LT(s.mean, 3.0);
        EXPECT_LT(s.markerDiff, 24) << "upside down or shifted";
        stopFeeding();
        closePanel();
        EXPECT_TRUE(waitForCaptureCloses(10s));
    }
}
