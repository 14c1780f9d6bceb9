#include "core/LogFlushPump.h"

#include <chrono>

#include <wx/app.h>
#include <wx/log.h>

#include "core/ThreadName.h"

void LogFlushPump::start()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (thread.joinable())
        return;
    stopping = false;
    thread = std::thread([this] { pumpThreadRoutine(); });
}

void LogFlushPump::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    if (thread.joinable())
        thread.join();
}

void LogFlushPump::pumpThreadRoutine()
{
    nameThisThread("qx-logflush");
    std::unique_lock<std::mutex> lock(mutex);
    while (!wake.wait_for(lock, std::chrono::milliseconds(kPeriodMs), [this] { return stopping; })) {
        if (wxAppConsole* app = wxAppConsole::GetInstance())
            app->CallAfter([] { wxLog::FlushActive(); });
    }
}
