#pragma once
// Plain records of the capture layer.
#include <cstddef>
#include <cstdint>

// One entry of a capture device's flattened format list (pixel format x frame size x
// frame interval). fps is the interval rounded to whole frames per second; bpp is
// informative only.
struct CaptureFormat {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fourcc = 0;
    uint32_t fps = 0;
    uint32_t bpp = 0;
};

// What a frame capture came to; never a crash, whatever the device or the frame holds.
enum class CaptureStatus {
    Ok,
    NoFrame,         // nothing new since the last capture
    NoStream,        // unknown or closed stream id
    NotMjpeg,        // the stream's format is not Motion-JPEG
    CorruptFrame,    // the frame is not a decodable JPEG (truncated, damaged, empty)
    SizeMismatch,    // the JPEG's own size differs from the stream's
    BufferTooSmall,  // the caller's buffer holds less than width x height x 3
    DeviceGone,      // the device stopped delivering (unplugged, stream error)
};

const char* captureStatusText(CaptureStatus status);

// How a decoded frame is laid out: 3 bytes R, G, B per pixel, or 4 bytes R, G, B and a
// fourth byte of no meaning (rows of whole words, which a GPU takes without converting).
enum class PixelLayout { Rgb24, Rgbx32 };

constexpr size_t bytesPerPixel(PixelLayout layout) { return layout == PixelLayout::Rgbx32 ? 4 : 3; }

// A picture decoded at 1/1, 1/2, 1/4 or 1/8 of the frame's size in each direction: the
// decoder scales in the DCT domain, several times faster than decoding the whole frame.
enum class DecodeScale : uint32_t { Full = 1, Half = 2, Quarter = 4, Eighth = 8 };

// One side of the scaled picture: rounded up, as the decoder does (1366 / 2 = 683, 37 / 8 = 5).
constexpr uint32_t scaledDimension(uint32_t size, DecodeScale scale)
{
    const uint32_t d = static_cast<uint32_t>(scale);
    return size / d + (size % d != 0 ? 1 : 0);
}

constexpr uint32_t fourccCode(char a, char b, char c, char d)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8)
        | (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}

constexpr uint32_t kFourccMjpeg = fourccCode('M', 'J', 'P', 'G');
