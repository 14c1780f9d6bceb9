#pragma once
// The text naming a video capture node: "<node path> <card> <bus info>". The kernel device
// monitor reports a bound capture card with it and the capture layer finds the card's
// node by it, so both must compose it the same way.
#include <linux/videodev2.h>

#include <cstring>
#include <string>

inline std::string captureDeviceId(const std::string& path, const std::string& card, const std::string& busInfo)
{
    return path + " " + card + " " + busInfo;
}

inline std::string captureDeviceId(const std::string& path, const v4l2_capability& cap)
{
    const char* card = reinterpret_cast<const char*>(cap.card);
    const char* bus = reinterpret_cast<const char*>(cap.bus_info);
    return captureDeviceId(path, std::string(card, strnlen(card, sizeof(cap.card))),
                           std::string(bus, strnlen(bus, sizeof(cap.bus_info))));
}
