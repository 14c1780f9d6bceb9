#pragma once
#include <thread>

// Turns SIGTERM into an exit request on the main thread. The signal handler only writes
// one byte to a pipe; a watcher thread reads it, logs the fact to the system log and
// posts EVT_APP_EXIT_REQUEST.
class SignalWatcher {
public:
    SignalWatcher() = default;
    ~SignalWatcher();
    // Installs the SIGTERM handler (the pipe is made here, so a signal that arrives before
    // the watcher runs is not lost).
    void installHandler();
    // Starts the watcher thread; after a fork, since threads do not survive one.
    void startWatching();
    void stopWatching();

private:
    void watcherThreadRoutine();
    std::thread watcher;
};
