/*
 * Runs the scheduler against the real clock, with a callback that notes which address fired and
 * when. One test checks due order and minimum delays, the other that destroying the scheduler
 * discards what is still waiting. Lower time bounds are exact, while the waits leave slack for a
 * slow machine.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "usbdevice/DelayedUseScheduler.h"

namespace {
// The mutex is needed because the callback may run on another thread than the test that polls
// size().
struct Fired {
    std::mutex mutex;
    std::vector<std::pair<uint32_t, std::chrono::steady_clock::time_point>> items;
    void add(uint32_t address)
    {
        std::lock_guard<std::mutex> lock(mutex);
        items.emplace_back(address, std::chrono::steady_clock::now());
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return items.size();
    }
};
}

TEST(DelayedUseSchedulerTest, FiresInDueOrderAfterTheDelay)
{
    Fired fired;
    DelayedUseScheduler scheduler([&](uint32_t address, uint16_t) { fired.add(address); });
    auto start = std::chrono::steady_clock::now();
    scheduler.schedule(2, 1, 2);
    scheduler.schedule(1, 1, 1);
    scheduler.schedule(0, 1, 0);   // at once
    scheduler.schedule(9, 1, -1);  // negative: at once as well
    // Checked without a wait: delays of zero or less must have fired by the time schedule()
    // returns.
    EXPECT_EQ(fired.size(), 2u);
    // Polls for up to 4 s (40 times 100 ms) and stops as soon as both delayed entries are in.
    // Address 1 was scheduled after address 2 but is due first.
    for (int i = 0; i < 40 && fired.size() < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(fired.size(), 4u);
    EXPECT_EQ(fired.items[2].first, 1u);
    EXPECT_EQ(fired.items[3].first, 2u);
    EXPECT_GE(fired.items[2].second - start, std::chrono::milliseconds(1000));
    EXPECT_GE(fired.items[3].second - start, std::chrono::milliseconds(2000));
}

TEST(DelayedUseSchedulerTest, StopDropsPendingDelaysAndReturnsAtOnce)
{
    std::atomic<int> fired {0};
    auto scheduler = std::make_unique<DelayedUseScheduler>([&](uint32_t, uint16_t) { ++fired; });
    scheduler->schedule(5, 1, 1);
    scheduler->schedule(6, 1, 3600);
    EXPECT_EQ(scheduler->pendingCount(), 2u);
    auto start = std::chrono::steady_clock::now();
    scheduler.reset();  // what the shutdown chain does
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    // Sleeps past the 1 s delay of address 5, which would have fired by now had it survived the
    // reset.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(fired.load(), 0);
}
