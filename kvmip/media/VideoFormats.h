#pragma once
// The video panel's format list: Motion-JPEG formats of the capture card with derived
// lower frame rates, the default choice, and the saved "rate,index" text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kvmip/media/CaptureTypes.h"

struct VideoFormatEntry {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fourcc = 0;
    uint32_t fps = 0;
    uint32_t bpp = 0;
    // Index in the device's own format list; 32 bits wide, like the key, so large lists
    // cannot alias.
    uint32_t formatIndex = 0;
};

// fps in the high 32 bits, the device's format index in the low 32 bits.
constexpr uint64_t videoFormatKey(uint32_t fps, uint32_t formatIndex)
{
    return (static_cast<uint64_t>(fps) << 32) | formatIndex;
}
constexpr uint32_t videoFormatKeyFps(uint64_t key) { return static_cast<uint32_t>(key >> 32); }
constexpr uint32_t videoFormatKeyIndex(uint64_t key) { return static_cast<uint32_t>(key & 0xFFFFFFFFu); }
inline uint64_t videoFormatKey(const VideoFormatEntry& e) { return videoFormatKey(e.fps, e.formatIndex); }

// The lower rates offered beside a device rate r (60 -> 30, 10, 5; 25 -> 10, 5; 15 -> none).
std::vector<uint32_t> derivedFrameRates(uint32_t fps);

// formats[i] is the device's format i; nullopt for a format that could not be read.
// Keeps Motion-JPEG formats only (FourCC starting with "M"), adds the derived rates and
// sorts by width, height and rate, each descending.
std::vector<VideoFormatEntry> buildVideoFormats(const std::vector<std::optional<CaptureFormat>>& formats);

// The entry right after the first one faster than 30 fps (its half rate), else the first
// entry; 0 for an empty list.
uint64_t chooseDefaultFormat(const std::vector<VideoFormatEntry>& formats);

// The saved "rate,index" text as a key; nullopt when it is empty or unusable (no comma,
// an empty or non-decimal part, rate 0, a value beyond 32 bits).
std::optional<uint64_t> parseSavedVideoFormat(const std::string& text);

// The text to save for a key: "rate,index".
std::string savedVideoFormatText(uint64_t key);

// The frame interval of a key's rate, in ms: 1000 / fps, at least 1 (a rate of 0 or above
// 1000 must not turn the render loop into a busy spin).
uint32_t frameIntervalMs(uint64_t key);

// The entry with this key, or nullptr.
const VideoFormatEntry* findVideoFormat(const std::vector<VideoFormatEntry>& formats, uint64_t key);
