// When a device receive thread reads through its ring and when with plain calls.
#include <gtest/gtest.h>

#include <vector>

#include "usbdevice/RingChooser.h"

namespace {

// One read as the receive thread would report it: how long it took in microseconds, then how many
// requests came out of it.
struct Read {
    int64_t tookUs;
    int requests;
};

// The reads are fed in order to a fresh chooser; ring is the answer expected for the read after
// the last one.
struct ChooserCase {
    const char* name;
    std::vector<Read> reads;
    bool ring;
};

}  // namespace

TEST(RingChooser, RunsAndRequestsCloseBehindTakeTheRingRequestsOnTheirOwnDoNot)
{
    // The cases pin the limits from both sides: waits of 45 to 50 count as close, 900 does not,
    // and one close request after a long wait is not enough where two in a row are.
    const ChooserCase cases[] = {
        {"nothing read yet", {}, false},
        {"the first read held a run", {{5000, 3}}, true},
        {"a lone request after a long wait", {{5000, 1}}, false},
        {"round trips one at a time, far apart", {{900, 1}, {1200, 1}, {950, 1}}, false},
        {"fast round trips one at a time", {{45, 1}, {50, 1}, {48, 1}}, true},
        {"one request close behind a long wait", {{5000, 1}, {3, 1}}, false},
        {"two requests close behind in a row", {{5000, 1}, {3, 1}, {2, 1}}, true},
        {"a run, then a request on its own", {{3, 4}, {5000, 1}}, false},
        {"a long wait ends a series of close ones", {{3, 1}, {2, 1}, {900, 1}}, false},
    };
    for (const ChooserCase& c : cases) {
        SCOPED_TRACE(c.name);
        RingChooser chooser;
        for (const Read& r : c.reads) {
            // Asked before each read, with the answer dropped, to keep the call order of ask,
            // read, take.
            chooser.nextThroughRing();
            chooser.readEnded(r.tookUs * 1000, true);
            for (int i = 0; i < r.requests; ++i)
                chooser.requestTaken();
        }
        EXPECT_EQ(chooser.nextThroughRing(), c.ring);
    }
}
