#pragma once
// The last step of the USB debug mode: the driver's marked lines are copied from the
// system log into one file for the user to send in.
//
// The driver logs "<marker>, 1" when debug mode goes on and "<marker>, 0" when it goes
// off; everything from the first of those lines to the second is the capture.

#include <string>

#include <wx/string.h>

struct DebugCapturePaths {
    std::string syslog = "/var/log/syslog";
    std::string output = "/tmp/quorvex_driver.log";
    // Read when the syslog file is missing (systems that keep only the journal); fixed text.
    std::string journalCommand = "journalctl --no-pager -q -o short -b 2>/dev/null";
};

// The lines of text from each line holding "<marker>, 1" through the next line holding
// "<marker>, 0" (or the end), line ends kept.
std::string extractMarkedLines(const std::string& log, const std::string& marker);

// Writes the capture without following a link and without writing into a file that
// another user owns or that has other names; the file is owner-only. Empty on success,
// else the reason.
std::string writeCaptureFile(const std::string& path, const std::string& text);

// Runs the whole step (waits 1 s for the log to catch up first). Returns the number of
// lines captured, or -1 when the file could not be written (reason in error).
int captureDebugLog(const std::string& marker, const DebugCapturePaths& paths, std::string& error);
