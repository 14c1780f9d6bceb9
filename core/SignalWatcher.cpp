/*
 * Carries SIGTERM from signal context to a normal thread, which may log and post events where a
 * handler may not. installHandler has to run before startWatching, which does nothing without the
 * pipe; stopWatching wakes the thread with a quit byte on that same pipe and joins it. The pipe
 * and the running flag belong to the process, not to one object.
 */
#include "core/SignalWatcher.h"

#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include "core/AppPayloads.h"
#include "core/Events.h"
#include "core/ThreadName.h"

namespace {
int signalPipe[2] = {-1, -1};
// Set while a watcher thread reads the pipe. Before that (control mode, early start-up)
// nothing would act on the byte, so SIGTERM keeps its default effect.
volatile sig_atomic_t watcherRunning = 0;
constexpr char kTerm = 'T';
constexpr char kQuit = 'Q';

extern "C" void handleSigterm(int)
{
    int saved = errno;
    // SIGTERM is blocked while its handler runs, so the raised one stays pending and takes its
    // default effect after the return.
    if (!watcherRunning) {
        ::signal(SIGTERM, SIG_DFL);
        ::raise(SIGTERM);
        errno = saved;
        return;
    }
    if (signalPipe[1] >= 0) {
        ssize_t ignored = ::write(signalPipe[1], &kTerm, 1);
        (void)ignored;
    }
    errno = saved;
}
}

SignalWatcher::~SignalWatcher()
{
    stopWatching();
}

void SignalWatcher::installHandler()
{
    if (signalPipe[0] < 0 && ::pipe2(signalPipe, O_CLOEXEC) != 0) {
        signalPipe[0] = signalPipe[1] = -1;
        return;
    }
    struct sigaction sa {};
    sa.sa_handler = handleSigterm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
}

void SignalWatcher::startWatching()
{
    if (signalPipe[0] >= 0 && !watcher.joinable()) {
        watcher = std::thread([this] { watcherThreadRoutine(); });
        watcherRunning = 1;
    }
}

void SignalWatcher::stopWatching()
{
    if (!watcher.joinable())
        return;
    // Cleared before the quit byte, so a later SIGTERM ends the process instead of queuing a byte
    // that no thread will read.
    watcherRunning = 0;
    ssize_t ignored = ::write(signalPipe[1], &kQuit, 1);
    (void)ignored;
    watcher.join();
}

void SignalWatcher::watcherThreadRoutine()
{
    nameThisThread("qx-signals");
    for (;;) {
        char c = 0;
        ssize_t n = ::read(signalPipe[0], &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || c == kQuit)
            return;
        syslog(LOG_INFO, "Caught SIGTERM, shutting down client");
        postEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(0));
    }
}
