// The render thread's "a frame waits" signal to the GUI thread: raises merge while one is
// pending, each taken signal runs the handler once on the GUI thread, and a signal gone
// with a raise pending never calls its handler.

#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <wx/frame.h>

#include "kvmip/viewer/FrameReadySignal.h"
#include "tests/gui/GuiTestSupport.h"

using namespace std::chrono_literals;

TEST(FrameReadySignal, RaisesFromAnotherThreadMergeWhilePendingAndRunTheHandlerOnTheGuiThread)
{
    wxEvtHandler owner;
    const std::thread::id gui = std::this_thread::get_id();
    int calls = 0;
    bool onGui = true;
    FrameReadySignal signal(owner, [&] {
        ++calls;
        onGui = onGui && std::this_thread::get_id() == gui;
    });
    EXPECT_TRUE(signal.isWatched()) << "the GUI loop should watch the descriptor (no allocation per frame)";

    std::thread([&] {
        for (int i = 0; i < 1000; ++i)
            signal.raise();
    }).join();
    ASSERT_TRUE(pumpUntil([&] { return calls >= 1; }));
    settle();
    EXPECT_EQ(calls, 1) << "raises while one is pending are one signal";
    EXPECT_TRUE(onGui);

    // Taken signals are raised anew.
    for (int round = 2; round <= 4; ++round) {
        std::thread([&] { signal.raise(); }).join();
        ASSERT_TRUE(pumpUntil([&] { return calls == round; })) << "round " << round;
    }
    settle();
    EXPECT_EQ(calls, 4);
}

TEST(FrameReadySignal, ASignalGoneWithARaisePendingNeverCallsItsHandler)
{
    wxEvtHandler owner;
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto signal = std::make_unique<FrameReadySignal>(owner, [calls] { ++*calls; });
    std::thread([&] { signal->raise(); }).join();
    signal.reset();
    settle();
    pumpUntil([] { return false; }, 200ms);
    EXPECT_EQ(calls->load(), 0);

    // A new signal on the same owner is not disturbed by the old one's raise.
    int fresh = 0;
    FrameReadySignal next(owner, [&] { ++fresh; });
    next.raise();
    ASSERT_TRUE(pumpUntil([&] { return fresh == 1; }));
}
