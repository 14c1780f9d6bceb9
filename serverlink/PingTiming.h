#pragma once
// The keep-alive numbers of a connection: how often it pings, when silence means the
// server is gone, and what one ping's round trip took.

#include <time.h>

struct PingTiming {
    int interval;  // seconds between pings, 1 to 255
    int timeout;   // seconds of silence that end the connection
};

// From the settings: the interval is kept within 1 to 255 s (a pause of 0 would flood the
// server; the wire's counter holds 8 bits). Silence is judged after
// each pause, so a time-out not above the interval would drop every idle connection: it
// is raised to leave room for one lost ping (two intervals and a second).
PingTiming pingTimingFromSettings(int intervalSetting, int timeoutSetting);

// Milliseconds from sent to now, with the fraction kept.
float pingLatencyMs(const timespec& sent, const timespec& now);
