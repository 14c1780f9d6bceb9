#pragma once
// A console application object and event pumping for unit tests of code that posts and
// handles thread events.

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/log.h>

// Processes queued events on the calling (main) thread until pred holds or the time-out
// passes; returns pred's last value.
bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Processes whatever is queued right now (and what that queues in turn, briefly).
void pumpPending();

// Fixture: the application object exists for every test (created once per program) and
// the queue is empty at the start and the end of each test.
class WxLoopTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// Collects the log records made while it exists (as the active target), restoring the
// previous target afterwards. Records of worker threads arrive when pumped.
class LogCapture : public wxLog {
public:
    LogCapture();
    ~LogCapture() override;
    struct Record {
        wxLogLevel level;
        wxString message;
    };
    std::vector<Record> records() const;
    // True when some record's message contains text.
    bool contains(const wxString& text) const;
    int count(const wxString& text) const;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    wxLog* previous;
    mutable std::mutex mutex;
    std::vector<Record> collected;
};
