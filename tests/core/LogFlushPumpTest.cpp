#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/LogFlushPump.h"
#include "tests/support/WxTestEnvironment.h"

namespace {
using namespace std::chrono;

// The toolkit must know its main thread: the pump ignores that thread's wake-ups.
class LogFlushPumpTest : public WxLoopTest {};

// Counts the pump's flush requests; a request may wake the loop again as the real one
// does (the toolkit's CallAfter ends in WakeUpIdle on the pump's thread).
struct CountingPump {
    std::atomic<int> requests {0};
    LogFlushPump pump {[this] {
        ++requests;
        pump.noteWakeUp();
    }};
    CountingPump() { pump.start(); }

    void noteFromThread()
    {
        std::thread([this] { pump.noteWakeUp(); }).join();
    }
    bool waitForRequests(int n, milliseconds limit)
    {
        const auto end = steady_clock::now() + limit;
        while (requests < n && steady_clock::now() < end)
            std::this_thread::sleep_for(milliseconds(5));
        return requests >= n;
    }
};

TEST_F(LogFlushPumpTest, AsksForNothingWhileNoOtherThreadWokeTheLoop)
{
    CountingPump p;
    // The main thread's own wake-ups do not count: its lines are written at once.
    p.pump.noteWakeUp();
    std::this_thread::sleep_for(milliseconds(3 * LogFlushPump::kPeriodMs));
    EXPECT_EQ(p.requests, 0);
}

TEST_F(LogFlushPumpTest, OneRequestPerBurstWithinAPeriodAndNoneOfItsOwn)
{
    CountingPump p;
    const auto start = steady_clock::now();
    std::vector<std::thread> loggers;
    for (int i = 0; i < 4; ++i)
        loggers.emplace_back([&p] {
            for (int j = 0; j < 50; ++j)
                p.pump.noteWakeUp();
        });
    for (auto& t : loggers)
        t.join();
    ASSERT_TRUE(p.waitForRequests(1, seconds(5)));
    EXPECT_GE(steady_clock::now() - start, milliseconds(LogFlushPump::kPeriodMs - 20));
    // The request's own wake-up does not ask again: the pump goes quiet.
    std::this_thread::sleep_for(milliseconds(3 * LogFlushPump::kPeriodMs));
    EXPECT_EQ(p.requests, 1);
    // A later line is brought as well.
    p.noteFromThread();
    EXPECT_TRUE(p.waitForRequests(2, seconds(5)));
}

TEST_F(LogFlushPumpTest, StopEndsTheThreadWithAFlushStillDue)
{
    CountingPump p;
    p.noteFromThread();
    const auto start = steady_clock::now();
    p.pump.stop();
    EXPECT_LT(steady_clock::now() - start, milliseconds(LogFlushPump::kPeriodMs));
    EXPECT_EQ(p.requests, 0);
    // Notes after the stop are harmless.
    p.noteFromThread();
}

}  // namespace
