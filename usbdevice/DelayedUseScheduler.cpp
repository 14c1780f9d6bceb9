/*
 * Runs the fire callback for a device once its delay has passed. schedule adds entries to a list,
 * and one worker thread, started by the first positive delay, sleeps until the earliest is due.
 * The mutex guards the list and the stopping flag, and it is released around each fire call, so
 * the callback may call schedule itself.
 */
#include "usbdevice/DelayedUseScheduler.h"

#include <algorithm>

#include "core/ThreadName.h"

DelayedUseScheduler::DelayedUseScheduler(Fire f) : fire(std::move(f)) {}

DelayedUseScheduler::~DelayedUseScheduler()
{
    stop();
}

void DelayedUseScheduler::schedule(uint32_t address, uint16_t connectionId, long seconds)
{
    if (seconds <= 0) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping)
                return;
        }
        fire(address, connectionId);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping)
        return;
    pending.push_back({std::chrono::steady_clock::now() + std::chrono::seconds(seconds), address, connectionId});
    if (!thread.joinable())
        thread = std::thread(&DelayedUseScheduler::delayedUseThreadRoutine, this);
    // Wakes the worker to choose again: if it is waiting on a 30 s entry and a 5 s one arrives, it
    // must wait for the shorter.
    wake.notify_all();
}

// Must not be called from the fire callback on the worker, which would then join itself. A second
// call is harmless, as the destructor's may be.
void DelayedUseScheduler::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        pending.clear();
        wake.notify_all();
    }
    // Joined outside the lock, since the worker needs the mutex to see stopping and leave. A fire
    // call already under way finishes first.
    if (thread.joinable())
        thread.join();
}

size_t DelayedUseScheduler::pendingCount()
{
    std::lock_guard<std::mutex> lock(mutex);
    return pending.size();
}

void DelayedUseScheduler::delayedUseThreadRoutine()
{
    nameThisThread("qx-delayeduse");
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        if (pending.empty()) {
            wake.wait(lock);
            continue;
        }
        auto first = std::min_element(pending.begin(), pending.end(),
                                      [](const Pending& a, const Pending& b) { return a.due < b.due; });
        if (std::chrono::steady_clock::now() < first->due) {
            // Wait on a copy: the list may grow (and move) while the lock is released.
            const auto until = first->due;
            wake.wait_until(lock, until);
            continue;
        }
        Pending due = *first;
        pending.erase(first);
        // Posting only queues the event; no lock of ours is needed for it.
        lock.unlock();
        fire(due.address, due.connectionId);
        lock.lock();
    }
}
