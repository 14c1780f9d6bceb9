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
