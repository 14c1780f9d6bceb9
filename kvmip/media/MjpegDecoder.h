#pragma once
// Decodes one Motion-JPEG frame into RGB24 or RGBX (top row first) with TurboJPEG, whole or
// scaled down. One decoder per
// stream: the handle and the scratch space for frames without Huffman tables are kept, so
// a steady stream of frames allocates nothing.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kvmip/media/CaptureTypes.h"

class MjpegDecoder {
public:
    MjpegDecoder();
    ~MjpegDecoder();
    MjpegDecoder(const MjpegDecoder&) = delete;
    MjpegDecoder& operator=(const MjpegDecoder&) = delete;

    // The JPEG must be exactly width x height and out must hold the picture at the scale
    // (scaledDimension of each side, rows packed); anything else is refused before a byte of
    // out is written.
    CaptureStatus decode(const uint8_t* jpeg, size_t size, uint32_t width, uint32_t height, uint8_t* out,
                         size_t outSize, PixelLayout layout = PixelLayout::Rgb24,
                         DecodeScale scale = DecodeScale::Full);

    // Room for frames up to this size, so the first frame without Huffman tables does
    // not allocate either.
    void reserve(size_t maxFrameSize);

private:
    void reset();

    void* handle;
    std::vector<uint8_t> patched;
};
