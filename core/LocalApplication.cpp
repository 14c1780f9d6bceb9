/*
 * Takes the process from its command line to a running client. cmdLineParsed stores the options;
 * OnInitImpl then sends one command to a running client, yields to a running instance, or goes on
 * to start(), after daemonSetup has forked if -n was given. The daemon's parent waits on a pipe
 * meanwhile: responseOutputter gathers failure text in startupReason and reportStartup sends the
 * outcome through readinessFd. Device, IPC, driver and connection objects come from factories in
 * componentStore, which must be filled before start().
 */
#include "core/LocalApplication.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <wx/filename.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>

#include "core/AppPayloads.h"
#include "core/ConsoleController.h"
#include "core/Events.h"
#include "core/Globals.h"
#include "core/IPCClient.h"
#include "core/KernelPaths.h"
#include "core/LogTargets.h"
#include "core/Translation.h"

namespace {
// Built on first use, so it can be filled even during static initialisation of another source
// file.
AppComponents& componentStore()
{
    static AppComponents store;
    return store;
}

using AppHandler = void (LocalApplication::*)(wxThreadEvent&);
// Binding and unbinding read the same rows, because Unbind removes a handler only when event type,
// id, method and object all match what Bind was given.
struct HandlerRow {
    int id;
    AppHandler handler;
};

// The application's own thread-event handlers, bound in this order by start and unbound
// by the final shutdown step.
const HandlerRow kHandlerTable[] = {
    {EVT_APP_EXIT_REQUEST, &LocalApplication::handleAppExitRequest},
    {EVT_SHUTDOWN_COMPLETE, &LocalApplication::handleAppShutdown},
    {EVT_TOGGLE_AUTO_FIND, &LocalApplication::handleToggleAutoFind},
    {EVT_TOGGLE_REVERSE_LOOKUP, &LocalApplication::handleToggleReverseLookup},
    {EVT_TOGGLE_SSL_REVERSE_LOOKUP, &LocalApplication::handleToggleSSLReverseLookup},
    {EVT_AUTO_FIND_OFF, &LocalApplication::handleDisableAutoFind},
    {EVT_TOGGLE_DEBUG_MODE, &LocalApplication::handleDebugMode},
    {EVT_CONNECTION_CHANGED, &LocalApplication::handleConnectionEvent},
    {EVT_DEVICE_CHANGED, &LocalApplication::handleDeviceChanged},
    {EVT_CUSTOM_COMMAND, &LocalApplication::handleCustomDriverCommand},
    {EVT_IGNORE_DEVICE_REQUEST, &LocalApplication::handleIgnoreDeviceRequest},
    {EVT_USER_CUSTOM_COMMAND, &LocalApplication::handleTraceMessages},
    {EVT_GET_PASSWORD, &LocalApplication::handleGetPassword},
    {EVT_RENAME_DEVICE, &LocalApplication::handleNicknameQualification},
    {EVT_CLEAR_AUTO_USE, &LocalApplication::handleClearAutoUse},
    {EVT_STOP_USING_ALL, &LocalApplication::handleStopUsingAll},
    {EVT_POWER_CYCLE_PORT, &LocalApplication::handlePowerCyclePort},
    {EVT_INSTALL_SERVICE_REQUEST, &LocalApplication::handleExitForServiceInstall},
    {EVT_OS_SERIAL_DEVICE_BOUND, &LocalApplication::handleOsDeviceBound},
    {EVT_PORT_POWER_CONTROL_ACK, &LocalApplication::handlePortPowerControlAck},
    {EVT_APPLICATION_QUERY, &LocalApplication::handleApplicationQuery},
    {EVT_PLACEHOLDER_155, &LocalApplication::handlePlaceholder},
};

// access() judges by the real user id, not the effective one.
bool accessible(const std::string& path, int mode)
{
    return ::access(path.c_str(), mode) == 0;
}

// The daemon changes its directory to "/": a path given relative to where it was started
// must keep meaning that place.
wxString absolutePath(const wxString& path)
{
    // Empty must stay empty: it means "not given" to the code that reads the options, while
    // MakeAbsolute would turn it into the current directory.
    if (path.empty())
        return path;
    wxFileName name(path);
    name.MakeAbsolute();
    return name.GetFullPath();
}

// How long the starting shell waits for the daemon to report; its start-up does local work
// only (configuration, driver preload, command interface).
constexpr int kDaemonReadyTimeoutMs = 60000;

// The parent side of the daemon's start: waits until the child reports ready ("R") or
// failed ("F" and the reason), or ends without a word; returns the process's exit code.
int waitForDaemonReady(int fd)
{
    std::string report;
    char buf[512];
    // The time left is worked out anew each round from a steady clock, so neither signals, partial
    // reports nor a change of the system time can stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDaemonReadyTimeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            std::fprintf(stderr, "%s did not report ready within %d seconds; see its log\n", kDisplayName,
                         kDaemonReadyTimeoutMs / 1000);
            return 1;
        }
        pollfd pfd {fd, POLLIN, 0};
        int n = ::poll(&pfd, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        // Goes round once more, so that the timeout is reported in one place above.
        if (n == 0)
            continue;
        ssize_t got = ::read(fd, buf, sizeof(buf));
        if (got < 0 && errno == EINTR)
            continue;
        // The report has no length or end mark: end of file, when the daemon closes its end or
        // dies, is what completes it. Reading goes on even past the size limit below, so the
        // writer is not blocked by a full pipe.
        if (got <= 0)
            break;
        // A reason is a few lines; more than this is not a report.
        if (report.size() < 16384)
            report.append(buf, static_cast<size_t>(got));
    }
    // The first byte alone decides; for a failure the rest is the text to print.
    if (!report.empty() && report[0] == 'R')
        return 0;
    std::string reason = report.empty() ? std::string() : report.substr(1);
    // Covers both a child that died without a word and an "F" with no reason after it.
    if (reason.empty())
        reason = std::string(kDisplayName) + " ended during start-up; see its log\n";
    if (reason.back() != '\n')
        reason += '\n';
    std::fputs(reason.c_str(), stderr);
    std::fflush(stderr);
    return 1;
}
}

// Replaces the whole set. Objects that were already made from the earlier factories are not made
// again.
void LocalApplication::setComponents(AppComponents c)
{
    componentStore() = std::move(c);
}

const AppComponents& LocalApplication::components()
{
    return componentStore();
}

namespace {
// Held apart from componentStore; while it is empty, start() goes on without a KVM manager.
KvmManagerFactory& kvmManagerFactory()
{
    static KvmManagerFactory factory;
    return factory;
}
}

void LocalApplication::setKvmManagerFactory(KvmManagerFactory factory)
{
    kvmManagerFactory() = std::move(factory);
}

LocalApplication::LocalApplication(wxAppConsole* toolkitApp) : app(toolkitApp)
{
    // Writing to a closed pipe or socket then fails with EPIPE instead of ending the process.
    // reportStartup relies on this when the waiting parent has already gone.
    signal(SIGPIPE, SIG_IGN);
    signalWatcher.installHandler();
    wxHandleFatalExceptions(true);
}

// The bound handlers point at this object, so they must be gone before it is. Unbinding does
// nothing if it was done earlier.
LocalApplication::~LocalApplication()
{
    signalWatcher.stopWatching();
    unbindHandlers();
}

void LocalApplication::initCmdLine(wxCmdLineParser& parser)
{
    // The wxCMD_LINE_NONE row ends the table and must stay last. The short names have to match
    // those looked up in cmdLineParsed.
    static const wxCmdLineEntryDesc table[] = {
        {wxCMD_LINE_SWITCH, "h", "help", "Display this help", wxCMD_LINE_VAL_NONE,
         wxCMD_LINE_OPTION_HELP | wxCMD_LINE_PARAM_MULTIPLE},
        {wxCMD_LINE_OPTION, "c", "config", "configuration file to use", wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_SWITCH, "a", "admin", "administrator mode", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_OPTION, "t", "control", "Issue command to running client", wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_SWITCH, "p", "preferipv6", "Prefer IPv6/IPv4 dual-stack", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_OPTION, "q", "language",
         "Set language [EN-US, ZH-CN, FR-FR, RU-RU, DE-DE, IT-IT, ES-AR, JP-JP, KO-KO, BG-BG]",
         wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_SWITCH, "e", "autofind-off", "Start with auto-find off", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_SWITCH, "g", "start-minimized", "Start the client minimized", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_OPTION, "r", "redirect",
         "When used with argument t, redirect output to file instead of console", wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_OPTION, "l", "log", "log file to write (\"OSEventLog\"=syslog)", wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_SWITCH, "m", nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_SWITCH, "n", "daemon", "run as a daemon", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
    };
    parser.SetDesc(table);
    parser.SetLogo(wxString::Format("%s %s, %s", kDisplayName, kVersion, kTagLine));
    // Only "-" starts an option, so a value such as "/tmp/x" is not taken for one.
    parser.SetSwitchChars("-");
}

// Only stores the choices; nothing is opened or started yet. Paths for the configuration and the
// log are made absolute here because daemonSetup later changes the directory.
bool LocalApplication::cmdLineParsed(wxCmdLineParser& parser)
{
    wxString value;
    languageOption = parser.Found("q", &value) ? value.Upper() : wxString();
    if (parser.Found("c", &value))
        configPath = absolutePath(value);
    else
        configPath = globals::android ? "/data/data/qxclient.ini" : "";
    controlCommand = parser.Found("t", &value) ? value : wxString();
    redirectPath = parser.Found("r", &value) ? value : wxString();
    adminMode = parser.Found("a");
    preferIPv6 = parser.Found("p");
    // The switch can only turn auto-find off; without it the member keeps its value and start()
    // leaves the stored setting alone.
    if (parser.Found("e"))
        autoFind = false;
    startMinimized = parser.Found("g");
    // Must be read before the log option, whose default depends on it: a daemon without -l logs to
    // the system log.
    daemon = parser.Found("n");
    if (parser.Found("l", &value))
        logOption = value == "OSEventLog" ? value : absolutePath(value);
    else
        logOption = daemon ? "OSEventLog" : "";
    traceMessages = parser.Found("m");
    return true;
}

// False does not by itself mean failure: it is also returned after a control command or when
// another instance is running, and globals::exitCode then tells the result.
bool LocalApplication::OnInitImpl()
{
    if (!runToolkitInit())
        return false;

    // Comes before the instance check, which would take the very client that -t wants to reach as
    // a reason to leave.
    if (!controlCommand.empty()) {
        runControlMode();
        return false;
    }
    if (singleInstanceCheck())
        return false;

    // A console application object has no front end of its own without -n.
    if (!daemon && globals::consoleMode) {
        responseOutputter(wxString::Format(
            "%s has no display to open its window on: run it with -n as a daemon, or with -t to send a command to a running client.",
            kDisplayName));
        globals::exitCode = 1;
        return false;
    }
    // The fork has to come before start(), because fork copies only the calling thread: a thread
    // begun earlier would be missing in the child. If setup fails after the fork, reportStartup
    // passes the reason to the waiting parent.
    if (daemon && !daemonSetup()) {
        globals::exitCode = 1;
        reportStartup(false);
        return false;
    }
    if (!start()) {
        // A code already set during start() is kept.
        if (globals::exitCode == 0)
            globals::exitCode = 1;
        // Undoes what start() may have got done. Handlers go first, so no event reaches objects
        // being torn down; then the two managers, in the reverse of the order they were made, each
        // stopped before it is destroyed.
        unbindHandlers();
        if (kvmManager) {
            kvmManager->stop();
            kvmManager.reset();
        }
        if (deviceUse) {
            deviceUse->stop();
            deviceUse.reset();
        }
        // The process ends here: a pid file naming it would only mislead.
        removePidFile();
        reportStartup(false);
        return false;
    }
    // Sent only after start() has succeeded, so the shell sees exit code 0 just when the daemon
    // really came up.
    reportStartup(true);
    return true;
}

void LocalApplication::reportStartup(bool ready)
{
    // No pipe is open outside a daemon's start-up, nor after the first report, so a further call
    // does nothing.
    if (readinessFd < 0)
        return;
    // One letter, then the text: "FPlease run with sudo" makes the parent print "Please run with
    // sudo" and exit with 1.
    std::string report = ready ? "R" : "F" + startupReason;
    if (!ready && startupReason.empty())
        report += wxString::Format("%s cannot be started; see its log", kDisplayName).utf8_str().data();
    const char* p = report.data();
    size_t left = report.size();
    // write may take only part of the text or be interrupted, so it is repeated from where it
    // stopped.
    while (left > 0) {
        ssize_t n = ::write(readinessFd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(readinessFd);
    // The close above gives the parent its end of file; without it the parent would wait for the
    // full timeout. The -1 also switches responseOutputter from gathering text back to normal
    // output.
    readinessFd = -1;
    startupReason.clear();
}

// Leaves the exit code at 1 for a reply starting with "FAILED", and at 2 for "ERROR" or when the
// request itself failed. Other replies do not change it.
void LocalApplication::runControlMode()
{
    wxString reply, error;
    if (sendIPCRequest(controlCommand, reply, error)) {
        responseOutputter(reply);
        if (reply.StartsWith("FAILED"))
            globals::exitCode = 1;
        else if (reply.StartsWith("ERROR"))
            globals::exitCode = 2;
    } else {
        responseOutputter(error);
        globals::exitCode = 2;
    }
}

// True means this process should end because another instance answered.
bool LocalApplication::singleInstanceCheck()
{
    wxString reply, error;
    // A running client answers this at once; one that does not is not handed anything.
    if (!sendIPCRequest("IS SERVICE", reply, error, 10000))
        return false;
    if (daemon) {
        wxLogError("An instance of %s service is already running!", kDisplayName);
        return true;
    }
    // A service has no window to show, so the user is pointed to -t instead.
    if (reply == "TRUE") {
        responseOutputter(wxString::Format(
            "%s is currently running as a service, run:\n\n%s -t \"HELP\"\n\non the command line for help.",
            kDisplayName, globals::invocationName));
        return true;
    }
    // The running client is sent SHOW in place of opening a second one; its reply is not looked
    // at, as this process ends either way.
    if (!startMinimized)
        sendIPCRequest("SHOW", reply, error);
    return true;
}

// True also when the driver is loaded but this user may not use its files. That is why callers
// combine it with geteuid() before asking for sudo.
bool LocalApplication::isVhciDriverUnavailable()
{
    if (!wxDirExists(kernelPath("/sys/bus/platform/drivers/vhci_hcd")))
        return true;
    // Kernels before 4.13 name the device "vhci_hcd", later ones "vhci_hcd.0"; either will do.
    for (const char* dev : {"/sys/devices/platform/vhci_hcd.0", "/sys/devices/platform/vhci_hcd"}) {
        std::string base = kernelPath(dev);
        // One device name must offer all three files; a mix from both names does not count.
        if (accessible(base + "/attach", W_OK) && accessible(base + "/detach", W_OK)
            && accessible(base + "/status", R_OK))
            return false;
    }
    return true;
}

bool LocalApplication::daemonSetup()
{
    // Asked before the fork, so the message goes straight to the terminal. Root may go on without
    // the driver, since start() can still try to load it.
    if (isVhciDriverUnavailable() && ::geteuid() != 0) {
        responseOutputter("Please run with sudo");
        return false;
    }
    // The starting shell learns through this pipe whether the daemon came up, and why not.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "Failed to create daemon (pipe), %s\n", std::strerror(errno));
        return false;
    }
    // Text still buffered would be copied into the child by fork and could be printed twice.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        std::fprintf(stderr, "Failed to create daemon (pid), %s\n", std::strerror(errno));
        ::close(ready[0]);
        ::close(ready[1]);
        return false;
    }
    // The parent must close its copy of the write end, or it would not see end of file when the
    // daemon dies. It leaves by _exit, so exit handlers and static destructors do not run in it.
    if (pid > 0) {
        ::close(ready[1]);
        ::_exit(waitForDaemonReady(ready[0]));
    }
    ::close(ready[0]);
    // From here on responseOutputter gathers text for the parent instead of printing it.
    readinessFd = ready[1];
    // Files the daemon makes without an explicit mode must not become world-writable.
    ::umask(022);
    // Gives up the controlling terminal. setsid fails for a process group leader, which a freshly
    // forked child is not.
    if (::setsid() < 0) {
        std::fprintf(stderr, "Failed to continue daemon execute, %s\n", std::strerror(errno));
        return false;
    }
    // Otherwise the daemon would keep the directory it was started from in use, and its file
    // system could not be unmounted.
    if (::chdir("/") != 0) {
        std::fprintf(stderr, "Failed to set working path in daemon, %s\n", std::strerror(errno));
        return false;
    }
    // Last, because it needs the child's own process id and turns standard error into /dev/null;
    // the messages above still reach the terminal.
    return writePidFile();
}

// The pid file is optional: a failure to open, lock or write it does not stop the daemon, and the
// result is true in each case.
bool LocalApplication::writePidFile()
{
    struct stat st {};
    if (::stat("/var/run", &st) == 0 && S_ISDIR(st.st_mode)) {
        pidFilePath = "/var/run/" + globals::shortInvocationName.substr(0, 255) + ".pid";
        // Opened without truncating and held locked while we live: a second daemon started
        // at the same moment finds it locked and leaves the running one's file alone.
        int fd = ::open(pidFilePath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            int err = errno;
            std::fprintf(stderr, "Error %d creating daemon pid file, %s", err, std::strerror(err));
            pidFilePath.clear();
        } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            // An empty path records that this process has no pid file of its own.
            pidFilePath.clear();
        } else {
            std::string text = std::to_string(::getpid());
            // The old content is dropped only once the lock is held; otherwise a longer old number
            // would leave digits behind the new one.
            if (::ftruncate(fd, 0) != 0
                || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
                int err = errno;
                std::fprintf(stderr, "Error %d writing daemon pid file, %s", err, std::strerror(err));
            }
            // Kept open on purpose: the lock lasts only as long as the descriptor does.
            pidFileFd = fd;
        }
    }
    // Keep descriptors 0-2 taken, so nothing opened later gets their numbers.
    int nullFd = ::open("/dev/null", O_RDWR);
    if (nullFd >= 0) {
        ::dup2(nullFd, STDIN_FILENO);
        ::dup2(nullFd, STDOUT_FILENO);
        ::dup2(nullFd, STDERR_FILENO);
        // If open itself returned 0, 1 or 2, that number is one of those to keep taken and must
        // not be closed.
        if (nullFd > STDERR_FILENO)
            ::close(nullFd);
    }
    return true;
}

// A daemon with no log option goes to the system log, other runs without one to memory. A file log
// is opened before it becomes the active target.
void LocalApplication::chooseLogTarget()
{
    if (logOption == "OSEventLog" || (logOption.empty() && daemon)) {
        activeLog = new PosixEventLog();
    } else if (!logOption.empty()) {
        auto* fileLog = new FileCustomLog(logOption);
        activeLog = fileLog;
        fileLog->open();
        fileLog->bindClearLog();
    } else {
        activeLog = new MemoryCustomLog();
    }
    // SetActiveTarget hands back the previous target, which the caller then owns. The new one now
    // belongs to wxLog, and activeLog only points at it.
    delete wxLog::SetActiveTarget(activeLog);
}

void LocalApplication::bindHandlers()
{
    // Binding twice would run each handler twice for one event.
    if (handlersBound)
        return;
    for (const HandlerRow& row : kHandlerTable)
        app->Bind(wxEVT_THREAD, row.handler, this, row.id);
    handlersBound = true;
}

void LocalApplication::unbindHandlers()
{
    if (!handlersBound)
        return;
    for (const HandlerRow& row : kHandlerTable)
        app->Unbind(wxEVT_THREAD, row.handler, this, row.id);
    handlersBound = false;
}

// The order matters: the log target comes before the configuration, so messages from loading reach
// the chosen log, and the configuration before the settings read from it. Driver, command
// interface and controller follow, each able to end the start with false; OnInitImpl then cleans
// up.
bool LocalApplication::start()
{
    signalWatcher.startWatching();
    bindHandlers();
    // An object that is already there is kept, and a missing factory just leaves the feature out.
    if (!deviceUse && components().makeDeviceUse) {
        deviceUse = components().makeDeviceUse(*this);
        if (deviceUse)
            deviceUse->start();
    }
    if (!kvmManager && kvmManagerFactory()) {
        kvmManager = kvmManagerFactory()(*this);
        if (kvmManager)
            kvmManager->start();
    }
    chooseLogTarget();
    logFlushPump.start();
    wxLogMessage("%s %s starting (Compiled: %s %s)", kDisplayName, kVersion, __DATE__, __TIME__);
    if (globals::android)
        wxLogMessage("Android detected");
    else
        wxLogMessage("Client OS is %s", wxGetOsDescription());

    initializeAndLoadConfig();
    // The command line wins over the stored language, and EN-US is used when neither is given.
    setCurrentLanguage(!languageOption.empty() ? languageOption : configReadString("/General/Language", "EN-US"));
    // Written to the configuration, so code that reads the setting from there sees the switch as
    // well.
    if (!autoFind)
        configWriteBool("/General/AutoFind", false);
    if (!rdpMode)
        rdpMode = configReadBool("/General/RDPMode", false);
    if (rdpMode)
        wxLogMessage("RDP Mode");
    // The stored default is true, so -a makes a difference only where the configuration says
    // false.
    if (!adminMode)
        adminMode = configReadBool("/General/AdminMode", true);
    if (adminMode)
        wxLogMessage("Administrator mode");

    const auto& preload = components().preloadClientDriver;
    // Without the driver files and without root the start fails in any case; the preload is still
    // tried, but its result only decides whether an error is logged.
    if (isVhciDriverUnavailable() && ::geteuid() != 0) {
        responseOutputter("Please run with sudo");
        if (preload && !preload())
            wxLogError("Error preloading client driver, %s", "");
        return false;
    }
    // With no preload hook, the driver must already be present and usable.
    bool preloaded = preload ? preload() : !isVhciDriverUnavailable();
    if (!preloaded) {
        responseOutputter("The vhci_hcd driver is not available: the kernel's vhci-hcd module must be loadable "
                          "(modprobe vhci-hcd).");
        wxLogError("Error preloading client driver, %s", "the vhci_hcd driver is not available");
        return false;
    }

    qualifyByName = configReadBool("/General/QualifyByName", false);
    qualifyByInterface = configReadBool("/General/QualifyByInterface", false);

    if (components().makeIPCServer) {
        ipcServer = components().makeIPCServer(*this, daemon);
        if (ipcServer && ipcServer->start()) {
            wxLogMessage("IPC available at %s", globals::ipcRequestPipePath);
        } else {
            // stop() is called even though start() failed, before the server is dropped. A client
            // with a window carries on without the command interface; a daemon does not start
            // without it.
            if (ipcServer)
                ipcServer->stop();
            ipcServer.reset();
            if (daemon) {
                responseOutputter(wxString::Format("%s cannot be started", kDisplayName));
                return false;
            }
        }
    }

    if (daemon) {
        controller = std::make_unique<ConsoleController>(logOption, this, adminMode);
        wxLogMessage("%s is running as a service", kDisplayName);
    } else {
        controller = createGUIController();
        if (!controller) {
            responseOutputter(wxString::Format("%s cannot open its window", kDisplayName));
            return false;
        }
    }
    // Installed before controller->start(), so the controller finds the manager in place.
    if (components().makeConnectionManager)
        installConnectionManager(components().makeConnectionManager(*this));
    controller->start();
    return true;
}

// Makes the driver on first need and returns the same one afterwards. On failure it returns null
// and keeps nothing, so the next call tries again from the beginning.
ClientDriver* LocalApplication::ensureClientDriver()
{
    if (clientDriver || !components().makeClientDriver)
        return clientDriver.get();
    std::unique_ptr<ClientDriver> made = components().makeClientDriver(*this);
    // Set before start(), so tracing already applies while the driver starts.
    if (made)
        made->setTraceMessages(traceMessages);
    // Published only once started: a driver that failed to start is never seen by the
    // connection threads, so it can go at once.
    if (made && !made->start()) {
        made.reset();
        responseOutputter(wxString::Format(
            "The %s drivers could not be loaded.\n\nTry rebooting your machine and running %s again.", kDisplayName,
            kDisplayName));
    }
    // Also reached with null after a failed start, which leaves both the owner and the view empty.
    installClientDriver(std::move(made));
    return clientDriver.get();
}

void LocalApplication::installConnectionManager(std::unique_ptr<ConnectionManagerBase> manager)
{
    // The view is set before the move, which empties manager. On a replacement it also stops
    // naming the old object before the assignment below destroys that one. The release order lets
    // a thread that loads the view with acquire see a fully built object.
    connectionManagerView.store(manager.get(), std::memory_order_release);
    connectionManager = std::move(manager);
}

// Keeps the same order as installConnectionManager. Replacing or clearing a driver destroys the
// old one here, so no thread may still be using it.
void LocalApplication::installClientDriver(std::unique_ptr<ClientDriver> driver)
{
    clientDriverView.store(driver.get(), std::memory_order_release);
    clientDriver = std::move(driver);
}

// Picks the first route that applies: the start-up report, the -r file, standard error for a
// daemon, else standard output.
void LocalApplication::responseOutputter(const wxString& text)
{
    if (readinessFd >= 0) {
        // Standard error is /dev/null by now: the waiting parent prints the text for us.
        if (!text.empty()) {
            // Each message ends with a line break, so several gathered during one start reach the
            // shell as separate lines.
            startupReason += text.utf8_str().data();
            if (!text.EndsWith("\n"))
                startupReason += '\n';
        }
        return;
    }
    if (!redirectPath.empty()) {
        // "w" empties the file first, so it holds only the latest text. If it cannot be opened,
        // the text goes to the log instead.
        FILE* f = std::fopen(redirectPath.utf8_str(), "w");
        if (!f) {
            wxLogMessage("%s", text);
            return;
        }
        std::fprintf(f, "%s\n", text.utf8_str().data());
        std::fclose(f);
        return;
    }
    const wxScopedCharBuffer utf8 = text.utf8_str();
    if (daemon) {
        std::fputs(utf8.data(), stderr);
        // Added only when missing, while the standard output route below always adds one.
        if (text.empty() || !text.EndsWith("\n"))
            std::fputc('\n', stderr);
        std::fflush(stderr);
        return;
    }
    std::fprintf(stdout, "%s\n", utf8.data());
    std::fflush(stdout);
}

// A daemon has nobody to ask, so a question must be worded so that YES is an acceptable answer
// without a user.
int LocalApplication::askQuestion(const wxString& text, long style)
{
    if (daemon) {
        wxLogMessage("%s -> defaulting to YES because client is running as a service", text);
        return wxYES;
    }
    return showQuestionBox(text, style);
}

// Opens nothing and ignores the style, so the answer is wxYES whatever buttons were asked for.
int LocalApplication::showQuestionBox(const wxString& text, long)
{
    wxLogMessage("%s -> defaulting to YES because there is no display", text);
    return wxYES;
}
