// The client event hook runner: shell, exit status, time limit, closed descriptors,
// values passed safely, and that the caller is never blocked.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/log.h>

#include "core/HookRunner.h"
#include "tests/support/WxTestEnvironment.h"

namespace {
std::string slurp(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string tempPath(const char* stem)
{
    return "/tmp/qx_hook_" + std::to_string(::getpid()) + "_" + stem;
}

}

TEST(ShellCommand, ExitStatusIsTheRawWaitStatus)
{
    struct Case { const char* command; int status; };
    const Case cases[] = {{"exit 0", 0}, {"exit 3", 768}, {"kill -9 $$", 9}, {"", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        ShellResult r = runShellCommand(c.command, {}, std::chrono::seconds(10));
        EXPECT_TRUE(r.started);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, c.status);
    }
}

TEST(ShellCommand, TimeLimitStopsTheWholeProcessGroup)
{
    const std::string marker = tempPath("late");
    ::unlink(marker.c_str());
    const auto start = std::chrono::steady_clock::now();
    // A background grandchild must die with the hook, not run on after it.
    ShellResult r = runShellCommand("(sleep 2; touch " + marker + ") & sleep 30", {}, std::chrono::milliseconds(300));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.timedOut);
    EXPECT_LT(took, std::chrono::seconds(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "a child of the hook outlived its time limit";
}

TEST(ShellCommand, OnlyStandardDescriptorsAreInherited)
{
    // A descriptor opened without close-on-exec must still not reach the hook.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    const std::string out = tempPath("fds");
    ShellResult r = runShellCommand("ls /proc/self/fd > " + out, {}, std::chrono::seconds(10));
    ::close(leaky);
    ASSERT_EQ(r.status, 0);
    std::istringstream fds(slurp(out));
    std::vector<int> seen;
    for (int fd; fds >> fd;)
        seen.push_back(fd);
    ::unlink(out.c_str());
    // 0-2, plus the one ls opens to read the directory and the shell's redirection (1).
    for (int fd : seen)
        EXPECT_LE(fd, 3) << "descriptor " << fd << " leaked into the hook";
}

TEST(ShellCommand, HostileValuesTravelAsEnvironmentOrQuotedWords)
{
    const std::string hostile = "x'; touch /tmp/qx_pwned_$$; echo \"$(id)\" `id` & ;|<>\n'";
    const std::string out = tempPath("env");
    ShellResult r = runShellCommand("printf '%s' \"$QX_DEVICE_NAME\" > " + out, {{"QX_DEVICE_NAME", hostile}, {"BAD NAME", "x"}},
                                    std::chrono::seconds(10));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(slurp(out), hostile);

    r = runShellCommand("printf '%s' " + shellQuote(hostile) + " > " + out, {}, std::chrono::seconds(10));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(slurp(out), hostile);
    ::unlink(out.c_str());

    struct Case { const char* in; const char* quoted; };
    const Case cases[] = {{"", "''"}, {"a b", "'a b'"}, {"it's", "'it'\\''s'"}, {"''", "''\\'''\\'''"}};
    for (const Case& c : cases)
        EXPECT_EQ(shellQuote(c.in), c.quoted);
}

using HookRunnerTest = WxLoopTest;

TEST_F(HookRunnerTest, RunsInOrderOffTheCallerAndReportsOnTheMainThread)
{
    LogCapture log;
    HookRunner runner;
    const std::string out = tempPath("order");
    ::unlink(out.c_str());
    std::vector<int> statuses;
    const auto start = std::chrono::steady_clock::now();
    runner.run("onClientBeforeBind.0951.1666", "sleep 0.3; echo one >> " + out, {},
               [&](int s) { statuses.push_back(s); });
    runner.run("t", "exit 3", {}, [&](int s) { statuses.push_back(s); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200)) << "the caller waited";
    ASSERT_TRUE(pumpUntil([&] { return statuses.size() == 2; }));
    EXPECT_EQ(statuses, std::vector<int>({0, 768}));
    EXPECT_EQ(slurp(out), "one\n");
    ::unlink(out.c_str());
    ASSERT_TRUE(pumpUntil([&] { return log.contains("Executed t \"exit 3\" returned 768"); }));
    EXPECT_TRUE(log.contains("Executed onClientBeforeBind.0951.1666 \"sleep 0.3; echo one >> "));
}

TEST_F(HookRunnerTest, StopEndsTheRunningHookAndDropsTheQueue)
{
    LogCapture log;
    HookRunner runner;
    std::vector<int> statuses;
    runner.run("slow", "sleep 30", {}, [&](int s) { statuses.push_back(s); });
    runner.run("queued", "exit 0", {}, [&](int s) { statuses.push_back(s); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    runner.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    ASSERT_TRUE(pumpUntil([&] { return statuses.size() == 2; }));
    EXPECT_EQ(statuses[1], -1);  // the queued hook never ran
    int late = 0;
    runner.run("after", "exit 0", {}, [&](int s) { late = s; });
    ASSERT_TRUE(pumpUntil([&] { return late == -1; }));
}

// A flood of hooks never queues more than the bound: the ones beyond it are logged, never
// run, and their completions never called (nothing that waits for them goes ahead).
TEST_F(HookRunnerTest, QueueIsBounded)
{
    LogCapture log;
    HookRunner runner;
    int completed = 0;
    runner.run("slow", "sleep 30", {}, [&](int) { ++completed; });
    // Let the worker take the slow one off the queue (only the count of refusals depends on it).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t extra = 40;
    for (size_t i = 0; i < HookRunner::kMaxQueuedHooks + extra; ++i)
        runner.run("flood", "exit 0", {}, [&](int) { ++completed; });
    EXPECT_TRUE(pumpUntil([&] { return log.count("not run: 64 hooks are waiting already") == extra; }));
    runner.stop();
    // The slow one and every queued one report (-1 for those stopped); the refused never.
    ASSERT_TRUE(pumpUntil([&] { return completed == int(HookRunner::kMaxQueuedHooks) + 1; }));
    pumpUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(completed, int(HookRunner::kMaxQueuedHooks) + 1);
}
