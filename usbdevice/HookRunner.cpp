/*
 * Runs a hook command through the shell in a process group of its own and holds it to a time
 * limit. The calling thread polls for the child's end; past the limit the whole group gets
 * SIGTERM, then SIGKILL 2 seconds later if the shell is still there. The caller can thus be
 * blocked for about 7 seconds beyond the limit.
 */
#include "usbdevice/HookRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <wx/log.h>

namespace {
// Only async-signal-safe calls between fork and exec.
[[noreturn]] void execShell(const char* command, int maxFd)
{
    ::setpgid(0, 0);
    // A signal mask survives exec, so one inherited from the calling thread could keep SIGTERM
    // from the hook.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    int devNull = ::open("/dev/null", O_RDONLY);
    // If stdin was closed, open() itself returns descriptor 0, which must then stay open.
    if (devNull >= 0 && devNull != STDIN_FILENO) {
        ::dup2(devNull, STDIN_FILENO);
        ::close(devNull);
    }
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
#endif
    {
        for (int fd = 3; fd < maxFd; ++fd)
            ::close(fd);
    }
    ::execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    ::_exit(127);
}

bool waitFor(pid_t pid, int& status, std::chrono::steady_clock::time_point deadline)
{
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return true;
        if (r < 0 && errno != EINTR)
            return true;  // nothing left to wait for
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(pause);
        // The pause grows 1, 2, 4, 8, 16, 32 ms and stays there, so short hooks are noticed
        // quickly.
        if (pause < std::chrono::milliseconds(20))
            pause *= 2;
    }
}
}

int runHookCommand(const wxString& command, std::chrono::milliseconds limit, bool* timedOut)
{
    if (timedOut)
        *timedOut = false;
    const std::string text(command.mb_str());
    rlimit lim {};
    // Worked out before the fork to keep the child's work minimal; a limit of 1024 gives 1024, an
    // unlimited one 65536.
    int maxFd = (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536) ? static_cast<int>(lim.rlim_cur) : 65536;
    pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
        execShell(text.c_str(), maxFd);
    // Set here as well, so the group exists whichever side runs first.
    ::setpgid(pid, pid);
    int status = 0;
    if (waitFor(pid, status, std::chrono::steady_clock::now() + limit))
        return status;
    if (timedOut)
        *timedOut = true;
    ::kill(-pid, SIGTERM);
    if (!waitFor(pid, status, std::chrono::steady_clock::now() + std::chrono::seconds(2))) {
        ::kill(-pid, SIGKILL);
        waitFor(pid, status, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    }
    // This is the raw wait status, not the exit code: on Linux, exit 3 reads as 768.
    return status;
}

void executeHookLogged(const wxString& name, const wxString& command, std::chrono::milliseconds limit)
{
    bool timedOut = false;
    int status = runHookCommand(command, limit, &timedOut);
    if (timedOut)
        wxLogMessage("Hook %s did not end within %lld ms and was stopped", name, static_cast<long long>(limit.count()));
    wxLogMessage("Executed %s \"%s\" returned %d", name, command, status);
}
