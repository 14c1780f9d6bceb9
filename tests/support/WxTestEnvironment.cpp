#include "tests/support/WxTestEnvironment.h"

#include <thread>

#include <wx/init.h>
#include <wx/log.h>

#include "core/LogStartup.h"

namespace {
// Kept at namespace scope so a test that ends its process early (exit in a death test)
// still has it reachable.
wxInitializer* initializer = nullptr;

class WxEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        wxApp::SetInstance(new wxAppConsole());
        static int argc = 1;
        static char name[] = "qx_tests";
        static char* argv[] = {name, nullptr};
        initializer = new wxInitializer(argc, argv);
        ASSERT_TRUE(initializer->IsOk());
        wxLog::SetLogLevel(wxLOG_Max);
        // As the program's main does: no test's threads may be the first to log.
        prepareLoggingBeforeThreads();
    }
    void TearDown() override
    {
        delete initializer;
        initializer = nullptr;
    }
};

// Registered before main runs, in every test program that links the support library.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new WxEnvironment);
}

void pumpPending()
{
    for (int i = 0; i < 5 && wxAppConsole::GetInstance(); ++i) {
        wxAppConsole::GetInstance()->ProcessPendingEvents();
        wxLog::FlushActive();
    }
}

bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pumpPending();
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void WxLoopTest::SetUp()
{
    pumpPending();
}

void WxLoopTest::TearDown()
{
    pumpPending();
}

LogCapture::LogCapture() : previous(wxLog::SetActiveTarget(this)) {}

LogCapture::~LogCapture()
{
    wxLog::FlushActive();
    wxLog::SetActiveTarget(previous);
}

void LogCapture::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&)
{
    std::lock_guard<std::mutex> lock(mutex);
    collected.push_back({level, msg});
}

std::vector<LogCapture::Record> LogCapture::records() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return collected;
}

bool LogCapture::contains(const wxString& text) const
{
    return count(text) > 0;
}

int LogCapture::count(const wxString& text) const
{
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (const auto& r : collected)
        n += r.message.Contains(text) ? 1 : 0;
    return n;
}
