#pragma once
// Requests a device again after a delay (auto-use delay, retry after a server error, the
// wait after being kicked off). One joinable thread serves every pending delay, so nothing
// is left sleeping to post into an application that has already gone.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class DelayedUseScheduler {
public:
    // fire runs on the scheduler's thread when a delay has passed (it posts EVT_USE_DEVICE).
    using Fire = std::function<void(uint32_t address, uint16_t connectionId)>;
    explicit DelayedUseScheduler(Fire fire);
    ~DelayedUseScheduler();
    DelayedUseScheduler(const DelayedUseScheduler&) = delete;
    DelayedUseScheduler& operator=(const DelayedUseScheduler&) = delete;

    // Zero or negative seconds fire at once, on the caller's thread.
    void schedule(uint32_t address, uint16_t connectionId, long seconds);
    // Drops every pending delay and joins the thread; later schedules fire nothing.
    void stop();
    size_t pendingCount();

private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        uint32_t address;
        uint16_t connectionId;
    };
    void delayedUseThreadRoutine();

    Fire fire;
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<Pending> pending;
    bool stopping = false;
    std::thread thread;
};
