#pragma once
// The "on" half of port power cycles: each cycle switches a hub port off at once and
// asks for it to be switched on again a little later. One owned thread waits for the
// due times and posts the "on" requests; at exit the ones still waiting are posted at
// once, so no port is left unpowered on its server, and the thread is joined before the
// application object goes away.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class PowerCycleScheduler {
public:
    using Clock = std::chrono::steady_clock;

    PowerCycleScheduler() = default;
    ~PowerCycleScheduler();
    PowerCycleScheduler(const PowerCycleScheduler&) = delete;
    PowerCycleScheduler& operator=(const PowerCycleScheduler&) = delete;

    // Posts the "on" request for the device's port after the delay.
    void schedule(uint32_t address, uint16_t connectionId, std::chrono::milliseconds delay);
    // Posts every "on" still waiting now; returns how many there were.
    size_t flush();
    // Flushes, then ends and joins the thread. Later schedules post at once.
    void stop();
    size_t pendingCount();

private:
    struct Pending {
        Clock::time_point due;
        uint32_t address;
        uint16_t connectionId;
    };
    void powerCycleThreadRoutine();
    static void postPowerOn(const Pending& p);

    std::mutex mutex;
    std::condition_variable wake;
    std::vector<Pending> pending;
    std::thread thread;
    bool stopping = false;
    bool stopped = false;
};
