#pragma once
// The keep-awake timer of a viewer: a thread that calls its tick every period until it is
// stopped. Stopping wakes it at once, so the caller joins it without waiting out a period,
// and a stop followed at once by a start never leaves two threads running.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class JiggleThread {
public:
    explicit JiggleThread(std::chrono::milliseconds period) : period(period) {}
    ~JiggleThread() { stop(); }
    JiggleThread(const JiggleThread&) = delete;
    JiggleThread& operator=(const JiggleThread&) = delete;

    // Starts the thread unless it runs already.
    void start(std::function<void()> tick);
    // Ends the thread and waits for it (at most one tick in progress).
    void stop();
    bool isRunning() const;

private:
    void jiggleThreadRoutine(unsigned run);

    const std::chrono::milliseconds period;
    mutable std::mutex lock;
    std::condition_variable wake;
    // Each run ends when this moves past the value it started with, so a stop racing with
    // a later start still ends the old run.
    unsigned generation = 0;
    std::function<void()> tick;
    std::thread thread;
};
