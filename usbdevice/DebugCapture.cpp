/*
 * Copies the marked part of the system log into a file that only its owner can read.
 * captureDebugLog drives the steps: it waits, reads the log or the journal, cuts out the marked
 * lines, writes them and counts them. Failures to write travel back as a reason text, where an
 * empty text means success.
 */
#include "usbdevice/DebugCapture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// With marker "m", the lines "a", "m, 1", "b", "m, 0", "c" give "m, 1", "b", "m, 0". A later "m,
// 1" opens another section, which is appended to the same result.
std::string extractMarkedLines(const std::string& log, const std::string& marker)
{
    const std::string on = marker + ", 1", off = marker + ", 0";
    std::string out;
    bool inside = false;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        // A last line without a newline runs to the end of the log, so the loop still moves
        // forward and ends.
        size_t next = end == std::string::npos ? log.size() : end + 1;
        const std::string line = log.substr(pos, next - pos);
        if (!inside) {
            if (line.find(on) != std::string::npos) {
                inside = true;
                out += line;
            }
        } else {
            out += line;
            if (line.find(off) != std::string::npos)
                inside = false;
        }
        pos = next;
    }
    return out;
}

std::string writeCaptureFile(const std::string& path, const std::string& text)
{
    // O_TRUNC is left out on purpose: an existing file keeps its content until the checks on the
    // open descriptor have passed.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::strerror(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        ::close(fd);
        return "the file is not a plain file of this user";
    }
    std::string error;
    // The mode given to open applies only when the file is created, so an existing file gets its
    // mode set here.
    if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0)
        error = std::strerror(errno);
    size_t done = 0;
    while (error.empty() && done < text.size()) {
        // write may take only part of the data, so done advances by what was taken and the loop
        // sends the rest.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = std::strerror(errno);
            break;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return error;
}

namespace {
std::string readSource(const DebugCapturePaths& paths)
{
    std::ifstream in(paths.syslog, std::ios::binary);
    // The journal is read only if the syslog file cannot be opened; an empty syslog still counts
    // as the source.
    if (in) {
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string out;
    if (FILE* p = ::popen(paths.journalCommand.c_str(), "r")) {
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

int countLines(const std::string& text)
{
    int n = 0;
    for (char c : text)
        n += c == '\n';
    // An unfinished last line counts too: "a\nb" has one newline but gives 2.
    if (!text.empty() && text.back() != '\n')
        ++n;
    return n;
}
}

int captureDebugLog(const std::string& marker, const DebugCapturePaths& paths, std::string& error)
{
    // The system log writer may still hold the last lines.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ::sync();
    // An empty marker would reduce the search to ", 1", which unrelated lines can hold, so nothing
    // is captured then. The output file is still written, empty.
    const std::string captured = marker.empty() ? std::string() : extractMarkedLines(readSource(paths), marker);
    error = writeCaptureFile(paths.output, captured);
    return error.empty() ? countLines(captured) : -1;
}
