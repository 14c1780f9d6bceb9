// The pointer arithmetic: absolute axes, relative factors and clamping, wheel steps and
// the letterboxed video area.

#include <gtest/gtest.h>

#include "kvmip/input/MouseMath.h"

using namespace mousemath;

TEST(MouseMathTest, AbsoluteAxisScalesTruncatesAndStaysInRange)
{
    const struct {
        int position, extent, expected;
    } cases[] = {
        {500, 1000, 16383}, {250, 500, 16383}, {999, 1000, 32734}, {499, 500, 32701}, {0, 1000, 0},
        {1000, 1000, 32767},
        {1, 0, 0}, {500, -5, 0},              // no extent: 0 (a jiggle before any pointer event)
        {-40, 1000, 0}, {1500, 1000, 32767},  // a drag past the edge stays at the edge
        {2000000000, 1, 32767}, {-2000000000, 1, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(absoluteAxis(c.position, c.extent), c.expected) << c.position << "/" << c.extent;
}

TEST(MouseMathTest, RelativeFactorAndDeltaFollowTheCanvasShareOfTheDisplay)
{
    EXPECT_EQ(relativeFactor(1920, 960), 1);
    EXPECT_EQ(relativeFactor(1920, 640), 2);
    EXPECT_EQ(relativeFactor(1920, 500), 2);
    EXPECT_EQ(relativeFactor(1920, 300), 4);
    EXPECT_EQ(relativeFactor(1920, 4000), 1);
    EXPECT_EQ(relativeFactor(0, 640), 1);   // display not known
    EXPECT_EQ(relativeFactor(1920, 0), 1);  // no canvas
    EXPECT_EQ(relativeDelta(100, 105, 1), 5);
    EXPECT_EQ(relativeDelta(400, 100, 1), -127);
    EXPECT_EQ(relativeDelta(100, 105, 2), 10);
    EXPECT_EQ(relativeDelta(0, 100, 2), 127);
    EXPECT_EQ(relativeDelta(-2000000000, 2000000000, 4), 127);
}

TEST(MouseMathTest, WheelNotchIs24Steps)
{
    EXPECT_EQ(wheelSteps(120), 24);
    EXPECT_EQ(wheelSteps(-120), -24);
    EXPECT_EQ(wheelSteps(1), 1);
    EXPECT_EQ(wheelSteps(-4), 0);
    EXPECT_EQ(wheelSteps(240), 48);
    EXPECT_EQ(wheelSteps(100000), 127);
    EXPECT_EQ(wheelSteps(-100000), -127);
}

TEST(MouseMathTest, LetterboxCentresTheFrameShape)
{
    const struct {
        int cw, ch, fw, fh;
        VideoArea expected;
    } cases[] = {
        {1000, 500, 1920, 1080, {56, 0, 888, 500}},   // bars left and right
        {800, 800, 1920, 1080, {0, 175, 800, 450}},   // bars above and below
        {1280, 720, 1920, 1080, {0, 0, 1280, 720}},   // same shape
        {1000, 500, 0, 0, {0, 0, 1000, 500}},         // frame not known: the whole canvas
        {0, 500, 1920, 1080, {0, 0, 0, 500}},
    };
    for (const auto& c : cases) {
        const VideoArea a = letterbox(c.cw, c.ch, c.fw, c.fh);
        EXPECT_EQ(a.x, c.expected.x) << c.cw << "x" << c.ch;
        EXPECT_EQ(a.y, c.expected.y) << c.cw << "x" << c.ch;
        EXPECT_EQ(a.width, c.expected.width) << c.cw << "x" << c.ch;
        EXPECT_EQ(a.height, c.expected.height) << c.cw << "x" << c.ch;
    }
}
