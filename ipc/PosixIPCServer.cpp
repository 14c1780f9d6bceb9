#include "ipc/PosixIPCServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <wx/app.h>
#include <wx/log.h>

#include "core/AppPayloads.h"
#include "core/Events.h"
#include "core/Globals.h"
#include "core/LocalApplication.h"
#include "core/PayloadEvents.h"
#include "ipc/SafeTmpPaths.h"

namespace {
constexpr char kRequestEnd = 0x04;
// How long a socket client may take to send its request.
constexpr int kRequestReadTimeoutMs = 10000;
// Longest wait for the main thread's answer.
constexpr auto kAnswerTimeout = std::chrono::seconds(60);

void logSysError(const char* what, const std::string& path)
{
    int err = errno;
    wxLogError("IPC Server (%s %s) failed, error %lu (%s)", what, path, static_cast<unsigned long>(err),
               std::strerror(err));
}

void sendAll(int fd, const std::string& bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        off += static_cast<size_t>(n);
    }
}
}

PosixIPCServer::PosixIPCServer(LocalApplication* app, bool isDaemon) : application(app), daemon(isDaemon)
{
    wxTheApp->Bind(wxEVT_THREAD, &PosixIPCServer::handleIPCRequest, this, EVT_IPC_REQUEST);
    bound = true;
}

PosixIPCServer::~PosixIPCServer()
{
    stop();
}

void PosixIPCServer::unbindAll()
{
    if (!bound || !wxTheApp)
        return;
    wxTheApp->Unbind(wxEVT_THREAD, &PosixIPCServer::handleIPCRequest, this, EVT_IPC_REQUEST);
    bound = false;
}

bool PosixIPCServer::start()
{
    if (::pipe2(stopPipe, O_CLOEXEC) != 0) {
        logSysError("pipe", "");
        return false;
    }
    if (!createSocket() || !createPipes())
        return false;
    pipeThread = std::thread([this] { pipeThreadRoutine(); });
    acceptThread = std::thread([this] { socketAcceptThreadRoutine(); });
    return true;
}

bool PosixIPCServer::createPipes()
{
    for (const std::string& path : {globals::ipcRequestPipePath, globals::ipcResponsePipePath}) {
        if (!makeOwnedFifo(path, 0666)) {
            logSysError("mknod server pipe", path);
            return false;
        }
    }
    ownsPipes = true;
    // Read-write so the pipe never reports end-of-file between writers.
    requestPipeFd = ::open(globals::ipcRequestPipePath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (requestPipeFd < 0) {
        logSysError("open server pipe", globals::ipcRequestPipePath);
        return false;
    }
    return true;
}

bool PosixIPCServer::createSocket()
{
    const std::string& dir = globals::ipcSocketDir;
    const std::string& path = globals::ipcSocketPath;
    if (!makeOwnedDirectory(dir, 0777)) {
        logSysError("mkdir socket directory", dir);
        return false;
    }
    // Never take over the socket of a live instance; only a stale one is removed.
    if (socketIsLive(path)) {
        errno = EADDRINUSE;
        logSysError("bind", path);
        return false;
    }
    ::unlink(path.c_str());
    listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0) {
        logSysError("socket", path);
        return false;
    }
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        logSysError("bind", path);
        return false;
    }
    ownsSocket = true;
    // Any local user may connect; what they may do is checked per request.
    ::chmod(path.c_str(), 0666);
    if (::listen(listenFd, 16) != 0) {
        logSysError("listen", path);
        return false;
    }
    return true;
}

void PosixIPCServer::stop()
{
    unbindAll();
    stopping = true;
    if (stopPipe[1] >= 0) {
        char c = 'q';
        ssize_t ignored = ::write(stopPipe[1], &c, 1);
        (void)ignored;
    }
    if (pipeThread.joinable())
        pipeThread.join();
    if (acceptThread.joinable())
        acceptThread.join();
    std::list<std::thread> clients;
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        clients.swap(clientThreads);
    }
    for (auto& t : clients)
        t.join();
    for (int* fd : {&requestPipeFd, &listenFd, &stopPipe[0], &stopPipe[1]}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    removeFiles();
}

void PosixIPCServer::removeFiles()
{
    if (ownsSocket) {
        ::unlink(globals::ipcSocketPath.c_str());
        ::rmdir(globals::ipcSocketDir.c_str());
        ownsSocket = false;
    }
    if (ownsPipes) {
        ::unlink(globals::ipcRequestPipePath.c_str());
        ::unlink(globals::ipcResponsePipePath.c_str());
        ownsPipes = false;
    }
}

wxString PosixIPCServer::dispatch(const wxString& request, bool privilegedPeer)
{
    ReplyWaiter waiter;
    if (!postEvent(EVT_IPC_REQUEST, IPCRequestPayload(request, waiter.handle(), privilegedPeer)))
        return "ERROR: The client is shutting down";
    wxString answer;
    auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
    for (;;) {
        // Short slices, so a stop never waits for a request the main thread will not answer.
        switch (waiter.wait(std::chrono::milliseconds(100), answer)) {
        case ReplyWaiter::Result::Answered:
            return answer;
        case ReplyWaiter::Result::Abandoned:
            return "ERROR: The client is shutting down";
        case ReplyWaiter::Result::TimedOut:
            if (stopping)
                return "ERROR: The client is shutting down";
            if (std::chrono::steady_clock::now() >= deadline)
                return "ERROR: The client did not answer in time";
            break;
        }
    }
}

void PosixIPCServer::pipeThreadRoutine()
{
    std::string pending;
    char buf[1024];
    for (;;) {
        pollfd fds[2] = {{requestPipeFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents || stopping)
            return;
        ssize_t n = ::read(requestPipeFd, buf, sizeof(buf));
        if (n <= 0)
            continue;
        pending.append(buf, static_cast<size_t>(n));
        size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.empty())
                continue;
            // Whoever wrote into the pipe cannot be told apart: never privileged.
            wxString answer = dispatch(wxString::FromUTF8(line.data(), line.size()), false);
            int out = ::open(globals::ipcResponsePipePath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
            if (out >= 0) {
                std::string bytes(answer.utf8_str());
                bytes += '\n';
                ssize_t ignored = ::write(out, bytes.data(), bytes.size());
                (void)ignored;
                ::close(out);
            }
        }
        if (pending.size() > 65536)
            pending.clear();
    }
}

void PosixIPCServer::socketAcceptThreadRoutine()
{
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents || stopping)
            return;
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> lock(clientsMutex);
        // Reap finished clients now and then; the rest are joined at stop.
        clientThreads.emplace_back([this, fd] { socketClientThreadRoutine(fd); });
    }
}

void PosixIPCServer::socketClientThreadRoutine(int fd)
{
    ucred cred {};
    socklen_t len = sizeof(cred);
    bool privileged = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0
        && (cred.uid == 0 || cred.uid == ::geteuid());

    std::string request;
    bool complete = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestReadTimeoutMs);
    char buf[1024];
    while (!complete && !stopping) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0)
            break;
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, std::min(left, 200)) <= 0)
            continue;
        if (fds[1].revents)
            break;
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        request.append(buf, static_cast<size_t>(n));
        size_t end = request.find(kRequestEnd);
        if (end != std::string::npos) {
            request.resize(end);
            complete = true;
        } else if (request.size() > 1024 * 1024) {
            break;
        }
    }
    if (complete) {
        wxString answer = dispatch(wxString::FromUTF8(request.data(), request.size()), privileged);
        sendAll(fd, std::string(answer.utf8_str()));
    }
    ::close(fd);
}

void PosixIPCServer::handleIPCRequest(wxThreadEvent& event)
{
    event.Skip();
    auto request = payloadOf<IPCRequestPayload>(event);
    if (!request)
        return;
    wxString answer = processIPCRequest(request->request, request->privilegedPeer);
    if (!answer.empty())
        request->reply.answer(answer);
}

wxString PosixIPCServer::processIPCRequest(const wxString& request, bool privilegedPeer)
{
    const wxString command = request.BeforeFirst(',').Trim().Trim(false).Upper();
    if (command == "IS SERVICE")
        return daemon ? "TRUE" : "FALSE";
    if (command == "SHOW") {
        postEvent(EVT_SHOW_MAIN_WINDOW);
        return "OK";
    }
    if (command == "CLEAR LOG") {
        postEvent(EVT_CLEAR_LOG);
        return "OK";
    }
    if (command == "EXIT" || command == "DELETE_CONFIG_ON_EXIT") {
        if (!privilegedPeer)
            return "ERROR: Permission denied";
        if (command == "EXIT")
            postEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(0));
        else
            application->deleteConfigOnExit = true;
        return "OK";
    }
    if (command == "EVT") {
        // Events reach every handler in the process: only root or our own user may inject.
        if (!privilegedPeer)
            return "ERROR: Permission denied";
        wxThreadEvent* event = nullptr;
        wxString error = buildEventFromXML(request.AfterFirst(','), event);
        if (!event) {
            wxLogMessage("EVT refused: %s", error);
            return error;
        }
        if (!eventbus_detail::queueToApp(event))
            return "ERROR: The client is shutting down";
        return "OK";
    }
    return "ERROR: Unknown IPC request";
}
