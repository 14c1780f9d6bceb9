/*
 * Fits the two keep-alive settings to each other and turns two clock readings into milliseconds.
 */
#include "serverlink/PingTiming.h"

#include <cstdint>

PingTiming pingTimingFromSettings(int intervalSetting, int timeoutSetting)
{
    const int interval = intervalSetting < 1 ? 1 : intervalSetting > 255 ? 255 : intervalSetting;
    // An interval of 10 s gives a least time-out of 21 s.
    const int least = 2 * interval + 1;
    return PingTiming{interval, timeoutSetting < least ? least : timeoutSetting};
}

float pingLatencyMs(const timespec& sent, const timespec& now)
{
    const int64_t ns = int64_t(now.tv_sec - sent.tv_sec) * 1000000000LL + (now.tv_nsec - sent.tv_nsec);
    return static_cast<float>(static_cast<double>(ns) / 1e6);
}
