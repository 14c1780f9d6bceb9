#pragma once
// The three log targets: a log file, the system log, and memory (for the messages viewer).

#include <mutex>
#include <string>

#include <wx/log.h>

class wxThreadEvent;

// "2026-12-17 19:23:21" in local time.
std::string logTimeStamp();
// The file target's level tag: "FATAL :", "ERROR :", "WARN  :" or "INFO  :".
const char* logLevelTag(wxLogLevel level);

class FileCustomLog : public wxLog {
public:
    explicit FileCustomLog(const wxString& path);
    ~FileCustomLog() override;

    // Opens the file for appending and writes the "Log Started" line. On failure posts the
    // error message box and later records go to standard error (or, when standard error is
    // detached as in the daemon, to the system log). A reopen (CLEAR LOG) follows no link
    // and takes only a regular file.
    bool open(bool reopen = false);
    void handleClearLog(wxThreadEvent& event);
    // Binds EVT_CLEAR_LOG on the application object.
    void bindClearLog();
    bool isOpen() const { return fd >= 0; }

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    void writeLine(const std::string& line);
    void closeFile();

    wxString path;
    int fd = -1;
    bool bound = false;
    std::mutex fileMutex;
};

class PosixEventLog : public wxLog {
public:
    PosixEventLog();
    ~PosixEventLog() override;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;
};

class MemoryCustomLog : public wxLog {
public:
    MemoryCustomLog();
    ~MemoryCustomLog() override;
    void handleClearLog(wxThreadEvent& event);

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    std::mutex mutex;
    bool bound = false;
};
