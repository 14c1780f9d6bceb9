// Motion-JPEG decoding: the picture comes back, frames without Huffman tables decode like
// the original, and every kind of bad frame is a status with the caller's buffer untouched.
#include <gtest/gtest.h>

#include <random>

#include "kvmip/media/JpegHuffman.h"
#include "kvmip/media/MjpegDecoder.h"
#include "tests/support/media/TestJpeg.h"

namespace {
struct Frame {
    uint32_t width, height;
    std::vector<uint8_t> rgb, jpeg;
    Frame(uint32_t w, uint32_t h, bool sub422 = true)
        : width(w), height(h), rgb(testPattern(w, h, 3)), jpeg(encodeJpeg(rgb, w, h, 90, sub422))
    {
    }
    std::vector<uint8_t> out() const { return std::vector<uint8_t>(static_cast<size_t>(width) * height * 3, 0xEE); }
};

bool untouched(const std::vector<uint8_t>& buffer)
{
    for (uint8_t b : buffer) {
        if (b != 0xEE)
            return false;
    }
    return true;
}
}

TEST(MjpegDecoder, DecodesThePictureAtOddWidthsAndBothSubsamplings)
{
    for (auto [w, h, sub] : {std::tuple{640u, 480u, true}, {1366u, 768u, true}, {1366u, 768u, false}, {99u, 37u, true}}) {
        Frame f(w, h, sub);
        auto out = f.out();
        MjpegDecoder decoder;
        ASSERT_EQ(decoder.decode(f.jpeg.data(), f.jpeg.size(), w, h, out.data(), out.size()), CaptureStatus::Ok)
            << w << "x" << h;
        // Flat colour bars survive JPEG almost exactly (the bar edges blur a little).
        EXPECT_LE(meanChannelDifference(out, f.rgb), 10.0) << w << "x" << h;
        const size_t mid = (static_cast<size_t>(h) / 8 * w + w / 16) * 3;  // inside the first (white) bar
        EXPECT_GE(out[mid], 240);
        EXPECT_GE(out[mid + 1], 240);
        EXPECT_GE(out[mid + 2], 240);
    }
}

TEST(MjpegDecoder, FourBytePixelsCarryTheSamePictureAndTheBufferBoundHolds)
{
    for (auto [w, h] : {std::pair{1366u, 768u}, {99u, 37u}}) {
        Frame f(w, h, true);
        MjpegDecoder decoder;
        auto rgb = f.out();
        std::vector<uint8_t> rgbx(static_cast<size_t>(w) * h * 4, 0x11);
        ASSERT_EQ(decoder.decode(f.jpeg.data(), f.jpeg.size(), w, h, rgb.data(), rgb.size()), CaptureStatus::Ok);
        ASSERT_EQ(decoder.decode(f.jpeg.data(), f.jpeg.size(), w, h, rgbx.data(), rgbx.size(), PixelLayout::Rgbx32),
                  CaptureStatus::Ok);
        size_t differing = 0;
        for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i)
            differing += rgbx[i * 4] != rgb[i * 3] || rgbx[i * 4 + 1] != rgb[i * 3 + 1] || rgbx[i * 4 + 2] != rgb[i * 3 + 2];
        EXPECT_EQ(differing, 0u) << w << "x" << h;
        // A buffer sized for three-byte pixels is too small for four.
        std::vector<uint8_t> small(static_cast<size_t>(w) * h * 3, 0x22);
        EXPECT_EQ(decoder.decode(f.jpeg.data(), f.jpeg.size(), w, h, small.data(), small.size(), PixelLayout::Rgbx32),
                  CaptureStatus::BufferTooSmall);
        EXPECT_EQ(small, std::vector<uint8_t>(small.size(), 0x22));
    }
}

TEST(MjpegDecoder, FrameWithoutHuffmanTablesDecodesLikeTheOriginal)
{
    Frame f(320, 240);
    const auto stripped = stripHuffmanTables(f.jpeg);
    ASSERT_LT(stripped.size(), f.jpeg.size());
    EXPECT_FALSE(jpegLacksHuffmanTables(f.jpeg.data(), f.jpeg.size()));
    EXPECT_TRUE(jpegLacksHuffmanTables(stripped.data(), stripped.size()));

    MjpegDecoder decoder;
    auto original = f.out(), fromStripped = f.out();
    ASSERT_EQ(decoder.decode(f.jpeg.data(), f.jpeg.size(), 320, 240, original.data(), original.size()), CaptureStatus::Ok);
    ASSERT_EQ(decoder.decode(stripped.data(), stripped.size(), 320, 240, fromStripped.data(), fromStripped.size()),
              CaptureStatus::Ok);
    // The encoder's default tables are the standard ones: the inserted tables must match
    // them bit for bit, or the picture would differ.
    EXPECT_EQ(fromStripped, original);

    // The inserted segment sits right before the scan and the rest is unchanged.
    std::vector<uint8_t> patched(stripped.size() + standardHuffmanSegmentSize());
    ASSERT_EQ(insertStandardHuffmanTables(stripped.data(), stripped.size(), patched.data(), patched.size()),
              patched.size());
    EXPECT_FALSE(jpegLacksHuffmanTables(patched.data(), patched.size()));
    EXPECT_EQ(insertStandardHuffmanTables(stripped.data(), stripped.size(), patched.data(), patched.size() - 1), 0u);
}

TEST(MjpegDecoder, BadFramesGiveAStatusAndLeaveTheBufferAlone)
{
    Frame f(320, 240);
    MjpegDecoder decoder;
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        uint32_t width, height;
        size_t bufferSize;
        CaptureStatus expected;
    };
    const size_t full = 320 * 240 * 3;
    std::vector<uint8_t> garbage(5000);
    std::mt19937 rng(7);
    for (auto& b : garbage)
        b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> headerOnly(f.jpeg.begin(), f.jpeg.begin() + 20);
    const std::vector<Case> cases = {
        {"empty", {}, 320, 240, full, CaptureStatus::CorruptFrame},
        {"garbage", garbage, 320, 240, full, CaptureStatus::CorruptFrame},
        {"header only", headerOnly, 320, 240, full, CaptureStatus::CorruptFrame},
        {"other size than the stream", f.jpeg, 640, 480, 640 * 480 * 3, CaptureStatus::SizeMismatch},
        {"buffer one byte short", f.jpeg, 320, 240, full - 1, CaptureStatus::BufferTooSmall},
        {"zero-sized stream", f.jpeg, 0, 0, full, CaptureStatus::BufferTooSmall},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> out(std::max<size_t>(c.bufferSize, 1), 0xEE);
        EXPECT_EQ(decoder.decode(c.data.data(), c.data.size(), c.width, c.height, out.data(), c.bufferSize), c.expected)
            << c.name;
        EXPECT_TRUE(untouched(out)) << c.name;
    }
}

TEST(MjpegDecoder, TruncatedFramesAreRefusedButPaddedOnesDecode)
{
    Frame f(320, 240);
    MjpegDecoder decoder;
    auto out = f.out();
    for (size_t keep : {f.jpeg.size() / 2, f.jpeg.size() - 2, f.jpeg.size() * 9 / 10}) {
        std::vector<uint8_t> cut(f.jpeg.begin(), f.jpeg.begin() + static_cast<long>(keep));
        EXPECT_EQ(decoder.decode(cut.data(), cut.size(), 320, 240, out.data(), out.size()), CaptureStatus::CorruptFrame)
            << keep;
    }
    // Devices commonly pad a frame after its end marker.
    auto padded = f.jpeg;
    padded.resize(padded.size() + 1000, 0);
    EXPECT_EQ(decoder.decode(padded.data(), padded.size(), 320, 240, out.data(), out.size()), CaptureStatus::Ok);
}

TEST(MjpegDecoder, DamagedScanDataNeverCrashes)
{
    Frame f(160, 120);
    MjpegDecoder decoder;
    std::mt19937 rng(11);
    auto out = f.out();
    int ok = 0, refused = 0;
    for (int round = 0; round < 300; ++round) {
        auto damaged = f.jpeg;
        for (int k = 0; k < 1 + round % 8; ++k)
            damaged[2 + rng() % (damaged.size() - 2)] = static_cast<uint8_t>(rng());
        const CaptureStatus s = decoder.decode(damaged.data(), damaged.size(), 160, 120, out.data(), out.size());
        (s == CaptureStatus::Ok ? ok : refused) += 1;
        EXPECT_TRUE(s == CaptureStatus::Ok || s == CaptureStatus::CorruptFrame || s == CaptureStatus::SizeMismatch);
    }
    EXPECT_EQ(ok + refused, 300);
    // The decoder is still good for a whole frame afterwards.
    EXPECT_EQ(decoder.decode(f.jpeg.data(), f.jpeg.size(), 160, 120, out.data(), out.size()), CaptureStatus::Ok);
}

namespace {
// The pattern shrunk by averaging d x d blocks (cut short at the right and bottom edges), as
// RGB24: what a decoder scaling in the DCT domain should come close to.
std::vector<uint8_t> boxShrunk(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h, uint32_t d, uint32_t ow,
                               uint32_t oh)
{
    std::vector<uint8_t> out(static_cast<size_t>(ow) * oh * 3);
    for (uint32_t y = 0; y < oh; ++y) {
        for (uint32_t x = 0; x < ow; ++x) {
            for (int c = 0; c < 3; ++c) {
                unsigned sum = 0, n = 0;
                for (uint32_t sy = y * d; sy < std::min(h, y * d + d); ++sy)
                    for (uint32_t sx = x * d; sx < std::min(w, x * d + d); ++sx, ++n)
                        sum += rgb[(static_cast<size_t>(sy) * w + sx) * 3 + c];
                out[(static_cast<size_t>(y) * ow + x) * 3 + c] = static_cast<uint8_t>(n ? sum / n : 0);
            }
        }
    }
    return out;
}
}

TEST(MjpegDecoder, ScaledDecodesHaveTheSidesRoundedUpAndTheShrunkPicture)
{
    struct Case {
        uint32_t width, height;
        DecodeScale scale;
        uint32_t outWidth, outHeight;
        PixelLayout layout;
    };
    const std::vector<Case> cases = {
        {1920, 1080, DecodeScale::Half, 960, 540, PixelLayout::Rgbx32},
        {1366, 768, DecodeScale::Half, 683, 384, PixelLayout::Rgbx32},
        {1366, 768, DecodeScale::Quarter, 342, 192, PixelLayout::Rgb24},
        {1280, 720, DecodeScale::Eighth, 160, 90, PixelLayout::Rgbx32},
        {99, 37, DecodeScale::Half, 50, 19, PixelLayout::Rgb24},
        {99, 37, DecodeScale::Eighth, 13, 5, PixelLayout::Rgbx32},
        {640, 480, DecodeScale::Full, 640, 480, PixelLayout::Rgbx32},
    };
    MjpegDecoder decoder;  // one decoder for every size and scale, as a stream keeps one
    for (const Case& c : cases) {
        const uint32_t d = static_cast<uint32_t>(c.scale);
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " at 1/" << d);
        EXPECT_EQ(scaledDimension(c.width, c.scale), c.outWidth);
        EXPECT_EQ(scaledDimension(c.height, c.scale), c.outHeight);
        // Chroma at half width spreads a narrow bar's colour over its neighbours once shrunk
        // to a few pixels: the tiny frames are encoded with full chroma.
        Frame f(c.width, c.height, c.width > 100);
        const size_t bpp = bytesPerPixel(c.layout);
        const size_t picture = static_cast<size_t>(c.outWidth) * c.outHeight * bpp;

        // One byte short of the scaled picture is refused, the buffer untouched.
        std::vector<uint8_t> small(picture - 1, 0xEE);
        EXPECT_EQ(decoder.decode(f.jpeg.data(), f.jpeg.size(), c.width, c.height, small.data(), small.size(), c.layout,
                                 c.scale),
                  CaptureStatus::BufferTooSmall);
        EXPECT_TRUE(untouched(small));

        // A buffer with room to spare (the panel's holds a whole frame): nothing is written
        // past the picture, whose rows are packed at the scaled width.
        std::vector<uint8_t> out(picture + 4096, 0xEE);
        ASSERT_EQ(decoder.decode(f.jpeg.data(), f.jpeg.size(), c.width, c.height, out.data(), out.size(), c.layout,
                                 c.scale),
                  CaptureStatus::Ok);
        EXPECT_TRUE(untouched(std::vector<uint8_t>(out.begin() + static_cast<long>(picture), out.end())));
        std::vector<uint8_t> rgb(static_cast<size_t>(c.outWidth) * c.outHeight * 3);
        for (size_t i = 0; i < static_cast<size_t>(c.outWidth) * c.outHeight; ++i)
            std::copy_n(&out[i * bpp], 3, &rgb[i * 3]);
        // A sheared or shifted picture is far off.
        EXPECT_LE(meanChannelDifference(rgb, boxShrunk(f.rgb, c.width, c.height, d, c.outWidth, c.outHeight)), 4.0);
    }
}

TEST(MjpegDecoder, AFrameOfAnotherSizeIsRefusedEvenWhereItsScaledPictureWouldFit)
{
    // The stream says 640 x 480; a 320 x 240 frame at 1/2 would fill a 320 x 240 buffer exactly.
    MjpegDecoder decoder;
    Frame small(320, 240), large(1280, 960);
    struct Case {
        const char* name;
        const Frame& frame;
        DecodeScale scale;
    };
    for (const Case& c : {Case{"smaller frame at 1/2", small, DecodeScale::Half},
                          Case{"smaller frame at 1/8", small, DecodeScale::Eighth},
                          Case{"larger frame at 1/2", large, DecodeScale::Half}}) {
        std::vector<uint8_t> out(640 * 480 * 4, 0xEE);
        EXPECT_EQ(decoder.decode(c.frame.jpeg.data(), c.frame.jpeg.size(), 640, 480, out.data(), out.size(),
                                 PixelLayout::Rgbx32, c.scale),
                  CaptureStatus::SizeMismatch)
            << c.name;
        EXPECT_TRUE(untouched(out)) << c.name;
    }
    // Frames without Huffman tables scale the same as whole ones.
    Frame f(640, 480);
    const auto stripped = stripHuffmanTables(f.jpeg);
    std::vector<uint8_t> a(320 * 240 * 4), b(320 * 240 * 4);
    ASSERT_EQ(decoder.decode(f.jpeg.data(), f.jpeg.size(), 640, 480, a.data(), a.size(), PixelLayout::Rgbx32,
                             DecodeScale::Half),
              CaptureStatus::Ok);
    ASSERT_EQ(decoder.decode(stripped.data(), stripped.size(), 640, 480, b.data(), b.size(), PixelLayout::Rgbx32,
                             DecodeScale::Half),
              CaptureStatus::Ok);
    EXPECT_EQ(a, b);
}
