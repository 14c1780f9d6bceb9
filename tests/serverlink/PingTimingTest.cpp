// The keep-alive numbers taken from the settings, and the latency of one ping.
#include <gtest/gtest.h>

#include "serverlink/PingTiming.h"

TEST(PingTiming, IntervalAndTimeOutStayConsistent)
{
    struct Row {
        int interval, timeout;
        int wantInterval, wantTimeout;
    };
    const Row rows[] = {
        {3, 10, 3, 10},      // the defaults are left alone
        {1, 2, 1, 3},        // a time-out must leave room for one lost ping
        {20, 10, 20, 41},    // a longer pause raises the time-out with it
        {256, 10, 255, 511}, // beyond the 8-bit range: the longest pause, never 255 s with 10 s
        {512, 10, 255, 511},
        {0, 10, 1, 10},      // no pause would flood the server
        {-5, 10, 1, 10},
        {255, 600, 255, 600},
    };
    for (const Row& r : rows) {
        const PingTiming t = pingTimingFromSettings(r.interval, r.timeout);
        EXPECT_EQ(t.interval, r.wantInterval) << r.interval << "/" << r.timeout;
        EXPECT_EQ(t.timeout, r.wantTimeout) << r.interval << "/" << r.timeout;
        EXPECT_GT(t.timeout, t.interval);
    }
}

TEST(PingTiming, LatencyKeepsItsFraction)
{
    const timespec sent {100, 900000000};
    EXPECT_FLOAT_EQ(pingLatencyMs(sent, timespec {100, 901500000}), 1.5f);
    EXPECT_FLOAT_EQ(pingLatencyMs(sent, timespec {101, 150250000}), 250.25f);
    EXPECT_FLOAT_EQ(pingLatencyMs(sent, timespec {100, 900000400}), 0.0004f);
    EXPECT_FLOAT_EQ(pingLatencyMs(sent, sent), 0.0f);
}
