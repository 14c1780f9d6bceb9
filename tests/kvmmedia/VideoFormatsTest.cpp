// The panel's format list: Motion-JPEG only, derived lower rates, the order, the default
// choice and the saved "rate,index" text.
#include <gtest/gtest.h>

#include "kvmip/media/VideoFormats.h"

namespace {
// Feeds hand-written device lists to buildVideoFormats and checks the entries, the default key and
// the key's text form. An entry's formatIndex is its position in the device's own list, so
// positions taken by YUYV or unreadable formats still count. A key carries the rate and that index
// together, and the same keys go through the default choice, the saved text and the frame
// interval.
constexpr uint32_t kYuyv = fourccCode('Y', 'U', 'Y', 'V');

// Flattens entries to tuples so that one EXPECT_EQ compares a whole list, its order included.
std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> shape(const std::vector<VideoFormatEntry>& list)
{
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> out;
    for (auto& e : list)
        out.emplace_back(e.width, e.height, e.fps, e.formatIndex);
    return out;
}
}

TEST(VideoFormats, DerivedRates)
{
    // 60 gives its half, 30, and then 10 and 5. The odd rates 31, 29 and 59 get no half, and 20
    // lists 10 once although 10 is also its half. 30 yields just 15 and 15 yields nothing, so 10
    // and 5 are not added to every higher rate.
    const std::vector<std::pair<uint32_t, std::vector<uint32_t>>> table = {
        {60, {30, 10, 5}}, {50, {25, 10, 5}}, {30, {15}},   {31, {10, 5}}, {25, {10, 5}}, {20, {10, 5}},
        {15, {}},          {10, {5}},         {5, {}},      {0, {}},       {100, {50, 10, 5}}, {40, {20, 10, 5}},
        {29, {10, 5}},     {59, {10, 5}},     {120, {60, 10, 5}}};
    for (auto& [rate, derived] : table)
        EXPECT_EQ(derivedFrameRates(rate), derived) << rate;
}

TEST(VideoFormats, ListKeepsMjpegOnlyWithDerivedRatesSortedAndDefaultsToTheHalfRate)
{
    // MJPG 1920x1080@60 (0), YUYV 1920x1080@5 (1), MJPG 1280x720@30 (2), an unreadable
    // format (3), MJPG 1920x1080@25 (4).
    const std::vector<std::optional<CaptureFormat>> device = {
        CaptureFormat{1920, 1080, kFourccMjpeg, 60, 24}, CaptureFormat{1920, 1080, kYuyv, 5, 16},
        CaptureFormat{1280, 720, kFourccMjpeg, 30, 24}, std::nullopt, CaptureFormat{1920, 1080, kFourccMjpeg, 25, 24}};
    const auto list = buildVideoFormats(device);
    using T = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;
    // Larger sizes come first, then higher rates, then lower indexes. Both 1920x1080 formats
    // supply 10 and 5, and equal rates from different formats stay separate entries.
    const std::vector<T> expected = {T{1920, 1080, 60, 0}, T{1920, 1080, 30, 0}, T{1920, 1080, 25, 4},
                                     T{1920, 1080, 10, 0}, T{1920, 1080, 10, 4}, T{1920, 1080, 5, 0},
                                     T{1920, 1080, 5, 4},  T{1280, 720, 30, 2},  T{1280, 720, 15, 2}};
    EXPECT_EQ(shape(list), expected);
    // 60 is passed over and the 30 derived from it wins, keeping index 0 of its source format.
    EXPECT_EQ(chooseDefaultFormat(list), videoFormatKey(30, 0));
    // Pins the packing itself: rate in the upper 32 bits, index in the lower 32.
    EXPECT_EQ(chooseDefaultFormat(list), (30ull << 32) + 0);
}

TEST(VideoFormats, DefaultChoiceTable)
{
    auto mjpg = [](uint32_t w, uint32_t h, uint32_t fps) {
        return std::optional<CaptureFormat>(CaptureFormat{w, h, kFourccMjpeg, fps, 24});
    };
    struct Case {
        const char* name;
        std::vector<std::optional<CaptureFormat>> device;
        uint64_t key;
    };
    // The fourth row picks the 30 derived from the 60 fps format at index 1 over the larger
    // 1920x1080 format, so size alone does not decide. Key 0 means that there is nothing to
    // choose.
    const std::vector<Case> cases = {
        {"single 30: not above 30", {mjpg(1280, 720, 30)}, videoFormatKey(30, 0)},
        {"single 15", {mjpg(640, 480, 15)}, videoFormatKey(15, 0)},
        {"31 takes its derived 10", {mjpg(1280, 720, 31)}, videoFormatKey(10, 0)},
        {"largest is slow, a smaller one fast", {mjpg(1920, 1080, 30), mjpg(1280, 720, 60)}, videoFormatKey(30, 1)},
        {"no Motion-JPEG", {std::optional<CaptureFormat>(CaptureFormat{640, 480, kYuyv, 30, 16})}, 0},
        {"nothing", {}, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chooseDefaultFormat(buildVideoFormats(c.device)), c.key) << c.name;
    EXPECT_TRUE(buildVideoFormats({std::optional<CaptureFormat>(CaptureFormat{640, 480, kYuyv, 30, 16})}).empty());
}

TEST(VideoFormats, SavedTextTable)
{
    // 4294967296 is 2^32, one more than the 32-bit rate can hold, and the twenty-digit number
    // exceeds 64 bits as well. Both must be refused, not wrapped to some other rate.
    const std::vector<std::pair<std::string, std::optional<uint64_t>>> table = {
        {"25,3", videoFormatKey(25, 3)},
        {"60,0", videoFormatKey(60, 0)},
        {"30,300", videoFormatKey(30, 300)},  // an index past 255 stays itself
        {"0,3", std::nullopt},
        {",3", std::nullopt},
        {"25,", std::nullopt},
        {"", std::nullopt},
        {"25", std::nullopt},
        {"-5,3", std::nullopt},
        {"25,x", std::nullopt},
        {"4294967296,1", std::nullopt},
        {"99999999999999999999,1", std::nullopt},
    };
    for (auto& [text, key] : table)
        EXPECT_EQ(parseSavedVideoFormat(text), key) << '"' << text << '"';
    EXPECT_EQ(savedVideoFormatText(videoFormatKey(60, 5)), "60,5");
    EXPECT_EQ(parseSavedVideoFormat(savedVideoFormatText(videoFormatKey(7, 4000))), videoFormatKey(7, 4000));
}

TEST(VideoFormats, FrameIntervalNeverZero)
{
    // 1000 / 30 is cut to 33. Rate 0 must not divide by zero, and 1000 / 5000 would be 0, so both
    // give 1.
    EXPECT_EQ(frameIntervalMs(videoFormatKey(30, 0)), 33u);
    EXPECT_EQ(frameIntervalMs(videoFormatKey(5, 0)), 200u);
    EXPECT_EQ(frameIntervalMs(videoFormatKey(0, 0)), 1u);
    EXPECT_EQ(frameIntervalMs(videoFormatKey(5000, 0)), 1u);
}
