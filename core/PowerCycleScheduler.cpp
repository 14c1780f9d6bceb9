/*
 * Holds delayed "on" requests in an unsorted list that schedule fills and one thread empties as
 * entries fall due. The mutex guards the list and both stop flags, and each change the thread must
 * notice is followed by a notify. The thread starts with the first schedule, so an unused
 * scheduler has none.
 */
#include "core/PowerCycleScheduler.h"

#include <algorithm>

#include "core/Events.h"
#include "core/RequestPayloads.h"
#include "core/ThreadName.h"

PowerCycleScheduler::~PowerCycleScheduler()
{
    stop();
}

void PowerCycleScheduler::postPowerOn(const Pending& p)
{
    PortPowerControlPayload on;
    on.address = p.address;
    on.connectionId = p.connectionId;
    on.on = 1;
    postEvent(EVT_PORT_POWER_CONTROL, on);
}

void PowerCycleScheduler::schedule(uint32_t address, uint16_t connectionId, std::chrono::milliseconds delay)
{
    Pending p {Clock::now() + delay, address, connectionId};
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!stopped) {
            pending.push_back(p);
            // Checked under the lock, so two concurrent first calls cannot both start a thread.
            if (!thread.joinable())
                thread = std::thread([this] { powerCycleThreadRoutine(); });
            // The new entry may be due before the one the thread is waiting for, so it must choose
            // again.
            wake.notify_one();
            return;
        }
    }
    // Shutting down: the port must not stay off.
    postPowerOn(p);
}

size_t PowerCycleScheduler::flush()
{
    std::vector<Pending> due;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Swapping under the lock hands each entry to either this call or the thread, so none is
        // posted twice.
        due.swap(pending);
    }
    std::sort(due.begin(), due.end(), [](const Pending& a, const Pending& b) { return a.due < b.due; });
    for (const Pending& p : due)
        postPowerOn(p);
    return due.size();
}

void PowerCycleScheduler::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
        stopping = true;
        wake.notify_one();
    }
    // The lock is released by now, since the thread needs it to leave its wait. With stopped set,
    // schedule can no longer start another thread.
    if (thread.joinable())
        thread.join();
    // Runs after the join, when nothing else takes entries, and posts what the thread left behind.
    flush();
}

size_t PowerCycleScheduler::pendingCount()
{
    std::lock_guard<std::mutex> lock(mutex);
    return pending.size();
}

void PowerCycleScheduler::powerCycleThreadRoutine()
{
    nameThisThread("qx-powercycle");
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        if (pending.empty()) {
            wake.wait(lock);
            continue;
        }
        auto next = std::min_element(pending.begin(), pending.end(),
                                     [](const Pending& a, const Pending& b) { return a.due < b.due; });
        if (Clock::now() < next->due) {
            // A copy: the list may grow (and move) while the lock is released.
            const Clock::time_point due = next->due;
            wake.wait_until(lock, due);
            // Back to the top rather than posting: the wake may be spurious, a stop or an earlier
            // entry.
            continue;
        }
        Pending p = *next;
        pending.erase(next);
        // Posting only queues the event; still, do not hold the lock across it.
        lock.unlock();
        postPowerOn(p);
        lock.lock();
    }
}
