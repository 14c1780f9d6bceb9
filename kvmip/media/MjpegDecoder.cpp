#include "kvmip/media/MjpegDecoder.h"

#include <turbojpeg.h>

#include "kvmip/media/JpegHuffman.h"

namespace {
// A frame cut short loses its end-of-image marker; devices may pad a whole frame after it.
bool hasEndOfImage(const uint8_t* jpeg, size_t size)
{
    constexpr size_t kPaddingLookBack = 4096;
    const size_t stop = size > kPaddingLookBack ? size - kPaddingLookBack : 0;
    for (size_t i = size - 1; i > stop; --i) {
        if (jpeg[i] == 0xD9 && jpeg[i - 1] == 0xFF)
            return true;
    }
    return false;
}
}

MjpegDecoder::MjpegDecoder() : handle(tjInitDecompress()) {}

MjpegDecoder::~MjpegDecoder()
{
    if (handle)
        tjDestroy(static_cast<tjhandle>(handle));
}

// TurboJPEG leaves a handle unusable after some fatal errors (every later header read
// fails the same way), so a damaged frame must not stop the stream for good.
void MjpegDecoder::reset()
{
    if (handle)
        tjDestroy(static_cast<tjhandle>(handle));
    handle = tjInitDecompress();
}

void MjpegDecoder::reserve(size_t maxFrameSize)
{
    patched.reserve(maxFrameSize + standardHuffmanSegmentSize());
}

CaptureStatus MjpegDecoder::decode(const uint8_t* jpeg, size_t size, uint32_t width, uint32_t height, uint8_t* out,
                                   size_t outSize, PixelLayout layout, DecodeScale scale)
{
    const size_t bpp = bytesPerPixel(layout);
    if (!handle || !jpeg || size < 4 || size > 0x7FFFFFFFu)
        return CaptureStatus::CorruptFrame;
    const uint32_t outWidth = scaledDimension(width, scale), outHeight = scaledDimension(height, scale);
    if (width == 0 || height == 0 || outSize / bpp / outWidth < outHeight)
        return CaptureStatus::BufferTooSmall;
    tjhandle tj = static_cast<tjhandle>(handle);
    if (jpegLacksHuffmanTables(jpeg, size)) {
        const size_t need = size + standardHuffmanSegmentSize();
        if (patched.size() < need)
            patched.resize(need);
        const size_t n = insertStandardHuffmanTables(jpeg, size, patched.data(), patched.size());
        if (n == 0)
            return CaptureStatus::CorruptFrame;
        jpeg = patched.data();
        size = n;
    }
    int w = 0, h = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(tj, jpeg, static_cast<unsigned long>(size), &w, &h, &subsampling, &colorspace) != 0) {
        reset();
        return CaptureStatus::CorruptFrame;
    }
    if (w <= 0 || h <= 0)
        return CaptureStatus::CorruptFrame;
    // The frame's own size, not the scaled one: a frame of another size is refused even
    // where its scaled picture would fit.
    if (static_cast<uint32_t>(w) != width || static_cast<uint32_t>(h) != height)
        return CaptureStatus::SizeMismatch;
    const int pixelFormat = layout == PixelLayout::Rgbx32 ? TJPF_RGBX : TJPF_RGB;
    // Asked for a smaller picture, TurboJPEG picks the largest of its scaling factors that
    // fits, which for 1/2, 1/4 and 1/8 gives exactly these sides.
    const int ow = static_cast<int>(outWidth), oh = static_cast<int>(outHeight);
    // The fast DCT, and chroma widened by repeating each sample with the colour conversion in
    // the same pass in place of interpolating first: at 1080p 4:2:2 this saves a tenth of the
    // decode, and the picture is as close to what the card encoded (within a hundredth of a dB
    // on a busy desktop, closer on flat colours whose edges fall on even columns).
    constexpr int kFlags = TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE;
    if (tjDecompress2(tj, jpeg, static_cast<unsigned long>(size), out, ow, ow * static_cast<int>(bpp), oh, pixelFormat,
                      kFlags) != 0) {
        // Damaged data inside a whole frame (a warning) still leaves a picture worth showing;
        // a frame cut short, or a fatal error, does not.
        if (tjGetErrorCode(tj) != TJERR_WARNING) {
            reset();
            return CaptureStatus::CorruptFrame;
        }
        if (!hasEndOfImage(jpeg, size))
            return CaptureStatus::CorruptFrame;
    }
    return CaptureStatus::Ok;
}

const char* captureStatusText(CaptureStatus status)
{
    switch (status) {
    case CaptureStatus::Ok: return "ok";
    case CaptureStatus::NoFrame: return "no new frame";
    case CaptureStatus::NoStream: return "no such stream";
    case CaptureStatus::NotMjpeg: return "the stream is not Motion-JPEG";
    case CaptureStatus::CorruptFrame: return "the frame is not a decodable JPEG";
    case CaptureStatus::SizeMismatch: return "the frame's size differs from the stream's";
    case CaptureStatus::BufferTooSmall: return "the frame buffer is too small";
    case CaptureStatus::DeviceGone: return "the capture device stopped delivering";
    }
    return "unknown";
}
