/*
 * Checks what log records become in a file, on standard error and as events, and how the console
 * controller turns message boxes into log lines. A record goes to the active log target; file
 * contents are then read back from disk, while posted events are seen only after the event loop
 * has been pumped. The active target and the application object are shared by the whole process,
 * so the helpers put back the former target and unbind their handlers when they go out of scope. A
 * test therefore has to install its target or recorder before it logs or posts.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <fstream>
#include <sstream>

#include "core/AppPayloads.h"
#include "core/ConsoleController.h"
#include "core/Events.h"
#include "core/LogTargets.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestApplication.h"
#include "tests/support/WxTestEnvironment.h"

namespace {
// Opens the file anew on each call, so it can be polled while a target still has the file open. A
// missing file gives an empty list.
std::vector<std::string> lines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The stamp is 19 characters and a blank, which is why the tests cut a line with substr(20) to get
// the tag and text.
const std::regex kStamp("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ");

// Makes a log target the active one for the test's lifetime.
class ActiveLog {
public:
    // Takes ownership of the target, while the previous one is only remembered and handed back.
    explicit ActiveLog(wxLog* log) : previous(wxLog::SetActiveTarget(log)), mine(log) {}
    ~ActiveLog()
    {
        // The old target goes back first, so the toolkit never holds a pointer to the deleted one.
        wxLog::SetActiveTarget(previous);
        delete mine;
    }

private:
    wxLog* previous;
    wxLog* mine;
};

// Records the message boxes and log items posted to the application object.
struct Posted : wxEvtHandler {
    Posted()
    {
        // Posted events are delivered to the application object, so the handler is bound there and
        // not on this object.
        for (int id : {EVT_DISPLAY_SINGLE_MESSAGE_BOX, EVT_LOG_ITEM, EVT_LOG_CLEARED})
            wxTheApp->Bind(wxEVT_THREAD, &Posted::handle, this, id);
    }
    ~Posted() override
    {
        // Unbind needs the same event type, method, object and id as Bind. Without it the
        // application would call into a destroyed recorder.
        for (int id : {EVT_DISPLAY_SINGLE_MESSAGE_BOX, EVT_LOG_ITEM, EVT_LOG_CLEARED})
            wxTheApp->Unbind(wxEVT_THREAD, &Posted::handle, this, id);
    }
    void handle(wxThreadEvent& e)
    {
        // Every event is noted by id, even one without a known payload, so the order of arrival
        // across all kinds can be checked.
        ids.push_back(e.GetId());
        // The payload type is tested first because the three ids share this handler but carry
        // different payloads or none.
        if (auto box = hasPayload<MessageBoxEvent>(e) ? payloadOf<MessageBoxEvent>(e) : std::nullopt)
            boxes.push_back(*box);
        if (auto item = hasPayload<LogItemEvent>(e) ? payloadOf<LogItemEvent>(e) : std::nullopt)
            items.push_back(*item);
    }
    std::vector<int> ids;
    std::vector<MessageBoxEvent> boxes;
    std::vector<LogItemEvent> items;
};
}

using LogTargets = WxLoopTest;

TEST_F(LogTargets, LevelTags)
{
    EXPECT_STREQ(logLevelTag(wxLOG_FatalError), "FATAL :");
    EXPECT_STREQ(logLevelTag(wxLOG_Error), "ERROR :");
    EXPECT_STREQ(logLevelTag(wxLOG_Warning), "WARN  :");
    // Every level outside the three serious ones shares the INFO tag. All tags are seven
    // characters wide, so the texts line up.
    for (wxLogLevel level : {wxLOG_Message, wxLOG_Status, wxLOG_Info, wxLOG_Debug, wxLOG_Trace})
        EXPECT_STREQ(logLevelTag(level), "INFO  :") << level;
}

TEST_F(LogTargets, FileTargetWritesTaggedLinesAfterLogStarted)
{
    TempDir tmp;
    std::string path = tmp.path("c.log");
    {
        // The unnamed stream is closed at the end of this statement, so the line is on disk before
        // the target opens the file.
        std::ofstream(path) << "earlier run\n";
    }
    auto* file = new FileCustomLog(path);
    ASSERT_TRUE(file->open());
    {
        // The target is deleted at the end of this block, and only then is the file read.
        ActiveLog active(file);
        wxLog::OnLog(wxLOG_Error, "e1", time(nullptr));
        wxLog::OnLog(wxLOG_Warning, "w1", time(nullptr));
        wxLog::OnLog(wxLOG_Message, "m1", time(nullptr));
        wxLog::OnLog(wxLOG_Info, "i1", time(nullptr));
        wxLogMessage("%s %d", wxString::FromUTF8("caf\xc3\xa9"), 7);
    }
    auto got = lines(path);
    // One line from the earlier run, one "Log Started", four direct records and one formatted
    // message make seven.
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0], "earlier run");  // appended below the earlier run
    const char* tails[] = {"INFO  :Log Started", "ERROR :e1", "WARN  :w1", "INFO  :m1", "INFO  :i1", "INFO  :caf\xc3\xa9 7"};
    for (size_t i = 0; i < 6; ++i) {
        // The file line is one ahead of the expected tail, because got[0] is the untagged line of
        // the earlier run.
        EXPECT_TRUE(std::regex_search(got[i + 1], kStamp)) << got[i + 1];
        EXPECT_EQ(got[i + 1].substr(20), tails[i]);
    }
}

TEST_F(LogTargets, ClearLogRestartsTheFile)
{
    TempDir tmp;
    std::string path = tmp.path("c.log");
    auto* file = new FileCustomLog(path);
    ASSERT_TRUE(file->open());
    file->bindClearLog();
    ActiveLog active(file);
    wxLogMessage("before the clear");
    ASSERT_TRUE(postEvent(EVT_CLEAR_LOG));
    // The clear is only queued by the post. The file holds two lines before it and one after it,
    // so a count of one marks the moment the handler has run.
    ASSERT_TRUE(pumpUntil([&] { return lines(path).size() == 1; }));
    auto got = lines(path);
    EXPECT_EQ(got[0].substr(20), "INFO  :Log Started");
    wxLogMessage("after the clear");
    // Shows that the target goes on writing to the restarted file.
    EXPECT_EQ(lines(path).back().substr(20), "INFO  :after the clear");
}

// Something planted at the log path while the client runs (a link to another file, a FIFO
// nobody reads) is neither followed nor waited on by CLEAR LOG: the reopen fails at once
// and the linked file stays as it was.
TEST_F(LogTargets, ClearLogNeverFollowsALinkNorBlocksOnAFifo)
{
    for (const char* planted : {"link", "fifo"}) {
        SCOPED_TRACE(planted);
        TempDir tmp;
        const std::string path = tmp.path("c.log"), victim = tmp.path("victim");
        std::ofstream(victim) << "keep me\n";
        auto* file = new FileCustomLog(path);
        ASSERT_TRUE(file->open());
        ActiveLog active(file);
        // Removes only the name; the target still has the old file open. The link or FIFO can then
        // take the same path.
        ASSERT_EQ(::unlink(path.c_str()), 0);
        if (std::string(planted) == "link")
            ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
        else
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        // The handler is called directly with a hand-made event, so this test needs neither
        // bindClearLog nor the event loop.
        wxThreadEvent clear(wxEVT_THREAD, EVT_CLEAR_LOG);
        file->handleClearLog(clear);  // would hang here on the FIFO
        EXPECT_FALSE(file->isOpen());
        // Logged with no file open, to show that a later record does not reach the linked file
        // either.
        wxLogMessage("after the clear");
        EXPECT_EQ(lines(victim), std::vector<std::string> {"keep me"});
        pumpPending();
    }
}

// A log file that cannot be opened: one error message box naming the path and the error
// number, and later records go to standard error.
TEST_F(LogTargets, UnopenableFilePostsTheMessageBoxAndFallsBackToStderr)
{
    // Must exist before open() is called, so that it is bound when the message box event arrives.
    Posted posted;
    auto* file = new FileCustomLog("/nonexistent/dir/x.log");
    EXPECT_FALSE(file->open());
    EXPECT_FALSE(file->isOpen());
    ASSERT_TRUE(pumpUntil([&] { return !posted.boxes.empty(); }));
    // The 2 is ENOENT, as the directory does not exist.
    EXPECT_EQ(posted.boxes[0].message, "The log file /nonexistent/dir/x.log cannot be opened (2)");
    EXPECT_EQ(posted.boxes[0].style, wxOK | wxICON_ERROR);

    ActiveLog active(file);
    testing::internal::CaptureStderr();
    wxLogWarning("to stderr");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_search(err, std::regex("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d WARN  :to stderr\n$"))) << err;
}

TEST_F(LogTargets, MemoryTargetForwardsRecordsAndClears)
{
    Posted posted;
    auto* memory = new MemoryCustomLog();
    {
        ActiveLog active(memory);
        wxLogError("first");
        wxLogMessage("second");
        postEvent(EVT_CLEAR_LOG);
        // Two items and one cleared notice make three events.
        ASSERT_TRUE(pumpUntil([&] { return posted.ids.size() == 3; }));
    }
    ASSERT_EQ(posted.items.size(), 2u);
    EXPECT_EQ(posted.items[0].level, static_cast<unsigned long>(wxLOG_Error));
    EXPECT_EQ(posted.items[0].message, "first");
    EXPECT_EQ(posted.items[1].message, "second");
    EXPECT_EQ(posted.ids.back(), EVT_LOG_CLEARED);

    // Gone with its target: a later clear reaches nobody.
    postEvent(EVT_CLEAR_LOG);
    pumpPending();
    // The recorder is still bound, so a handler left behind by the deleted target would have
    // raised the count to four.
    EXPECT_EQ(posted.ids.size(), 3u);
}

using ConsoleControllerTest = WxLoopTest;

// In the daemon every message box becomes one message-level log line, until stop.
TEST_F(ConsoleControllerTest, MessageBoxesBecomeLogLinesUntilStopped)
{
    TestApplication app;
    app.daemon = true;
    LogCapture log;
    auto controller = std::make_unique<ConsoleController>("", &app, false);
    postEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent("single text", wxOK | wxICON_ERROR));
    postEvent(EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, MessageBoxEvent("coalescable text", wxOK));
    // The second box was posted last, so once its line appears the first has been handled too.
    ASSERT_TRUE(pumpUntil([&] { return log.contains("coalescable text"); }));
    EXPECT_EQ(log.count("single text"), 1);
    EXPECT_EQ(log.count("coalescable text"), 1);
    // The first box was posted with the error icon, yet its line has message level too: the style
    // does not choose the level.
    for (const auto& r : log.records())
        EXPECT_EQ(r.level, static_cast<wxLogLevel>(wxLOG_Message));

    controller->stop();
    postEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent("after stop", 0));
    pumpPending();
    EXPECT_FALSE(log.contains("after stop"));
    // The clock starts after stop() and the pumping, so only the destruction is timed.
    auto start = std::chrono::steady_clock::now();
    controller.reset();  // joins the kernel device monitor
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
}

TEST_F(ConsoleControllerTest, DaemonAnswersQuestionsWithYes)
{
    TestApplication app;
    app.daemon = true;
    LogCapture log;
    // The caller asks for No as the default button, but the daemon has nobody to ask and answers
    // yes all the same.
    EXPECT_EQ(app.askQuestion("Really?", wxNO_DEFAULT | wxICON_EXCLAMATION), wxYES);
    EXPECT_TRUE(log.contains("Really? -> defaulting to YES because client is running as a service"));
}
