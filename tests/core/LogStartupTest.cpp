// The toolkit's logging state made on the main thread before any other thread: it must not
// disturb the log targets, and worker threads may then log at once (the sanitizer pass runs
// these tests one per process, so the last case is the first use of logging by workers).
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/log.h>

#include "core/LogStartup.h"
#include "tests/support/WxTestEnvironment.h"

namespace {
// The target set now, without letting the toolkit make its default one.
wxLog* currentTarget()
{
    wxLog* current = wxLog::SetActiveTarget(nullptr);
    wxLog::SetActiveTarget(current);
    return current;
}

// Lets the threads go at once, so they meet on the toolkit's state.
class StartLine {
public:
    explicit StartLine(int count) : waiting(count) {}
    void arriveAndWait()
    {
        waiting.fetch_sub(1);
        while (waiting.load() > 0)
            std::this_thread::yield();
    }

private:
    std::atomic<int> waiting;
};
}

TEST(LogStartup, LeavesTheTargetAndLogsNothing)
{
    struct Case {
        const char* name;
        bool withTarget;
    };
    for (const Case& c : {Case {"no target", false}, Case {"a target set", true}}) {
        SCOPED_TRACE(c.name);
        wxLog* before = wxLog::SetActiveTarget(nullptr);
        {
            std::unique_ptr<LogCapture> capture;
            if (c.withTarget)
                capture = std::make_unique<LogCapture>();
            wxLog* expected = capture.get();

            prepareLoggingBeforeThreads();
            prepareLoggingBeforeThreads();

            // None stays none: the toolkit's own default target is not made here, the
            // program chooses its target later.
            EXPECT_EQ(currentTarget(), expected);
            if (capture) {
                EXPECT_TRUE(capture->records().empty());
            }
        }
        wxLog::SetActiveTarget(before);
    }
}

TEST(LogStartup, RecordsLeftByOtherThreadsReachTheTargetSet)
{
    LogCapture capture;
    std::thread([] { wxLogMessage("left by a worker before the preparation"); }).join();

    prepareLoggingBeforeThreads();

    EXPECT_EQ(capture.count("left by a worker before the preparation"), 1);
}

TEST(LogStartup, WorkerThreadsCheckLevelsAndLogAtOnce)
{
    constexpr int kThreads = 8;
    LogCapture capture;
    StartLine start(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> enabled {0};
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arriveAndWait();
            if (wxLog::IsLevelEnabled(wxLOG_Message, wxASCII_STR(wxLOG_COMPONENT)))
                enabled.fetch_add(1);
            wxLogTrace("qx-unused-mask", "never shown");
            wxLogMessage("worker %d logged", i);
        });
    }
    for (auto& t : threads)
        t.join();
    pumpPending();

    EXPECT_EQ(enabled.load(), kThreads);
    EXPECT_EQ(capture.count("logged"), kThreads);
}
