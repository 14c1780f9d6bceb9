/*
 * Carries out one request and reply over a Unix stream socket, blocking the caller. The steps are
 * connect, check who is listening, send the UTF-8 text and a delimiter byte, then read until the
 * other side closes. One deadline, set after the listener check, governs the reading, so time
 * spent sending shortens the wait for the reply. Each failure fills in the error text and returns
 * false.
 */
#include "core/IPCClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "core/Globals.h"

namespace {
wxString errorText(const char* format, int err)
{
    return wxString::Format(format, static_cast<unsigned long>(err), std::strerror(err));
}

// Closes the socket on every return path; a failed socket call leaves -1, which is skipped.
struct Fd {
    int fd;
    ~Fd() { if (fd >= 0) ::close(fd); }
};
}

bool sendIPCRequest(const wxString& request, wxString& reply, wxString& error, int timeoutMs)
{
    Fd sock{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0) {
        error = errorText("IPC client AF_UNIX socket error %lu (%s)", errno);
        return false;
    }
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field, and the structure starts zeroed, so the path
    // stays terminated.
    std::strncpy(addr.sun_path, globals::ipcSocketPath.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        error = errorText("IPC client AF_UNIX connect error %lu (%s). Make sure the client is already running before calling the IPC", errno);
        return false;
    }
    // Anyone can listen on a path under /tmp: only trust root or ourselves.
    ucred cred {};
    socklen_t credLen = sizeof(cred);
    // Checked before anything is sent, so a listener of another user never receives the request.
    if (::getsockopt(sock.fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0
        || (cred.uid != 0 && cred.uid != ::geteuid())) {
        error = wxString::Format("IPC client refused the listener at %s: it is not run by root or this user",
                                 globals::ipcSocketPath);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto msLeft = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    };
    // Sending gives up at the same deadline: a client that takes nothing cannot hold us.
    const long sendMs = std::max<long>(1, static_cast<long>(timeoutMs));
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. The minimum of
    // 1 ms above matters because a zero timeout would mean waiting without limit.
    timeval tv {sendMs / 1000, (sendMs % 1000) * 1000};
    ::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));

    const wxScopedCharBuffer utf8 = request.utf8_str();
    const char* p = utf8.data();
    size_t left = utf8.length();
    while (left > 0) {
        // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error instead of a SIGPIPE that could end the process.
        ssize_t n = ::send(sock.fd, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = errorText("IPC AF_UNIX client write error %lu (%s)", errno);
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // The sending side is not shut down, so this byte marks the end of the request.
    const char delim = 0x04;
    ssize_t n;
    do {
        n = ::send(sock.fd, &delim, 1, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n != 1) {
        error = errorText("IPC AF_UNIX client writing delim error %lu (%s)", errno);
        return false;
    }
    std::string bytes;
    char buf[4096];
    for (;;) {
        const long long left = msLeft();
        if (left <= 0) {
            // Rounds up to whole seconds, so 1500 ms is reported as 2.
            error = wxString::Format("ERROR: No reply from the client within %d seconds", (timeoutMs + 999) / 1000);
            return false;
        }
        pollfd pfd {sock.fd, POLLIN, 0};
        // Waits at most a second per round; a timeout or an interruption goes back to the deadline
        // check.
        int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR) {
            error = errorText("ERROR: IPC AF_UNIX client read error %lu (%s)", errno);
            return false;
        }
        if (ready <= 0)
            continue;
        ssize_t got = ::recv(sock.fd, buf, sizeof(buf), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = errorText("ERROR: IPC AF_UNIX client read error %lu (%s)", errno);
            return false;
        }
        // Zero bytes means the other side has closed, which is the only sign that the reply is
        // complete.
        if (got == 0)
            break;
        bytes.append(buf, static_cast<size_t>(got));
    }
    // Decoded in one piece, since a multi-byte character may be split between two reads.
    reply = wxString::FromUTF8(bytes.data(), bytes.size());
    return true;
}
