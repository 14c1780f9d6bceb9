/*
 * Tests the debug capture at two levels. The first tests call extractMarkedLines and
 * writeCaptureFile directly, on a fixed log and on files in a temporary directory. The flow test
 * then posts EVT_DEBUG_CAPTURE_FINISHED to a running module and waits for the message box that
 * reports the outcome. The host's marker links the two ends: it selects which section of the log
 * is copied to the output file.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/support/TempDir.h"
#include "tests/usbdevice/DeviceUseFixture.h"
#include "usbdevice/DebugCapture.h"

namespace {
// Returns an empty string for a file that cannot be opened as well as for an empty one.
std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The markers 42 and 421 share a prefix on purpose. A plain text search for 42 would also hit the
// last line, so the marker has to be compared as a whole number.
const char kLog[] =
    "Dec 17 10:00:00 host kernel: before\n"
    "Dec 17 10:00:01 host qxui: qxui debug on 42, 1\n"
    "Dec 17 10:00:02 host kernel: usb 3-1: urb submitted\n"
    "Dec 17 10:00:03 host qxui: qxui debug off 42, 0\n"
    "Dec 17 10:00:04 host kernel: after\n"
    "Dec 17 10:00:05 host qxui: qxui debug on 421, 1\n";
}

TEST(DebugCaptureTest, TakesTheLinesBetweenTheMarkers)
{
    EXPECT_EQ(extractMarkedLines(kLog, "42"),
              "Dec 17 10:00:01 host qxui: qxui debug on 42, 1\n"
              "Dec 17 10:00:02 host kernel: usb 3-1: urb submitted\n"
              "Dec 17 10:00:03 host qxui: qxui debug off 42, 0\n");
    EXPECT_EQ(extractMarkedLines(kLog, "7"), "");
    // A capture not yet ended runs to the end of the log.
    EXPECT_EQ(extractMarkedLines(kLog, "421"), "Dec 17 10:00:05 host qxui: qxui debug on 421, 1\n");
}

TEST(DebugCaptureTest, WritesAPrivateFileAndRefusesPlantedOnes)
{
    TempDir tmp;
    const std::string out = tmp.path("capture.log");
    EXPECT_EQ(writeCaptureFile(out, "abc\n"), "");
    EXPECT_EQ(slurp(out), "abc\n");
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // The mask keeps just the permission bits; 0600 lets the owner read and write and gives group
    // and others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(writeCaptureFile(out, "x"), "");
    EXPECT_EQ(slurp(out), "x");  // replaced, not appended

    // Writing through a symbolic or hard link would overwrite the file behind it. Both attempts
    // must return an error text and leave the victim's content as it was.
    const std::string victim = tmp.path("victim");
    std::ofstream(victim) << "keep";
    ASSERT_EQ(::symlink(victim.c_str(), tmp.path("link").c_str()), 0);
    EXPECT_NE(writeCaptureFile(tmp.path("link"), "x"), "");
    ASSERT_EQ(::link(victim.c_str(), tmp.path("hard").c_str()), 0);
    EXPECT_NE(writeCaptureFile(tmp.path("hard"), "x"), "");
    EXPECT_EQ(slurp(victim), "keep");
    // Giving a file to another user needs root, so this part is skipped for an ordinary user.
    if (::geteuid() == 0) {
        const std::string foreign = tmp.path("foreign");
        std::ofstream(foreign) << "theirs";
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_NE(writeCaptureFile(foreign, "x"), "");
        EXPECT_EQ(slurp(foreign), "theirs");
    }
}

using DebugCaptureFlowTest = DeviceUseTest;

TEST_F(DebugCaptureFlowTest, TheUserIsToldWhetherAnythingWasCaptured)
{
    TempDir tmp;
    std::ofstream(tmp.path("syslog")) << kLog;
    use->capturePaths.syslog = tmp.path("syslog");
    use->capturePaths.output = tmp.path("quorvex_driver.log");
    // The command "true" prints nothing, so the captured lines can come only from the syslog file
    // written above.
    use->capturePaths.journalCommand = "true";
    EventRecorder boxes;
    boxes.listen({EVT_DISPLAY_SINGLE_MESSAGE_BOX});

    // The capture waits a second and syncs every file system first: with a busy disk (a parallel
    // build) the sync alone can take seconds, so the wait is generous.
    const auto patience = std::chrono::seconds(30);
    host.marker = "42";
    ASSERT_TRUE(postEvent(EVT_DEBUG_CAPTURE_FINISHED));
    ASSERT_TRUE(pumpUntil([&] { return boxes.items.size() == 1; }, patience));
    auto box = boxes.payloads<MessageBoxEvent>(EVT_DISPLAY_SINGLE_MESSAGE_BOX)[0];
    EXPECT_EQ(box.message, "Debugging information can be found on this machine in " + tmp.path("quorvex_driver.log"));
    EXPECT_EQ(box.style, 2052);
    EXPECT_NE(slurp(tmp.path("quorvex_driver.log")).find("urb submitted"), std::string::npos);

    // No line carries marker 99, so the user gets the other message, and the output of the first
    // capture must not remain in the file.
    host.marker = "99";
    ASSERT_TRUE(postEvent(EVT_DEBUG_CAPTURE_FINISHED));
    ASSERT_TRUE(pumpUntil([&] { return boxes.items.size() == 2; }, patience));
    box = boxes.payloads<MessageBoxEvent>(EVT_DISPLAY_SINGLE_MESSAGE_BOX)[1];
    EXPECT_TRUE(box.message.StartsWith("No debugging information was found")) << box.message;
    EXPECT_EQ(slurp(tmp.path("quorvex_driver.log")), "");
    // Called while tmp still exists, because the capture's paths lie inside it.
    use->waitForCapture();
}
