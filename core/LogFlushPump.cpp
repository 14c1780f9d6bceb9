#include "core/LogFlushPump.h"

#include <chrono>

#include <wx/app.h>
#include <wx/log.h>
#include <wx/thread.h>

#include "core/ThreadName.h"

namespace {
thread_local bool tOnPumpThread = false;
}

LogFlushPump::LogFlushPump(std::function<void()> r) : request(std::move(r))
{
    if (!request) {
        request = [] {
            if (wxAppConsole* app = wxAppConsole::GetInstance())
                app->CallAfter([] { wxLog::FlushActive(); });
        };
    }
}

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

void LogFlushPump::noteWakeUp()
{
    // Called for every event queued from any thread: one atomic read while a flush is
    // already due. The toolkit may hold its own log lock here: only our mutex is taken.
    // The main thread's own lines go to the target at once.
    if (tOnPumpThread || pending.load(std::memory_order_relaxed) || wxThread::IsMain())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (pending.exchange(true))
            return;
    }
    wake.notify_one();
}

void LogFlushPump::pumpThreadRoutine()
{
    nameThisThread("qx-logflush");
    tOnPumpThread = true;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return stopping || pending.load(); });
        // The rest of a line's burst comes with it: one flush for all, and never more
        // than one a period.
        if (wake.wait_for(lock, std::chrono::milliseconds(kPeriodMs), [this] { return stopping; }))
            return;
        // Cleared before the flush is asked for: a line logged after the flush has read
        // the kept ones notes itself again.
        pending = false;
        lock.unlock();
        request();
        lock.lock();
    }
}
