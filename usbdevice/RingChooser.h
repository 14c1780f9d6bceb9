#pragma once
// Whether a device receive thread's next read of the kernel's requests goes through its
// ring (the requests just translated leave in the same call as the wait) or is a plain
// blocking read after a plain send.
//
// The ring saves a call per read, and a read that finds its data there costs no more
// through it. A read that has to sleep costs more: a failed first attempt, a poll armed,
// the completion run when the thread wakes; under emulation that is more than the call
// saved. So while requests come one at a time, with long waits between them, the plain
// calls are used; a run of requests (several in one read, or two reads in a row that
// found the next request close behind) brings the ring back. One short wait is not
// enough: a round trip often brings two requests close together (a transfer's
// resubmission, then the application's next one) before the next long wait. A shorter
// bound (20 us) would keep fast round trips one at a time (45-55 us on loopback) off the
// ring, but large transfers at depth, whose reads often bring one request each some
// 30 us apart, would lose it too: 1.6-2.0 calls per transfer instead of 1.4-1.6, for a
// round-trip gain that stayed within the noise of repeated runs.

#include <cstddef>
#include <cstdint>

class RingChooser {
public:
    // A wait from this long on: the next request is taken to come on its own.
    static constexpr int64_t kLongWaitNs = 200 * 1000;

    // A request taken from what the reads brought.
    void requestTaken() { ++requests_; }

    // A read has ended after tookNs; drained: it took all the socket held (less than it
    // offered room for).
    void readEnded(int64_t tookNs, bool drained)
    {
        previousWaitNs_ = lastWaitNs_;
        lastWaitNs_ = tookNs;
        lastDrained_ = drained;
    }

    // Before the next read: whether it goes through the ring. Counts the requests anew.
    bool nextThroughRing()
    {
        const bool ring = requests_ >= 2 || (lastWaitNs_ < kLongWaitNs && previousWaitNs_ < kLongWaitNs);
        requests_ = 0;
        return ring;
    }

    // The last read emptied the socket: the next one through the ring may wait for data
    // before it tries.
    bool socketWasEmptied() const { return lastDrained_; }

private:
    size_t requests_ = 0;
    // The first read waits for the first request, however long: plain until runs come.
    int64_t lastWaitNs_ = kLongWaitNs;
    int64_t previousWaitNs_ = kLongWaitNs;
    bool lastDrained_ = false;
};
