#pragma once
// Collects log lines while it exists (messages from other threads arrive once the main
// thread flushes, which pumpPending does).

#include <mutex>
#include <string>
#include <vector>

#include <wx/log.h>

class LineLogCapture : public wxLog {
public:
    LineLogCapture() { previous = wxLog::SetActiveTarget(this); }
    ~LineLogCapture() override { wxLog::SetActiveTarget(previous); }

    std::vector<std::string> lines()
    {
        wxLog::FlushActive();
        std::lock_guard<std::mutex> lock(mutex);
        return captured;
    }
    // True when some line contains the text.
    bool contains(const std::string& text)
    {
        for (const auto& line : lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    size_t count(const std::string& text)
    {
        size_t n = 0;
        for (const auto& line : lines())
            n += line.find(text) != std::string::npos;
        return n;
    }
    void clear()
    {
        wxLog::FlushActive();
        std::lock_guard<std::mutex> lock(mutex);
        captured.clear();
    }

protected:
    void DoLogTextAtLevel(wxLogLevel, const wxString& msg) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        captured.push_back(msg.utf8_string());
    }

private:
    wxLog* previous = nullptr;
    std::mutex mutex;
    std::vector<std::string> captured;
};
