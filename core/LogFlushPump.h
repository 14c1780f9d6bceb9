#pragma once
// Brings lines logged on other threads to the log target: the toolkit keeps them for the
// main thread, whose idle-time flush does not always follow (seen with the daemon's
// connections). A thread of its own asks the main loop to flush, at most five times a
// second and only after another thread woke the loop (the toolkit does so for every line
// it keeps): a daemon carrying USB traffic and logging nothing is not woken at all. A
// timer of the toolkit's loop would do the same but makes that loop poll without waiting
// through the last millisecond before every tick.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class LogFlushPump {
public:
    // request asks the main loop to flush (on the pump's thread); by default a flush of
    // the active log target queued to the application.
    explicit LogFlushPump(std::function<void()> request = {});
    ~LogFlushPump() { stop(); }
    LogFlushPump(const LogFlushPump&) = delete;
    LogFlushPump& operator=(const LogFlushPump&) = delete;

    void start();
    // Ends and joins the thread; a flush it already asked for may still run.
    void stop();

    // Any thread but the main one: the main loop was woken (the application shells call it
    // from the toolkit's WakeUpIdle), so a line may be waiting. Cheap when one is noted
    // already; the pump's own request wakes the loop too and is not counted.
    void noteWakeUp();

    static constexpr int kPeriodMs = 200;

private:
    void pumpThreadRoutine();

    std::function<void()> request;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::atomic<bool> pending {false};
    std::thread thread;
};
