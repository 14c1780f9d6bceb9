#pragma once
// The arithmetic between the pointer over the video and the emulator's mouse reports.

#include <cstdint>

namespace mousemath {

constexpr int kAbsoluteMax = 32767;
constexpr int kRelativeMax = 127;

// Where the video is drawn inside the panel, in physical pixels.
struct VideoArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The largest area of the frame's shape centred in the canvas (black bars left and right or
// above and below); the whole canvas when the frame size is not known.
VideoArea letterbox(int canvasWidth, int canvasHeight, int frameWidth, int frameHeight);

// A position over an extent of pixels as an absolute axis value: pos x 32767 / extent,
// truncated, kept inside 0..32767 (a drag past the edge stays at the edge); 0 for an
// empty extent.
int16_t absoluteAxis(int position, int extent);

// Target pixels per canvas pixel in relative mode: a canvas smaller than half the display
// moves the target pointer further; at least 1.
int relativeFactor(int displayExtent, int extent);

// A movement scaled by the factor and kept within -127..127.
int16_t relativeDelta(int from, int to, int factor);

// One wheel notch (rotation 120) is 24 steps; kept within -127..127.
int8_t wheelSteps(int rotation);

}
