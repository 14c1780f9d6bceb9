/*
 * Turns a device's formats into the list a user picks from, chooses a default, and converts
 * choices to and from saved text. A choice travels as one 64-bit key of rate and device format
 * index, which findVideoFormat maps back to an entry. The functions keep no state.
 */
#include "kvmip/media/VideoFormats.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

std::vector<uint32_t> derivedFrameRates(uint32_t r)
{
    std::vector<uint32_t> out;
    // An odd rate has no whole half, so 59 offers just 10 and 5.
    if (r >= 30 && r % 2 == 1) {
        out = {10, 5};
        return out;
    }
    if (r >= 30) {
        // An even rate offers its half first: 60 gives 30, 10, 5, while 30 gives 15 alone because
        // 15 is below 20.
        r /= 2;
        out.push_back(r);
        if (r >= 20)
            out.insert(out.end(), {10, 5});
        else if (r == 10)
            out.push_back(5);
        return out;
    }
    if (r >= 20)
        out = {10, 5};
    else if (r == 10)
        out = {5};
    return out;
}

std::vector<VideoFormatEntry> buildVideoFormats(const std::vector<std::optional<CaptureFormat>>& formats)
{
    std::vector<VideoFormatEntry> list;
    for (size_t f = 0; f < formats.size(); ++f) {
        // The first FourCC character sits in the lowest byte.
        if (!formats[f] || (formats[f]->fourcc & 0xFF) != 'M')
            continue;
        const CaptureFormat& c = *formats[f];
        VideoFormatEntry e{c.width, c.height, c.fourcc, c.fps, c.bpp, static_cast<uint32_t>(f)};
        list.push_back(e);
        // Derived entries keep the device's format index and differ in fps, so their keys stay
        // distinct from the original's.
        for (uint32_t r : derivedFrameRates(c.fps)) {
            e.fps = r;
            list.push_back(e);
        }
    }
    // Stable, so entries equal in all three keys keep the device's order run after run.
    std::stable_sort(list.begin(), list.end(), [](const VideoFormatEntry& a, const VideoFormatEntry& b) {
        if (a.width != b.width)
            return a.width > b.width;
        if (a.height != b.height)
            return a.height > b.height;
        return a.fps > b.fps;
    });
    return list;
}

uint64_t chooseDefaultFormat(const std::vector<VideoFormatEntry>& formats)
{
    if (formats.empty())
        return 0;
    for (size_t i = 0; i < formats.size(); ++i) {
        if (formats[i].fps > 30) {
            // Relies on the descending sort: in 60, 30, 10, 5 the first rate above 30 is at 0, so
            // 1 is picked. With no entry after it, the fast one itself is used.
            const size_t pick = formats.size() > 1 && i + 1 < formats.size() ? i + 1 : i;
            const uint64_t key = videoFormatKey(formats[pick]);
            return key != 0 ? key : videoFormatKey(formats.front());
        }
    }
    return videoFormatKey(formats.front());
}

namespace {
std::optional<uint32_t> parseDecimal(const std::string& text)
{
    // Ten digits are enough for 4294967295 and cannot overflow strtoull. The digit test also
    // refuses the signs and blanks strtoull would accept.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (v > 0xFFFFFFFFull)
        return std::nullopt;
    return static_cast<uint32_t>(v);
}
}

std::optional<uint64_t> parseSavedVideoFormat(const std::string& text)
{
    const size_t comma = text.find(',');
    if (comma == std::string::npos)
        return std::nullopt;
    const auto rate = parseDecimal(text.substr(0, comma));
    // Everything after the first comma must be digits, so "60,3,1" is refused.
    const auto index = parseDecimal(text.substr(comma + 1));
    if (!rate || !index || *rate == 0)
        return std::nullopt;
    return videoFormatKey(*rate, *index);
}

std::string savedVideoFormatText(uint64_t key)
{
    return std::to_string(videoFormatKeyFps(key)) + "," + std::to_string(videoFormatKeyIndex(key));
}

uint32_t frameIntervalMs(uint64_t key)
{
    const uint32_t fps = videoFormatKeyFps(key);
    // Whole milliseconds, rounded down: 60 fps gives 16.
    return fps == 0 || fps >= 1000 ? 1 : 1000 / fps;
}

const VideoFormatEntry* findVideoFormat(const std::vector<VideoFormatEntry>& formats, uint64_t key)
{
    for (const auto& e : formats) {
        if (videoFormatKey(e) == key)
            return &e;
    }
    return nullptr;
}
