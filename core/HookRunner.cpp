/*
 * Runs shell commands one at a time on a worker thread and reports how each ended. HookRunner::run
 * queues a job and starts the worker when needed; the worker takes jobs in order, calls
 * runShellCommand and passes the result on to the main thread when there is an application object.
 * One mutex guards the queue, the stop flag and the time limit, and it is not held while a command
 * runs. The stop flag ends both the worker's wait and a running command.
 */
#include "core/HookRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <wx/app.h>
#include <wx/log.h>

#include "core/ThreadName.h"
#include "core/Utilities.h"

extern char** environ;

namespace {
bool validEnvName(const std::string& name)
{
    // The cast matters: isalpha is undefined for negative char values.
    if (name.empty() || (!std::isalpha(static_cast<unsigned char>(name[0])) && name[0] != '_'))
        return false;
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            return false;
    }
    return true;
}

// Waits for the child, polling so the limit and the stop request are noticed.
bool waitFor(pid_t pid, int& status, std::chrono::steady_clock::time_point deadline,
             const std::function<bool()>& stopRequested)
{
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return true;
        // Any other failure, such as ECHILD, means there is no child left to wait for. It counts
        // as ended, and status keeps the caller's value.
        if (r < 0 && errno != EINTR)
            return true;
        // Checked after waitpid, so a child that has already ended is reported as ended even when
        // the limit has just passed.
        if (std::chrono::steady_clock::now() >= deadline || (stopRequested && stopRequested()))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
}

std::string shellQuote(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds an
        // escaped quote and opens the string again.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

ShellResult runShellCommand(const std::string& command, const HookEnvironment& env, std::chrono::milliseconds limit,
                            const std::function<bool()>& stopRequested)
{
    ShellResult result;
    // The child's environment: ours, with the extra values replacing same-named ones.
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& kv : env)
            replaced = replaced || kv.first == name;
        if (!replaced)
            entries.push_back(std::move(entry));
    }
    for (const auto& [name, value] : env) {
        // A zero byte would cut the value short in the C string the child receives, so such a pair
        // is left out.
        if (validEnvName(name) && value.find('\0') == std::string::npos)
            entries.push_back(name + "=" + value);
    }
    // The pointers are taken only once entries is complete, because growing the vector could move
    // the strings. Both must stay unchanged until the spawn.
    std::vector<char*> envp;
    for (std::string& e : entries)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string shell = "/bin/sh", dashC = "-c", cmd = command;
    char* argv[] = {shell.data(), dashC.data(), cmd.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Nothing of ours leaks into the hook: no sockets, pipes or log files.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The hook starts with no signal blocked and with default handling of these three, whatever
    // this process has set. Otherwise an inherited ignored SIGTERM would defeat the polite stop
    // below.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 makes the child the leader of a new group whose id is its own pid, so a signal to
    // -pid also reaches the processes the shell started, as long as they stay in that group.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    int err = posix_spawn(&pid, shell.c_str(), &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error code directly and need not set errno.
    if (err != 0) {
        wxLogError("Could not start the shell for a hook, error %d (%s)", err, std::strerror(err));
        return result;
    }
    result.started = true;

    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (!waitFor(pid, status, deadline, stopRequested)) {
        // Also set when a stop request ended the wait, not only at the limit.
        result.timedOut = true;
        ::kill(-pid, SIGTERM);
        // No stop callback is passed here: it could already be true and would cut the second of
        // grace short.
        if (!waitFor(pid, status, std::chrono::steady_clock::now() + std::chrono::seconds(1), {})) {
            ::kill(-pid, SIGKILL);
            // SIGKILL cannot be caught or ignored, so this wait has no limit. It also reaps the
            // child, which would otherwise stay a zombie.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    result.status = status;
    return result;
}

HookRunner::HookRunner(std::chrono::milliseconds limit) : timeLimit(limit) {}

HookRunner::~HookRunner()
{
    stop();
}

// Applies to hooks taken from the queue later; a running hook keeps the limit it started with.
void HookRunner::setTimeLimit(std::chrono::milliseconds limit)
{
    std::lock_guard<std::mutex> lock(mutex);
    timeLimit = limit;
}

void HookRunner::run(const wxString& hookName, const wxString& command, HookEnvironment env, Completion done)
{
    size_t waiting = 0;
    bool full = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        waiting = queue.size();
        // The running hook has left the queue and does not count. With 64 waiting, the next one is
        // refused. During shutdown full stays false, so that case is handled on its own below.
        full = !stopping && waiting >= kMaxQueuedHooks;
        if (!stopping && !full) {
            queue.push_back(Job{hookName, command, std::move(env), std::move(done)});
            // The thread starts with the first hook, so a runner that is never used has none.
            if (!worker.joinable())
                worker = std::thread([this] { workerThreadRoutine(); });
            wake.notify_one();
            return;
        }
    }
    if (full) {
        wxLogError("Hook %s \"%s\" not run: %zu hooks are waiting already", hookName, command, waiting);
        return;
    }
    wxLogMessage("Hook %s not run: the client is shutting down", hookName);
    complete(done, -1);
}

void HookRunner::stop()
{
    // The queued jobs are swapped out so that their completions run without the mutex; one that
    // calls run directly would otherwise deadlock.
    std::deque<Job> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        dropped.swap(queue);
        wake.notify_all();
    }
    // Joined without the lock, because the worker needs the mutex to see the stop flag. A second
    // stop finds nothing to join. The worker itself must not call this, since a thread cannot join
    // itself.
    if (worker.joinable())
        worker.join();
    for (const Job& job : dropped)
        complete(job.done, -1);
}

void HookRunner::complete(const Completion& done, int status)
{
    if (!done)
        return;
    if (wxTheApp)
        wxTheApp->CallAfter([done, status] { done(status); });
    else
        done(status);
}

void HookRunner::workerThreadRoutine()
{
    nameThisThread("qx-hooks");
    for (;;) {
        Job job;
        std::chrono::milliseconds limit;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // The condition covers spurious wakeups and a notify that came before the wait began.
            wake.wait(lock, [this] { return stopping || !queue.empty(); });
            // Tested before the queue is touched, so no further job starts once stopping is set.
            if (stopping)
                return;
            job = std::move(queue.front());
            queue.pop_front();
            limit = timeLimit;
        }
        const std::string command = toStdString(job.command, wxConvLocal);
        ShellResult r = runShellCommand(command, job.env, limit, [this] {
            std::lock_guard<std::mutex> lock(mutex);
            return stopping;
        });
        // Logged on the main thread, so the line lands in the log at once and in order
        // with what the main thread logs around it.
        const long long seconds = static_cast<long long>(limit.count() / 1000);
        // Holds copies of what it needs, because it can run after this iteration's job is gone.
        auto report = [hookName = job.hookName, command = job.command, done = std::move(job.done), r, seconds] {
            if (r.timedOut)
                wxLogError("Hook %s \"%s\" did not end within %lld s and was stopped", hookName, command, seconds);
            // The status is the raw wait value: a hook that exits with code 1 is logged as 256 on
            // Linux, and one that could not start as -1.
            wxLogMessage("Executed %s \"%s\" returned %d", hookName, command, r.status);
            if (done)
                done(r.status);
        };
        if (wxTheApp)
            wxTheApp->CallAfter(report);
        else
            report();
    }
}

HookRunner& clientHookRunner()
{
    // Created on first use; its destructor stops it at exit if that has not happened yet.
    static HookRunner runner;
    return runner;
}

void executeClientHook(const wxString& hookName, const wxString& command, HookEnvironment env,
                       HookRunner::Completion done)
{
    clientHookRunner().run(hookName, command, std::move(env), std::move(done));
}
