#include "core/LogTargets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <wx/app.h>

#include "core/AppPayloads.h"
#include "core/Events.h"
#include "core/Globals.h"
#include "core/Translation.h"

std::string logTimeStamp()
{
    std::time_t now = std::time(nullptr);
    std::tm tmNow {};
    localtime_r(&now, &tmNow);
    char buf[32];
    std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tmNow);
    return buf;
}

const char* logLevelTag(wxLogLevel level)
{
    switch (level) {
    case wxLOG_FatalError: return "FATAL :";
    case wxLOG_Error: return "ERROR :";
    case wxLOG_Warning: return "WARN  :";
    default: return "INFO  :";
    }
}

namespace {
// True when standard error leads nowhere a person reads (the daemon reopened it on /dev/null).
bool stderrDetached()
{
    struct stat errSt {}, nullSt {};
    if (fstat(STDERR_FILENO, &errSt) != 0)
        return true;
    if (stat("/dev/null", &nullSt) != 0)
        return false;
    return errSt.st_rdev == nullSt.st_rdev && S_ISCHR(errSt.st_mode);
}

// Opens the log for appending. The path the user gave is taken as it is at start-up (a
// terminal or a link of theirs included); a reopen while running follows no link and
// refuses anything but a regular file: a FIFO planted there would block the main thread,
// a device would take our lines.
int openLogFile(const char* path, bool reopen, int& err)
{
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY;
    int fd = ::open(path, reopen ? flags | O_NOFOLLOW | O_NONBLOCK : flags, 0644);
    err = errno;
    if (fd < 0 || !reopen)
        return fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        err = EINVAL;
        return -1;
    }
    // Writes to a regular file never wait anyway; the flag only kept the open from blocking.
    ::fcntl(fd, F_SETFL, O_APPEND);
    return fd;
}

void writeAll(int fd, const std::string& text)
{
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}
}

FileCustomLog::FileCustomLog(const wxString& logPath) : path(logPath) {}

FileCustomLog::~FileCustomLog()
{
    if (bound && wxTheApp)
        wxTheApp->Unbind(wxEVT_THREAD, &FileCustomLog::handleClearLog, this, EVT_CLEAR_LOG);
    closeFile();
}

void FileCustomLog::bindClearLog()
{
    if (!bound && wxTheApp) {
        wxTheApp->Bind(wxEVT_THREAD, &FileCustomLog::handleClearLog, this, EVT_CLEAR_LOG);
        bound = true;
    }
}

bool FileCustomLog::open(bool reopen)
{
    int err = 0;
    {
        std::lock_guard<std::mutex> lock(fileMutex);
        fd = openLogFile(path.utf8_str(), reopen, err);
    }
    if (fd < 0) {
        wxString text = wxString::Format(translate("LOGFILE_OPEN_ERROR_MSG"), path, wxString::Format("%d", err));
        postEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent(text, wxOK | wxICON_ERROR));
        return false;
    }
    writeLine(logTimeStamp() + " INFO  :Log Started");
    return true;
}

void FileCustomLog::closeFile()
{
    std::lock_guard<std::mutex> lock(fileMutex);
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

void FileCustomLog::writeLine(const std::string& line)
{
    std::lock_guard<std::mutex> lock(fileMutex);
    if (fd < 0) {
        if (stderrDetached()) {
            syslog(LOG_ERR, "%s", line.c_str());
        } else {
            writeAll(STDERR_FILENO, line + "\n");
        }
        return;
    }
    writeAll(fd, line + "\n");
    ::fsync(fd);
}

void FileCustomLog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&)
{
    writeLine(logTimeStamp() + " " + logLevelTag(level) + std::string(msg.utf8_str()));
}

void FileCustomLog::handleClearLog(wxThreadEvent&)
{
    closeFile();
    // Only our own regular file is removed: a link or something planted in its place is
    // left alone (and refused by the reopen).
    struct stat st {};
    const wxScopedCharBuffer file = path.utf8_str();
    if (::lstat(file, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
        ::unlink(file);
    open(true);
}

PosixEventLog::PosixEventLog()
{
    openlog(kDisplayName, LOG_CONS, LOG_USER);
}

PosixEventLog::~PosixEventLog()
{
    closelog();
}

void PosixEventLog::DoLogRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&)
{
    const wxScopedCharBuffer text = msg.utf8_str();
    if (globals::android) {
        std::time_t now = std::time(nullptr);
        std::tm tmNow {};
        localtime_r(&now, &tmNow);
        char stamp[1000];
        std::strftime(stamp, sizeof(stamp), "%c", &tmNow);
        std::printf("%s: %s\n", stamp, text.data());
        std::fflush(stdout);
        return;
    }
    // Every record goes out at alert priority, whatever its level.
    syslog(LOG_ALERT, "%s", text.data());
}

MemoryCustomLog::MemoryCustomLog()
{
    if (wxTheApp) {
        wxTheApp->Bind(wxEVT_THREAD, &MemoryCustomLog::handleClearLog, this, EVT_CLEAR_LOG);
        bound = true;
    }
}

MemoryCustomLog::~MemoryCustomLog()
{
    if (bound && wxTheApp)
        wxTheApp->Unbind(wxEVT_THREAD, &MemoryCustomLog::handleClearLog, this, EVT_CLEAR_LOG);
}

void MemoryCustomLog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info)
{
    std::lock_guard<std::mutex> lock(mutex);
    postEvent(EVT_LOG_ITEM, LogItemEvent(level, msg, info));
}

void MemoryCustomLog::handleClearLog(wxThreadEvent&)
{
    std::lock_guard<std::mutex> lock(mutex);
    postEvent(EVT_LOG_CLEARED);
}
