#pragma once
// Brings lines logged on other threads to the log target: the toolkit keeps them for the
// main thread, whose idle-time flush does not always follow (seen with the daemon's
// connections). A thread of its own asks the main loop to flush five times a second. A
// timer of the toolkit's loop would do the same but makes that loop poll without waiting
// through the last millisecond before every tick.

#include <condition_variable>
#include <mutex>
#include <thread>

class LogFlushPump {
public:
    LogFlushPump() = default;
    ~LogFlushPump() { stop(); }
    LogFlushPump(const LogFlushPump&) = delete;
    LogFlushPump& operator=(const LogFlushPump&) = delete;

    void start();
    // Ends and joins the thread; a flush it already asked for may still run.
    void stop();

    static constexpr int kPeriodMs = 200;

private:
    void pumpThreadRoutine();

    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
};
