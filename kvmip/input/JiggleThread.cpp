#include "kvmip/input/JiggleThread.h"

void JiggleThread::start(std::function<void()> work)
{
    std::lock_guard<std::mutex> guard(lock);
    if (thread.joinable())
        return;
    tick = std::move(work);
    thread = std::thread(&JiggleThread::jiggleThreadRoutine, this, generation);
}

void JiggleThread::stop()
{
    std::thread ending;
    {
        std::lock_guard<std::mutex> guard(lock);
        ++generation;
        ending = std::move(thread);
    }
    wake.notify_all();
    if (ending.joinable())
        ending.join();
}

bool JiggleThread::isRunning() const
{
    std::lock_guard<std::mutex> guard(lock);
    return thread.joinable();
}

void JiggleThread::jiggleThreadRoutine(unsigned run)
{
    std::unique_lock<std::mutex> guard(lock);
    const std::function<void()> work = tick;
    for (;;) {
        if (wake.wait_for(guard, period, [this, run] { return generation != run; }))
            return;
        // The tick posts events and takes the input's own lock; never under ours, so that
        // stop() from the thread that owns the input cannot deadlock with it.
        guard.unlock();
        work();
        guard.lock();
    }
}
