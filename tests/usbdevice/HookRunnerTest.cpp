/*
 * Runs real shell commands through runHookCommand and checks what the caller gets back and what
 * the hook leaves behind. A hook reports through files in a temporary directory, which the tests
 * read or probe once the call has returned. Together they cover the wait status, the descriptors a
 * hook can see and the end of its processes at the time limit.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"
#include "usbdevice/HookRunner.h"

using namespace std::chrono_literals;

TEST(HookRunnerTest, ReportsTheShellsWaitStatus)
{
    int status = runHookCommand("exit 3", 5s);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(runHookCommand("true", 5s), 0);
}

TEST(HookRunnerTest, InheritsNoDescriptorOfTheClient)
{
    TempDir tmp;
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);  // not close-on-exec, as many of ours are not
    int file = ::open(tmp.path("held").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(file, 0);
    const std::string out = tmp.path("fds");
    runHookCommand(wxString::Format("ls /proc/self/fd > %s", out), 5s);
    std::ifstream in(out);
    std::string fd;
    int count = 0;
    while (in >> fd) {
        ++count;
        EXPECT_TRUE(fd == "0" || fd == "1" || fd == "2" || fd == "3") << fd;  // 3: ls's own directory
    }
    // An empty listing would pass the loop above without checking anything.
    EXPECT_GE(count, 3);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::close(file);
}

TEST(HookRunnerTest, AHookThatHangsIsStoppedWithItsChildren)
{
    TempDir tmp;
    const std::string marker = tmp.path("late");
    auto start = std::chrono::steady_clock::now();
    bool timedOut = false;
    // The shell's child would write the marker after 3 s unless the whole group is ended.
    runHookCommand(wxString::Format("(sleep 3; touch %s) & sleep 30", marker), 300ms, &timedOut);
    EXPECT_TRUE(timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ::sleep(4);
    // More than 4 s have passed since the start, so a child that survived its 3 s sleep would have
    // left the marker.
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}
