#pragma once
// Runs the user's client event hooks: shell command lines from the configuration.
//
// A hook runs as "/bin/sh -c <command>" in its own process group, with every descriptor
// above stderr closed and a time limit, on a worker thread so the main thread never
// waits for it. Texts that come from servers or devices are handed to the command as
// environment values (or quoted with shellQuote), never spliced into it raw.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <wx/string.h>

// Extra environment values for one command: name, value.
using HookEnvironment = std::vector<std::pair<std::string, std::string>>;

struct ShellResult {
    bool started = false;
    bool timedOut = false;
    int status = -1;  // raw wait status, as system() returns it; -1 when not started
};

// Runs one command and waits for it, at most limit (then it is stopped: SIGTERM to its
// process group, SIGKILL a second later). Environment names must be [A-Za-z_][A-Za-z0-9_]*;
// others are left out. stopRequested, when given, is polled and ends the command early.
ShellResult runShellCommand(const std::string& command, const HookEnvironment& env, std::chrono::milliseconds limit,
                            const std::function<bool()>& stopRequested = {});

// The text as one single-quoted shell word ("it's" -> 'it'\''s').
std::string shellQuote(const std::string& text);

class HookRunner {
public:
    // Called with the raw wait status on the main thread (through the application's
    // event queue; directly on the worker when there is no application object).
    using Completion = std::function<void(int status)>;

    // Hooks waiting to run at most; a hook beyond that is not run (logged) and its
    // completion never called, so nothing that waited for it goes ahead.
    static constexpr size_t kMaxQueuedHooks = 64;

    explicit HookRunner(std::chrono::milliseconds limit = std::chrono::seconds(60));
    ~HookRunner();
    HookRunner(const HookRunner&) = delete;
    HookRunner& operator=(const HookRunner&) = delete;

    // Queues a hook; hooks run one after another in the order queued. Logs
    // "Executed <hook> "<command>" returned <status>" when it ends.
    void run(const wxString& hookName, const wxString& command, HookEnvironment env = {}, Completion done = {});
    // Stops the running hook, drops the queued ones (their completions get -1) and joins.
    void stop();
    void setTimeLimit(std::chrono::milliseconds limit);

private:
    struct Job {
        wxString hookName;
        wxString command;
        HookEnvironment env;
        Completion done;
    };
    void workerThreadRoutine();
    static void complete(const Completion& done, int status);

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> queue;
    bool stopping = false;
    std::chrono::milliseconds timeLimit;
    std::thread worker;
};

// The client's hook runner; stopped by the application at shutdown.
HookRunner& clientHookRunner();

// Runs a client event hook without blocking the caller; see HookRunner::run.
void executeClientHook(const wxString& hookName, const wxString& command, HookEnvironment env = {},
                       HookRunner::Completion done = {});
