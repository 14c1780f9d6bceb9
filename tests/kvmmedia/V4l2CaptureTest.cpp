// The V4L2 capture layer over a scripted device: which nodes count, the unique id, the
// flattened format list, negotiation, the buffer rotation, newest-frame-only decoding and
// every way a device or a frame can go wrong.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/CaptureDeviceId.h"
#include "kvmip/media/MjpegDecoder.h"
#include "kvmip/media/V4l2Capture.h"
#include "kvmip/media/VideoFormats.h"
#include "tests/support/media/FakeV4l2Io.h"
#include "tests/support/media/TestJpeg.h"

namespace {
constexpr uint32_t kYuyv = fourccCode('Y', 'U', 'Y', 'V');
const std::string kCard = "/dev/video2";

// A card with five flattened formats: two rates at 1920x1080, two at 64x48 and one YUYV entry,
// which gets index 4. Tests use these indices directly, so a change in the order or number of
// entries here breaks them. Intervals are seconds per frame as fractions, so {1, 60} is 60 fps.
FakeV4l2Node captureCard()
{
    FakeV4l2Node n;
    n.path = kCard;
    n.bufferLength = 1 << 20;
    n.formats = {
        {kFourccMjpeg, {{1920, 1080, {{1, 60}, {1, 30}}, false}, {64, 48, {{1, 30}, {1001, 30000}}, false}}},
        {kYuyv, {{640, 480, {{1, 30}}, false}}},
    };
    return n;
}

// Gives each test a fresh fake with an output node, a laptop camera and the capture card. The
// output node takes no device index, so the camera is device 0 and the card is device 1 in the
// tests that use this fake.
struct CaptureFixture : ::testing::Test {
    std::shared_ptr<FakeV4l2Io> io = std::make_shared<FakeV4l2Io>();

    void SetUp() override
    {
        FakeV4l2Node output;
        output.path = "/dev/video0";
        output.capture = false;
        io->addNode(output);
        FakeV4l2Node other = captureCard();
        other.path = "/dev/video1";
        other.card = "Laptop Camera";
        other.busInfo = "usb-0000:00:14.0-5";
        io->addNode(other);
        io->addNode(captureCard());
    }

    // The index of the small Motion-JPEG format at 30 fps on the card.
    static int smallFormat(V4l2Capture& cap, int device)
    {
        // Returns the first match. Two entries fit, at indices 2 and 3, and the search stops at 2,
        // whose interval is exactly 1/30.
        for (int f = 0; f < cap.formatCount(device); ++f) {
            CaptureFormat info;
            if (cap.formatInfo(device, f, info) && info.width == 64 && info.fourcc == kFourccMjpeg)
                return f;
        }
        return -1;
    }

    // The number n selects the test pattern, so frames with different numbers can be told apart
    // after decoding, and the same number can be encoded again as a reference.
    static std::vector<uint8_t> frame(uint32_t n, uint32_t w = 64, uint32_t h = 48)
    {
        return encodeJpeg(testPattern(w, h, n), w, h, 90);
    }

    // Hands a frame in once the layer has a buffer queued (it re-queues on its own thread).
    void deliver(const std::vector<uint8_t>& data, bool error = false, int64_t bytesUsed = -1)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The fake refuses a frame while no buffer is queued, so this retries for up to ten
        // seconds. The assertion on the deadline returns from this helper, not from the calling
        // test.
        while (!io->deliver(kCard, data, error, bytesUsed)) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "no buffer queued";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};
}

TEST_F(CaptureFixture, CountsCaptureNodesAndNamesThemLikeTheDeviceMonitor)
{
    V4l2Capture cap(io);
    // Three nodes exist, but the output node isn't counted.
    ASSERT_EQ(cap.deviceCount(), 2);
    EXPECT_EQ(cap.deviceUniqueId(0), "/dev/video1 Laptop Camera usb-0000:00:14.0-5");
    EXPECT_EQ(cap.deviceUniqueId(1), "/dev/video2 QX Capture usb-vhci_hcd.0-1");
    // Both sides must build the same string, or an id taken from one could not be found through
    // the other.
    EXPECT_EQ(cap.deviceUniqueId(1), captureDeviceId(kCard, "QX Capture", "usb-vhci_hcd.0-1"));
    EXPECT_EQ(cap.findDevice("/dev/video2 QX Capture usb-vhci_hcd.0-1"), 1);
    // The id has to match as a whole: path and card name without the bus part find nothing.
    EXPECT_EQ(cap.findDevice("/dev/video2 QX Capture"), -1);
    // Valid indices are 0 and 1 here. Past the end, the id is empty and the format count is -1,
    // which stays distinct from a device with zero formats.
    EXPECT_EQ(cap.deviceUniqueId(2), "");
    EXPECT_EQ(cap.formatCount(2), -1);
    EXPECT_EQ(cap.formatCount(-1), -1);
    // Listing devices and formats must not leave a node open.
    EXPECT_EQ(io->openDescriptors(), 0);
}

TEST_F(CaptureFixture, FlattensFormatsInTheDriversOrderAndTheSameEveryTime)
{
    V4l2Capture cap(io);
    ASSERT_EQ(cap.formatCount(1), 5);
    // Each row is width, height, fourcc, fps and bits per pixel, at its flattened index.
    // 30000/1001 is about 29.97, so index 3 reads the same as index 2; both stay listed, because
    // dropping one would shift the YUYV entry away from index 4.
    const std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>> expected = {
        {1920, 1080, kFourccMjpeg, 60, 24}, {1920, 1080, kFourccMjpeg, 30, 24}, {64, 48, kFourccMjpeg, 30, 24},
        {64, 48, kFourccMjpeg, 30, 24},  // 1001/30000 rounds to 30
        {640, 480, kYuyv, 30, 16}};
    std::vector<std::optional<CaptureFormat>> all;
    for (int f = 0; f < 5; ++f) {
        CaptureFormat i;
        ASSERT_TRUE(cap.formatInfo(1, f, i));
        EXPECT_EQ(std::make_tuple(i.width, i.height, i.fourcc, i.fps, i.bpp), expected[f]) << f;
        all.push_back(i);
    }
    CaptureFormat none;
    // With five formats, 5 is the first index past the end.
    EXPECT_FALSE(cap.formatInfo(1, 5, none));
    EXPECT_FALSE(cap.formatInfo(1, -1, none));

    // A second context (a later run) lists the same formats at the same indices.
    V4l2Capture again(io);
    for (int f = 0; f < 5; ++f) {
        CaptureFormat i;
        ASSERT_TRUE(again.formatInfo(1, f, i));
        EXPECT_EQ(std::make_tuple(i.width, i.height, i.fourcc, i.fps, i.bpp), expected[f]);
    }
    // What the panel makes of it.
    const auto list = buildVideoFormats(all);
    // Five device formats become ten entries, so a position in this list is not a device format
    // index.
    ASSERT_EQ(list.size(), 10u);
    EXPECT_EQ(chooseDefaultFormat(list), videoFormatKey(30, 0));
}

TEST_F(CaptureFixture, StepwiseSizesContributeTheirLargestSize)
{
    FakeV4l2Node n;
    n.path = "/dev/video7";
    n.formats = {{kFourccMjpeg, {{800, 600, {{1, 20}}, true}}}};
    // A separate fake without the fixture's nodes, which makes this node device 0.
    auto solo = std::make_shared<FakeV4l2Io>();
    solo->addNode(n);
    V4l2Capture cap(solo);
    ASSERT_EQ(cap.formatCount(0), 1);
    CaptureFormat i;
    ASSERT_TRUE(cap.formatInfo(0, 0, i));
    EXPECT_EQ(std::make_tuple(i.width, i.height, i.fps), std::make_tuple(800u, 600u, 20u));
}

TEST_F(CaptureFixture, StreamsRotateEveryBufferAndDecodeOnlyTheNewestFrame)
{
    V4l2Capture cap(io);
    const int fmt = smallFormat(cap, 1);
    const int stream = cap.openStream(1, fmt);
    ASSERT_GT(stream, 0);
    EXPECT_FALSE(cap.hasNewFrame(stream));
    std::vector<uint8_t> rgb(64 * 48 * 3);
    EXPECT_EQ(cap.captureFrame(stream, rgb.data(), rgb.size()), CaptureStatus::NoFrame);

    // Each frame is captured before the next is delivered, so none is replaced and each must
    // decode. Ten frames over four buffers make the rotation wrap twice.
    for (uint32_t n = 0; n < 10; ++n) {
        deliver(frame(n));
        ASSERT_TRUE(cap.waitForFrame(stream, 10000));
        ASSERT_EQ(cap.captureFrame(stream, rgb.data(), rgb.size()), CaptureStatus::Ok);
        EXPECT_FALSE(cap.hasNewFrame(stream));
    }
    V4l2StreamStats stats;
    ASSERT_TRUE(cap.streamStats(stream, stats));
    EXPECT_EQ(stats.buffers, 4u);
    // One bit for each buffer index: 0xF has bits 0 to 3 set, so each of the four buffers has
    // delivered at least once.
    EXPECT_EQ(stats.buffersSeen, 0xFu);
    EXPECT_EQ(stats.frames, 10u);
    // Two full rounds of four, then 0 and 1. This order holds only if buffers are queued again in
    // the order they came out.
    EXPECT_EQ(io->dequeueOrder(kCard), (std::vector<uint32_t>{0, 1, 2, 3, 0, 1, 2, 3, 0, 1}));

    // Three frames arrive before the panel looks: the newest is shown, the others never decoded.
    for (uint32_t n = 20; n < 23; ++n)
        deliver(frame(n));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // waitForFrame can return when the first of the three is in, so the loop watches the counter
    // instead: 10 earlier frames plus 3 make 13. The counter covers arrivals, including frames
    // that are replaced before anyone captures them.
    while (cap.streamStats(stream, stats) && stats.frames < 13 && std::chrono::steady_clock::now() < deadline)
        cap.waitForFrame(stream, 100);
    ASSERT_EQ(stats.frames, 13u);
    ASSERT_EQ(cap.captureFrame(stream, rgb.data(), rgb.size()), CaptureStatus::Ok);
    std::vector<uint8_t> expected(rgb.size());
    // Decoding frame 22 separately gives the exact bytes to expect; frame 20 or 21 on screen would
    // differ.
    MjpegDecoder reference;
    const auto newest = frame(22);
    ASSERT_EQ(reference.decode(newest.data(), newest.size(), 64, 48, expected.data(), expected.size()), CaptureStatus::Ok);
    EXPECT_EQ(rgb, expected);
    // A capture uses up the pending frame, and the two older ones must not surface afterwards.
    EXPECT_EQ(cap.captureFrame(stream, rgb.data(), rgb.size()), CaptureStatus::NoFrame);

    // Four-byte pixels, decoded directly and widened by the generic path, match the picture.
    std::vector<uint8_t> direct(64 * 48 * 4), widened(64 * 48 * 4);
    deliver(frame(22));
    ASSERT_TRUE(cap.waitForFrame(stream, 10000));
    ASSERT_EQ(cap.captureFrameRgbx(stream, direct.data(), direct.size()), CaptureStatus::Ok);
    deliver(frame(22));
    ASSERT_TRUE(cap.waitForFrame(stream, 10000));
    // The qualified name bypasses virtual dispatch and runs the base class version. The same
    // picture was delivered a second time because the direct capture had used up the first.
    ASSERT_EQ(cap.CaptureBackend::captureFrameRgbx(stream, widened.data(), widened.size()), CaptureStatus::Ok);
    EXPECT_EQ(direct, widened);
    // Comparing the two results alone would miss a mistake they share, so both are tied to the
    // three-byte picture: pixel i starts at i * 4 here and at i * 3 there. Checking channels 0 and
    // 2 also catches swapped red and blue.
    for (size_t i = 0; i < 64 * 48; ++i) {
        ASSERT_EQ(direct[i * 4], expected[i * 3]) << i;
        ASSERT_EQ(direct[i * 4 + 2], expected[i * 3 + 2]) << i;
    }
    EXPECT_EQ(cap.captureFrameRgbx(stream, direct.data(), direct.size()), CaptureStatus::NoFrame);

    cap.closeStream(stream);
    // The context is still alive, so the descriptor and the mappings must have been released by
    // closeStream itself.
    EXPECT_EQ(io->openDescriptors(), 0);
    EXPECT_EQ(io->mappedBuffers(), 0);
    EXPECT_EQ(cap.captureFrame(stream, rgb.data(), rgb.size()), CaptureStatus::NoStream);
    EXPECT_EQ(cap.streamStatus(stream), CaptureStatus::NoStream);
}

TEST_F(CaptureFixture, BadFramesFromTheDeviceGiveAStatusAndTheStreamGoesOn)
{
    V4l2Capture cap(io);
    const int stream = cap.openStream(1, smallFormat(cap, 1));
    ASSERT_GT(stream, 0);
    std::vector<uint8_t> rgb(64 * 48 * 3, 0xEE);
    const auto good = frame(1);
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        int64_t bytesUsed;
        CaptureStatus expected;
    };
    const std::vector<Case> cases = {
        {"truncated", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(good.size() / 2)), -1,
         CaptureStatus::CorruptFrame},
        {"wrong size", frame(1, 128, 96), -1, CaptureStatus::SizeMismatch},
        {"not a JPEG", std::vector<uint8_t>(4000, 0x42), -1, CaptureStatus::CorruptFrame},
        // The driver claims more bytes than its buffer has: bounded by the buffer.
        {"bytesused past the buffer", good, 1 << 30, CaptureStatus::Ok},
    };
    // Even a bad frame ends the wait with true: its content is judged when it is captured, not
    // when it arrives. In the last case the driver claims 1 << 30 bytes for a buffer of 1 << 20,
    // and the JPEG still decodes because what follows its end marker is ignored.
    for (const auto& c : cases) {
        deliver(c.data, false, c.bytesUsed);
        ASSERT_TRUE(cap.waitForFrame(stream, 10000)) << c.name;
        EXPECT_EQ(cap.captureFrame(stream, rgb.data(), rgb.size()), c.expected) << c.name;
    }
    // A buffer the driver marks as failed, or an empty one, is skipped.
    deliver(good, true);
    deliver(good, false, 0);
    // The good frame comes last so that there is something to wait for. Buffers come out in order,
    // so by then both skipped ones have been counted.
    deliver(good);
    ASSERT_TRUE(cap.waitForFrame(stream, 10000));
    EXPECT_EQ(cap.captureFrame(stream, rgb.data(), rgb.size()), CaptureStatus::Ok);
    V4l2StreamStats stats;
    ASSERT_TRUE(cap.streamStats(stream, stats));
    EXPECT_EQ(stats.skippedErrors, 2u);
    EXPECT_EQ(cap.streamStatus(stream), CaptureStatus::Ok);
}

TEST_F(CaptureFixture, DeviceVanishingMidStreamIsAStatus)
{
    V4l2Capture cap(io);
    const int stream = cap.openStream(1, smallFormat(cap, 1));
    ASSERT_GT(stream, 0);
    // This frame is left uncaptured on purpose, to see what becomes of a pending frame when the
    // device goes.
    deliver(frame(1));
    ASSERT_TRUE(cap.waitForFrame(stream, 10000));
    io->unplug(kCard);
    const auto start = std::chrono::steady_clock::now();
    // The loss is noticed some time after the unplug, so the status is polled. A pending frame may
    // end each wait early, which is why the loop keeps its own ten-second limit.
    while (cap.streamStatus(stream) != CaptureStatus::DeviceGone
           && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
        cap.waitForFrame(stream, 100);
    EXPECT_EQ(cap.streamStatus(stream), CaptureStatus::DeviceGone);
    std::vector<uint8_t> rgb(64 * 48 * 3);
    // The frame that arrived before is still shown once, then the status.
    EXPECT_EQ(cap.captureFrame(stream, rgb.data(), rgb.size()), CaptureStatus::Ok);
    EXPECT_EQ(cap.captureFrame(stream, rgb.data(), rgb.size()), CaptureStatus::DeviceGone);
    // The pending frame has been used up and no other can come, so the wait must report false.
    EXPECT_FALSE(cap.waitForFrame(stream, 5000));
    cap.closeStream(stream);
    EXPECT_EQ(io->openDescriptors(), 0);
    // Opening it again fails cleanly.
    EXPECT_EQ(cap.openStream(1, smallFormat(cap, 1)), -1);
}

TEST_F(CaptureFixture, StreamsThatCannotBeSetUpFailWithoutLeaks)
{
    {
        V4l2Capture cap(io);
        EXPECT_EQ(cap.openStream(1, 99), -1);
        EXPECT_EQ(cap.openStream(5, 0), -1);
    }
    // Each variant fails at a later stage than a bad index does, once the node is open, so the
    // setup has to undo what it has already done.
    for (int variant = 0; variant < 2; ++variant) {
        auto solo = std::make_shared<FakeV4l2Io>();
        FakeV4l2Node n = captureCard();
        if (variant == 0)
            n.forceWidth = 1280;  // the driver adjusts the size it was asked for
        else
            n.grantBuffers = 1;   // too few buffers for a rotation
        solo->addNode(n);
        V4l2Capture cap(solo);
        // Device 0 is the card here, as this fake has no other node. Format 0 asks for 1920x1080,
        // which the forced width of 1280 contradicts in the first variant.
        EXPECT_EQ(cap.openStream(0, 0), -1) << variant;
        EXPECT_EQ(solo->openDescriptors(), 0) << variant;
        EXPECT_EQ(solo->mappedBuffers(), 0) << variant;
    }
}

TEST_F(CaptureFixture, OtherFormatsStreamButAreNotDecoded)
{
    V4l2Capture cap(io);
    const int stream = cap.openStream(1, 4);  // YUYV 640x480
    ASSERT_GT(stream, 0);
    // YUYV takes two bytes per pixel: 640 * 480 * 2 is 614400 bytes, which fits the fake's buffer
    // of 1048576.
    std::vector<uint8_t> raw(640 * 480 * 2, 0x80);
    deliver(raw);
    ASSERT_TRUE(cap.waitForFrame(stream, 10000));
    std::vector<uint8_t> rgb(640 * 480 * 3);
    // The refusal must leave the frame pending, because takeRawFrame below fetches that same
    // frame.
    EXPECT_EQ(cap.captureFrame(stream, rgb.data(), rgb.size()), CaptureStatus::NotMjpeg);
    const uint8_t* data = nullptr;
    size_t size = 0;
    ASSERT_EQ(cap.takeRawFrame(stream, data, size), CaptureStatus::Ok);
    EXPECT_EQ(size, raw.size());
}

TEST_F(CaptureFixture, ClosingTheContextEndsItsStreams)
{
    {
        V4l2Capture cap(io);
        // Streams on two devices are open together, one of them with an uncaptured frame, and
        // neither is closed by hand: leaving the scope has to end both.
        ASSERT_GT(cap.openStream(1, smallFormat(cap, 1)), 0);
        ASSERT_GT(cap.openStream(0, 0), 0);
        deliver(frame(1));
    }
    EXPECT_EQ(io->openDescriptors(), 0);
    EXPECT_EQ(io->mappedBuffers(), 0);
}

TEST_F(CaptureFixture, ScaledCapturesDecodeTheNewestFrameSmallerAndOnlyThisLayerScales)
{
    V4l2Capture cap(io);
    ASSERT_TRUE(cap.decodesScaled());
    const int stream = cap.openStream(1, smallFormat(cap, 1));
    ASSERT_GT(stream, 0);
    // The caller's buffer holds a whole frame; the picture fills its start.
    std::vector<uint8_t> buffer(64 * 48 * 4, 0xEE);
    const auto jpeg = frame(5);
    MjpegDecoder reference;
    for (DecodeScale scale : {DecodeScale::Half, DecodeScale::Eighth, DecodeScale::Full}) {
        // For 64x48 at four bytes per pixel this gives 32 * 24 * 4 = 3072 bytes at half, 8 * 6 * 4
        // = 192 at an eighth and 12288 at full size.
        const size_t picture = static_cast<size_t>(scaledDimension(64, scale)) * scaledDimension(48, scale) * 4;
        std::vector<uint8_t> expected(picture);
        ASSERT_EQ(reference.decode(jpeg.data(), jpeg.size(), 64, 48, expected.data(), expected.size(),
                                   PixelLayout::Rgbx32, scale),
                  CaptureStatus::Ok);
        deliver(jpeg);
        ASSERT_TRUE(cap.waitForFrame(stream, 10000));
        ASSERT_EQ(cap.captureScaledFrameRgbx(stream, scale, buffer.data(), buffer.size()), CaptureStatus::Ok);
        // Compares the picture's own bytes only; what lies behind them in the larger buffer may be
        // left from an earlier round.
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin())) << static_cast<int>(scale);
        EXPECT_EQ(cap.captureScaledFrameRgbx(stream, scale, buffer.data(), buffer.size()), CaptureStatus::NoFrame);
    }
    // A frame of another size than the stream's is refused at any scale.
    deliver(frame(5, 128, 96));
    ASSERT_TRUE(cap.waitForFrame(stream, 10000));
    EXPECT_EQ(cap.captureScaledFrameRgbx(stream, DecodeScale::Half, buffer.data(), buffer.size()),
              CaptureStatus::SizeMismatch);

    // A back end without its own scaling decodes whole frames and refuses the rest, without
    // taking the frame: it is still there for a whole decode.
    deliver(jpeg);
    ASSERT_TRUE(cap.waitForFrame(stream, 10000));
    EXPECT_FALSE(cap.CaptureBackend::decodesScaled());
    // The buffer is large enough for a whole frame; BufferTooSmall is simply the status the base
    // class gives for a scale it can't produce.
    EXPECT_EQ(cap.CaptureBackend::captureScaledFrameRgbx(stream, DecodeScale::Quarter, buffer.data(), buffer.size()),
              CaptureStatus::BufferTooSmall);
    // Succeeds without a new delivery, which shows that the refusal above left the frame in place.
    EXPECT_EQ(cap.CaptureBackend::captureScaledFrameRgbx(stream, DecodeScale::Full, buffer.data(), buffer.size()),
              CaptureStatus::Ok);
    cap.closeStream(stream);
    EXPECT_EQ(cap.captureScaledFrameRgbx(stream, DecodeScale::Half, buffer.data(), buffer.size()),
              CaptureStatus::NoStream);
}
