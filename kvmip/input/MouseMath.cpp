/*
 * Pure integer and floating-point helpers that fit the video into the canvas and scale pointer
 * positions, movements and wheel rotation to the ranges of a mouse report. They share no state,
 * and each clamps before it narrows, so large input saturates instead of wrapping.
 */
#include "kvmip/input/MouseMath.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace mousemath {

VideoArea letterbox(int canvasWidth, int canvasHeight, int frameWidth, int frameHeight)
{
    canvasWidth = std::max(canvasWidth, 0);
    canvasHeight = std::max(canvasHeight, 0);
    if (frameWidth <= 0 || frameHeight <= 0 || canvasWidth == 0 || canvasHeight == 0)
        return {0, 0, canvasWidth, canvasHeight};
    // Compare the shapes in 64 bits: canvas and frame sizes multiply past 2^31.
    const int64_t byWidth = int64_t(canvasWidth) * frameHeight;
    const int64_t byHeight = int64_t(canvasHeight) * frameWidth;
    VideoArea area;
    // A canvas wider than the frame is limited by its height. Canvas 1920x1080 with frame 1024x768
    // compares 1474560 to 1105920, so the height stays 1080, the width is 1105920 / 768 = 1440 and
    // x becomes 240.
    if (byWidth > byHeight) {
        area.height = canvasHeight;
        area.width = static_cast<int>(byHeight / frameHeight);
    } else {
        area.width = canvasWidth;
        area.height = static_cast<int>(byWidth / frameWidth);
    }
    area.x = (canvasWidth - area.width) / 2;
    area.y = (canvasHeight - area.height) / 2;
    return area;
}

int16_t absoluteAxis(int position, int extent)
{
    if (extent <= 0)
        return 0;
    // Computed in double and passed through single precision, as the dongle's users have
    // always seen it; the clamp keeps the float->int conversion defined.
    const float scaled = static_cast<float>(position * static_cast<double>(kAbsoluteMax) / extent);
    if (!(scaled > 0))
        return 0;
    if (scaled >= kAbsoluteMax)
        return kAbsoluteMax;
    return static_cast<int16_t>(scaled);
}

int relativeFactor(int displayExtent, int extent)
{
    if (extent <= 0 || displayExtent <= 0)
        return 1;
    // Display 1920 over a canvas of 800 gives 1.2, rounded up to 2; a canvas of 960 gives exactly
    // 1.
    return std::max(1, static_cast<int>(std::ceil(0.5 * displayExtent / extent)));
}

int16_t relativeDelta(int from, int to, int factor)
{
    // Widened before subtracting, so distant positions cannot overflow. From 100 to 160 with
    // factor 3 is 180, sent as 127.
    const int64_t delta = (int64_t(to) - from) * factor;
    return static_cast<int16_t>(std::clamp<int64_t>(delta, -kRelativeMax, kRelativeMax));
}

int8_t wheelSteps(int rotation)
{
    const double steps = std::ceil(rotation / 5.0);
    return static_cast<int8_t>(std::clamp(steps, double(-kRelativeMax), double(kRelativeMax)));
}

}
