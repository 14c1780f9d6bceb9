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
#include "ipc/CommandInterpreter.h"
#include "ipc/LocalCommandHost.h"
#include "ipc/ReplyTexts.h"
#include "ipc/SafeTmpPaths.h"

namespace {
using Clock = std::chrono::steady_clock;

constexpr char kRequestEnd = 0x04;
// How long a client may take to send its request, and a pipe reader to show up and read.
constexpr auto kRequestReadTimeout = std::chrono::seconds(10);
constexpr auto kReplyWriteTimeout = std::chrono::seconds(10);
// Longest wait for the main thread's answer (pending results answer within seconds).
constexpr auto kAnswerTimeout = std::chrono::seconds(60);
constexpr int kListenBacklog = 64;
const char kTooLong[] = "ERROR: Request too long";
const char kShuttingDown[] = "ERROR: The client is shutting down";

void logSysError(const char* what, const std::string& path)
{
    int err = errno;
    wxLogError("IPC Server (%s %s) failed, error %lu (%s)", what, path, static_cast<unsigned long>(err),
               std::strerror(err));
}

// Our own FIFO at path; whatever else was left or planted there (a link, a file, another
// user's FIFO) is removed, never followed, and the FIFO made anew once. A directory, which
// cannot simply be removed, is moved aside like the socket directory.
bool makeFifo(const std::string& path)
{
    if (makeOwnedFifo(path, 0600))
        return true;
    if (errno != EPERM)
        return false;
    if (::unlink(path.c_str()) != 0) {
        std::string aside = path + ".untrusted." + std::to_string(::getpid());
        if (::rename(path.c_str(), aside.c_str()) != 0)
            return false;
        wxLogWarning("IPC Server moved an untrusted %s aside to %s", path, aside);
    }
    return makeOwnedFifo(path, 0600);
}

int msLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Writes all bytes to a non-blocking descriptor, waiting for room until the deadline or
// a byte on the stop pipe.
bool writeAll(int fd, const std::string& bytes, Clock::time_point deadline, int stopFd, bool socket)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = socket ? ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT)
                           : ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        int left = msLeft(deadline);
        if (left == 0)
            return false;
        pollfd fds[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, left) < 0 && errno != EINTR)
            return false;
        if (fds[1].revents)
            return false;
    }
    return true;
}
}

PosixIPCServer::PosixIPCServer(LocalApplication* app, bool isDaemon)
    : PosixIPCServer(std::make_unique<LocalCommandHost>(*app, isDaemon))
{
}

PosixIPCServer::PosixIPCServer(std::unique_ptr<CommandHost> commandHost) : host(std::move(commandHost))
{
    commandInterpreter = std::make_unique<CommandInterpreter>(*host);
    if (wxTheApp) {
        wxTheApp->Bind(wxEVT_THREAD, &PosixIPCServer::handleIPCRequest, this, EVT_IPC_REQUEST);
        bound = true;
    }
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
    // The socket first: without it neither "-t" nor a second start can reach us.
    if (!createSocket() || !createPipes())
        return false;
    pipeThread = std::thread([this] { pipeThreadRoutine(); });
    acceptThread = std::thread([this] { socketAcceptThreadRoutine(); });
    return true;
}

bool PosixIPCServer::createPipes()
{
    // Whoever writes into a pipe cannot be told apart, so only our own user may use them.
    if (!makeFifo(globals::ipcRequestPipePath)) {
        logSysError("mknod server pipe", globals::ipcRequestPipePath);
        return false;
    }
    ownsPipes = true;
    if (!makeFifo(globals::ipcResponsePipePath)) {
        logSysError("mknod server response pipe", globals::ipcResponsePipePath);
        return false;
    }
    return true;
}

bool PosixIPCServer::createSocket()
{
    const std::string& dir = globals::ipcSocketDir;
    const std::string& path = globals::ipcSocketPath;
    if (!makeOwnedDirectory(dir, 0755)) {
        // Something of another user's (or not a directory) sits there: move it aside
        // rather than trust it, then make our own.
        std::string aside = dir + ".untrusted." + std::to_string(::getpid());
        if (errno != EPERM || ::rename(dir.c_str(), aside.c_str()) != 0 || !makeOwnedDirectory(dir, 0755)) {
            logSysError("mkdir socket directory", dir);
            return false;
        }
        wxLogWarning("IPC Server moved an untrusted %s aside to %s", dir, aside);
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
    if (::listen(listenFd, kListenBacklog) != 0) {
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
    reapClients(true);
    // Waiting requests are answered before the interpreter goes.
    commandInterpreter.reset();
    for (int* fd : {&listenFd, &requestFd, &stopPipe[0], &stopPipe[1]}) {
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

std::string PosixIPCServer::dispatch(const wxString& request, bool privilegedPeer)
{
    ReplyWaiter waiter;
    if (stopping || !postEvent(EVT_IPC_REQUEST, IPCRequestPayload(request, waiter.handle(), privilegedPeer)))
        return kShuttingDown;
    ReplyContent answer;
    auto deadline = Clock::now() + kAnswerTimeout;
    for (;;) {
        // Short slices, so a stop never waits for a request the main thread will not answer.
        switch (waiter.wait(std::chrono::milliseconds(100), answer)) {
        case ReplyWaiter::Result::Answered:
            return answer.isUtf8 ? std::move(answer.utf8) : replyBytes(answer.text);
        case ReplyWaiter::Result::Abandoned:
            return kShuttingDown;
        case ReplyWaiter::Result::TimedOut:
            if (stopping)
                return kShuttingDown;
            if (Clock::now() >= deadline)
                return "ERROR: The client did not answer in time";
            break;
        }
    }
}

// Opens the request pipe for reading (never blocking, never through a link) and checks
// that it is one.
int PosixIPCServer::openRequestPipe()
{
    int fd = ::open(globals::ipcRequestPipePath.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))) {
        ::close(fd);
        fd = -1;
        errno = EINVAL;
    }
    if (fd < 0)
        logSysError("open server pipe", globals::ipcRequestPipePath);
    return fd;
}

// Ends the current opening: what its writer sent beyond the request is thrown away, and a
// fresh reader takes over before the old one closes, so a writer never finds the pipe
// without a reader (which a writer that does not wait would take for "no client").
void PosixIPCServer::renewRequestPipe()
{
    char buf[1024];
    while (::read(requestFd, buf, sizeof(buf)) > 0) {
    }
    int fresh = openRequestPipe();
    ::close(requestFd);
    requestFd = fresh;
}

// One request per opening of the request pipe: its first line (line end included), or
// what the writer sent before closing. False when stopping.
bool PosixIPCServer::readPipeRequest(std::string& line, bool& tooLong)
{
    line.clear();
    tooLong = false;
    char buf[1024];
    for (;;) {
        if (requestFd < 0 && (requestFd = openRequestPipe()) < 0) {
            // Look again later rather than spin.
            pollfd stop = {stopPipe[0], POLLIN, 0};
            ::poll(&stop, 1, 1000);
            if (stopping)
                return false;
            continue;
        }
        pollfd fds[2] = {{requestFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (fds[1].revents || stopping)
            return false;
        ssize_t n = ::read(requestFd, buf, sizeof(buf));
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            // The writer closed: what it sent is the request (an empty opening is none).
            renewRequestPipe();
            if (line.empty())
                continue;
            return true;
        }
        line.append(buf, static_cast<size_t>(n));
        size_t eol = line.find('\n');
        if (eol != std::string::npos && eol < kMaxPipeRequest) {
            line.resize(eol + 1);
            renewRequestPipe();
            return true;
        }
        if (line.size() >= kMaxPipeRequest) {
            // Never cut a request and run the rest of it: the rest of the line, up to its
            // end or the writer closing (for a short while at most), goes with it.
            tooLong = true;
            auto until = Clock::now() + std::chrono::seconds(2);
            bool done = line.find('\n') != std::string::npos;
            while (!done && !stopping && msLeft(until) > 0) {
                pollfd p = {requestFd, POLLIN, 0};
                if (::poll(&p, 1, msLeft(until)) <= 0)
                    continue;
                ssize_t got = ::read(requestFd, buf, sizeof(buf));
                done = got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)
                    || (got > 0 && std::memchr(buf, '\n', static_cast<size_t>(got)) != nullptr);
            }
            renewRequestPipe();
            return true;
        }
    }
}

void PosixIPCServer::writePipeReply(const std::string& bytes)
{
    // Wait (bounded) for the writer to open the response pipe; a writer that never does
    // holds up only this channel.
    auto deadline = Clock::now() + kReplyWriteTimeout;
    int fd = -1;
    while (!stopping) {
        fd = ::open(globals::ipcResponsePipePath.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 || errno != ENXIO || msLeft(deadline) == 0)
            break;
        pollfd stop = {stopPipe[0], POLLIN, 0};
        ::poll(&stop, 1, 20);
    }
    if (fd < 0) {
        int err = errno;
        wxLogMessage("IPC Server failed to open client pipe, error %lu (%s)", static_cast<unsigned long>(err),
                     std::strerror(err));
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && !writeAll(fd, bytes, deadline, stopPipe[0], false)) {
        int err = errno;
        wxLogMessage("IPC Server fwrite failed (%d bytes expected), error %lu (%s)", static_cast<int>(bytes.size()),
                     static_cast<unsigned long>(err), std::strerror(err));
    }
    ::close(fd);
}

void PosixIPCServer::pipeThreadRoutine()
{
    std::string line;
    bool tooLong = false;
    while (!stopping && readPipeRequest(line, tooLong)) {
        if (line.empty() && !tooLong)
            continue;  // an opening that sent nothing
        // Whoever wrote into the pipe cannot be told apart: never privileged.
        const std::string answer = tooLong ? std::string(kTooLong)
                                           : dispatch(wxString::FromUTF8(line.data(), line.size()), false);
        if (!stopping)
            writePipeReply(answer);
    }
}

void PosixIPCServer::reapClients(bool all)
{
    std::list<ClientThread> done;
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        for (auto it = clientThreads.begin(); it != clientThreads.end();) {
            auto next = std::next(it);
            if (all || it->finished)
                done.splice(done.end(), clientThreads, it);
            it = next;
        }
    }
    for (auto& c : done)
        c.thread.join();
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
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            int err = errno;
            wxLogMessage("IPC Server accept AF_LOCAL socket failed, error %lu (%s)", static_cast<unsigned long>(err),
                         std::strerror(err));
            // Out of descriptors: give the clients time to finish instead of spinning.
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                pollfd stop = {stopPipe[0], POLLIN, 0};
                ::poll(&stop, 1, 100);
            }
            continue;
        }
        reapClients(false);
        ucred cred {};
        socklen_t credLength = sizeof(cred);
        const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLength) == 0;
        const bool privileged = known && (cred.uid == 0 || cred.uid == ::geteuid());
        std::lock_guard<std::mutex> lock(clientsMutex);
        if (!hasSlotFor(known ? cred.uid : uid_t(-1), privileged)) {
            static const char busy[] = "ERROR: Too many requests at once, try again";
            ssize_t ignored = ::send(fd, busy, sizeof(busy) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)ignored;
            ::close(fd);
            continue;
        }
        clientThreads.emplace_back();
        ClientThread* slot = &clientThreads.back();
        slot->uid = known ? cred.uid : uid_t(-1);
        slot->privileged = privileged;
        slot->thread = std::thread([this, fd, slot, privileged] { socketClientThreadRoutine(fd, slot, privileged); });
    }
}

bool PosixIPCServer::hasSlotFor(uid_t uid, bool privileged) const
{
    size_t all = 0, unprivileged = 0, sameUser = 0;
    for (const ClientThread& c : clientThreads) {
        if (c.finished)
            continue;
        ++all;
        if (!c.privileged) {
            ++unprivileged;
            sameUser += c.uid == uid;
        }
    }
    if (privileged)
        return all < kMaxClients + kPrivilegedSlots;
    return unprivileged < kMaxClients && sameUser < kMaxClientsPerUser;
}

void PosixIPCServer::socketClientThreadRoutine(int fd, ClientThread* self, bool privileged)
{

    std::string request;
    bool complete = false;
    bool tooLong = false;
    auto deadline = Clock::now() + kRequestReadTimeout;
    char buf[4096];
    while (!complete && !stopping) {
        int left = msLeft(deadline);
        if (left == 0)
            break;
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        int ready = ::poll(fds, 2, left);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        if (fds[1].revents)
            break;
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;  // closed before the end byte: nothing is executed
        size_t before = request.size();
        request.append(buf, static_cast<size_t>(n));
        size_t end = request.find(kRequestEnd, before);
        if (end != std::string::npos && end <= kMaxSocketRequest) {
            request.resize(end);
            complete = true;
        } else if (request.size() > kMaxSocketRequest) {
            tooLong = true;
            break;
        }
    }
    if (complete || tooLong) {
        // The text ends at the first NUL.
        size_t nul = request.find('\0');
        if (nul != std::string::npos)
            request.resize(nul);
        const std::string bytes = tooLong ? std::string(kTooLong)
                                          : dispatch(wxString::FromUTF8(request.data(), request.size()), privileged);
        if (!writeAll(fd, bytes, Clock::now() + kReplyWriteTimeout, stopPipe[0], true)) {
            int err = errno;
            wxLogMessage("Failed to write ipc local response, %lu (%s)", static_cast<unsigned long>(err),
                         std::strerror(err));
        } else if (tooLong) {
            // Unread input would make the close reset the connection and lose the reply:
            // let the client see it, then take (briefly) what it still sends.
            ::shutdown(fd, SHUT_WR);
            auto until = Clock::now() + std::chrono::seconds(2);
            while (!stopping && msLeft(until) > 0) {
                pollfd p = {fd, POLLIN, 0};
                if (::poll(&p, 1, msLeft(until)) <= 0)
                    break;
                ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                    break;
            }
        }
    }
    ::close(fd);
    self->finished = true;
}

void PosixIPCServer::handleIPCRequest(wxThreadEvent& event)
{
    event.Skip();
    if (!hasPayload<IPCRequestPayload>(event) || !commandInterpreter)
        return;
    auto request = payloadOf<IPCRequestPayload>(event);
    commandInterpreter->execute(request->request, request->privilegedPeer, request->reply);
}

wxString PosixIPCServer::processIPCRequest(const wxString& request, bool privilegedPeer)
{
    if (!commandInterpreter)
        return kShuttingDown;
    ReplyWaiter waiter;
    commandInterpreter->execute(request, privilegedPeer, waiter.handle());
    wxString answer;
    waiter.wait(std::chrono::milliseconds(0), answer);
    return answer;
}
