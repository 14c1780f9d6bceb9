// Exit requests, the final shutdown step, restart, log-out and crash reporting.
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/AppPayloads.h"
#include "core/Events.h"
#include "core/Globals.h"
#include "core/LocalApplication.h"
#include "core/Translation.h"

void LocalApplication::handleAppExitRequest(wxThreadEvent& event)
{
    auto request = payloadOf<AppExitRequestPayload>(event);
    if (!request)
        return;
    if (shutdownInProgress) {
        // A second request (SIGTERM plus "EXIT", say) must not start a second chain.
        wxLogMessage("Exit already in progress");
        return;
    }
    if (request->confirmIfInUse && clientDriver && clientDriver->attachedDeviceCount() > 0) {
        if (askQuestion(translate("QUIT_WHILE_USING_MSG"), wxNO_DEFAULT | wxICON_EXCLAMATION) != wxYES)
            return;
    }
    shutdownInProgress = true;
    // Ports switched off by a power cycle are switched on now, ahead of the close of
    // their connections, rather than left unpowered on the server.
    powerCycles.flush();
    // Devices in use are handed back to their servers ahead of the driver and the
    // connections stopping, rather than left for the servers to notice the close.
    if (clientDriver) {
        postEvent(EVT_STOP_USING_ALL_LOCAL);
        postEvent(EVT_STOP_CLIENT_DRIVER);
    } else if (connectionManager) {
        postEvent(EVT_STOP_CONNECTIONS);
    } else {
        postEvent(EVT_SHUTDOWN_COMPLETE);
    }
}

void LocalApplication::handleAppShutdown(wxThreadEvent&)
{
    unbindHandlers();
    if (kvmManager) {
        kvmManager->stop();
        kvmManager.reset();
    }
    if (deviceUse) {
        deviceUse->stop();
        deviceUse.reset();
    }
    powerCycles.stop();
    logFlushPump.stop();
    if (ipcServer) {
        ipcServer->stop();
        ipcServer.reset();
    }
    if (controller) {
        controller->stop();
        controller.reset();
    }
    // The driver's threads use the connection manager and the connections' threads use the
    // driver: stop the driver's threads, then free the manager (which joins the
    // connections' threads), and only then the driver object.
    clientDriverView.store(nullptr, std::memory_order_release);
    if (clientDriver)
        clientDriver->stop();
    connectionManagerView.store(nullptr, std::memory_order_release);
    connectionManager.reset();
    clientDriver.reset();
    signalWatcher.stopWatching();
    wxLog::FlushActive();

    std::unique_ptr<wxFileConfig> cfg;
    {
        std::lock_guard<std::mutex> lock(configMutex);
        cfg = std::move(config);
    }
    if (cfg)
        flushOwnerOnly(*cfg);
    if (daemon)
        app->ExitMainLoop();
    if (cfg && deleteConfigOnExit)
        cfg->DeleteAll();
    cfg.reset();
    if (restartOnExit && !serviceInstallRequested)
        asyncRestart();
    if (!daemon) {
        wxLog::FlushActive();
        std::exit(0);
    }
    removePidFile();
}

void LocalApplication::removePidFile()
{
    if (pidFilePath.empty() || pidFileFd < 0)
        return;
    // Only a file that still names this process goes: it may have been replaced by hand.
    char text[32] = {};
    const ssize_t n = ::pread(pidFileFd, text, sizeof(text) - 1, 0);
    struct stat held {}, named {};
    const bool same = ::fstat(pidFileFd, &held) == 0 && ::lstat(pidFilePath.c_str(), &named) == 0
        && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    if (same && n > 0 && std::string(text, size_t(n)) == std::to_string(::getpid())) {
        if (::unlink(pidFilePath.c_str()) != 0 && errno != ENOENT) {
            int err = errno;
            std::fprintf(stderr, "Error %d,  unlinking daemon pid file, %s", err, std::strerror(err));
        }
    }
    ::close(pidFileFd);
    pidFileFd = -1;
    pidFilePath.clear();
}

void LocalApplication::asyncRestart()
{
    // Started straight from /proc/self/exe, without a shell, so an unusual path or a
    // replaced binary cannot change what runs.
    char path[512];
    ssize_t len = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (len < 0) {
        int err = errno;
        std::fprintf(stderr, "Error %d calling readlink self exe when async restarting client, %s", err, std::strerror(err));
        return;
    }
    // Built before the fork: the child only closes descriptors and executes.
    std::vector<std::string> arguments = restartArguments(globals::invocationName, configPath, logOption);
    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        std::fprintf(stderr, "Error %d async restarting client, %s", err, std::strerror(err));
        return;
    }
    if (pid == 0) {
        ::setsid();
        rlimit lim {};
        int maxFd = (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536) ? static_cast<int>(lim.rlim_cur) : 65536;
        for (int fd = 3; fd < maxFd; ++fd)
            ::close(fd);
        // The old instance still holds the command socket for a moment.
        ::sleep(1);
        std::vector<char*> argv;
        for (std::string& arg : arguments)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execv("/proc/self/exe", argv.data());
        ::_exit(127);
    }
}

std::vector<std::string> LocalApplication::restartArguments(const std::string& invocation, const wxString& configPath,
                                                           const wxString& logOption)
{
    std::vector<std::string> arguments {invocation};
    if (!configPath.empty()) {
        arguments.push_back("-c");
        arguments.push_back(std::string(configPath.utf8_str()));
    }
    if (!logOption.empty() && logOption != "OSEventLog") {
        arguments.push_back("-l");
        arguments.push_back(std::string(logOption.utf8_str()));
    }
    return arguments;
}

void LocalApplication::handleSessionEnd()
{
    if (ipcServer) {
        ipcServer->stop();
        ipcServer.reset();
    }
    // Integer writes may still be unflushed.
    flushConfig();
    std::exit(0);
}

void LocalApplication::reportCrash()
{
    // Runs in the context of a fatal signal: keep to the listed steps, and make sure a
    // wedged heap cannot keep the process alive.
    alarm(5);
    syslog(LOG_ERR, "%s crashed, backtrace follows...", kDisplayName);
    void* frames[16];
    int count = backtrace(frames, 16);
    char** symbols = count > 0 ? backtrace_symbols(frames, count) : nullptr;
    if (symbols) {
        for (int i = 0; i < count; ++i)
            syslog(LOG_ERR, "[bt]: %s", symbols[i]);
    }
    syslog(LOG_ERR, "%s backtrace complete", kDisplayName);
    static const char notice[] = "Unfortunately Quorvex Client has crashed.\n\nPlease see syslog for more information.\n";
    int fd = STDERR_FILENO;
    if (!redirectPath.empty())
        fd = ::open(redirectPath.utf8_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    else if (!daemon)
        fd = STDOUT_FILENO;
    if (fd >= 0) {
        ssize_t ignored = ::write(fd, notice, sizeof(notice) - 1);
        (void)ignored;
    }
}
