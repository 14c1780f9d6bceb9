/*
 * Listens on a configured TCP port and turns each accepted connection into a found server. A
 * worker thread opens the listening socket, polls it with a short timeout so that it notices a
 * stop request, and hands accepted sockets on to be named, wrapped in a transport and posted. The
 * plain and the SSL variant run the same code and differ in their config keys, default port, log
 * words and the secure flag given to the transport. Starting and stopping are serialized by a
 * mutex, and stopping waits for the worker to end.
 */
#include "serverlink/ReverseLookupService.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <wx/log.h>

#include "core/Application.h"
#include "serverlink/TLSTransport.h"

namespace {
// How often the listener looks at a stop request.
constexpr int kWaitMs = 200;
// Connections the kernel may hold completed but not yet accepted, for instance while the loop
// waits after running out of descriptors.
constexpr int kBacklog = 10;

}

ReverseLookupService::ReverseLookupService(Application* app, bool v6)
    : ReverseLookupService(app, v6, false, "Reverse", "Reverse Lookup",
                           {"/General/ReverseLookup", "/General/ReverseLookupPort", 7573, "ReverseLookupService",
                            "reverse", "server", "bound", "client"})
{
}

SSLReverseLookupService::SSLReverseLookupService(Application* app, bool v6)
    : ReverseLookupService(app, v6, true, "SSLReverse", "SSL Reverse Lookup",
                           {"/General/SSLReverseLookup", "/General/SSLReverseLookupPort", 7572,
                            "SSLReverseLookupService", "SSL reverse", "SSL server", "SSL bound", "SSL client"})
{
}

ReverseLookupService::ReverseLookupService(Application* app, bool v6, bool s, const wxString& n, const wxString& d,
                                           const Words& w)
    : LookupService(app, n, d), preferIPv6(v6), secure(s), words(w)
{
    // Listening is opt-in: with no application, or with the key unset, no thread is started. The
    // members the worker reads are already initialized here, so starting it from the constructor
    // body finds them set.
    if (application && application->configReadBool(words.enableKey, false))
        start();
}

ReverseLookupService::~ReverseLookupService()
{
    // The worker uses this object's members, so it has to be joined before they are destroyed.
    stopRequested = true;
    if (worker.joinable())
        worker.join();
}

void ReverseLookupService::start()
{
    std::lock_guard<std::mutex> lock(mutex);
    // A second start must not get past this check: assigning to a std::thread that is still
    // joinable terminates the program.
    if (stopped != 1)
        return;
    stopped = 0;
    // Cleared before the thread exists; a request left over from the last stop would end the new
    // loop at once.
    stopRequested = false;
    worker = std::thread([this] { lookupThreadRoutine(); });
}

void ReverseLookupService::stop()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped != 0)
        return;
    stopRequested = true;
    // Joined with the mutex held, so a concurrent start waits until the old worker is gone. An
    // idle worker notices the request within one poll timeout, about 200 ms. A worker that ended
    // early because setup failed is still joinable and is collected here too.
    if (worker.joinable())
        worker.join();
    stopped = 1;
}

wxString ReverseLookupService::peerName(const wxString& numericHost)
{
    // Upper-casing comes first because the prefix is compared in upper case. The mapped prefix is
    // seven characters long, so Mid(7) leaves just the dotted IPv4 part.
    wxString name = numericHost.Upper();
    if (name.StartsWith("::FFFF:"))
        name = name.Mid(7);
    return name;
}

void ReverseLookupService::lookupThreadRoutine()
{
    const int listener = setupTCPServer();
    if (listener == -1) {
        wxLogError("Failed to initialize the %s due to an error", words.service);
        return;
    }
    serveSockets(listener);
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    wxLogMessage("%s stopped", words.service);
}

int ReverseLookupService::setupTCPServer()
{
    const long port = application ? application->configReadLong(words.portKey, words.defaultPort) : words.defaultPort;
    const wxString portText = wxString::Format("%ld", port);
    addrinfo hints {};
    // AI_PASSIVE with a null host yields the wildcard address, so the socket listens on every
    // interface.
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    // Port 0 is passed as no service at all, so the lookup fails rather than binding anywhere.
    const wxScopedCharBuffer service = portText.utf8_str();
    const int rc = ::getaddrinfo(nullptr, port == 0 ? nullptr : service.data(), &hints, &list);
    if (rc != 0) {
        wxLogMessage("Error '%s' trying to getaddrinfo for %s socket server", gai_strerror(rc), words.reverse);
        return -1;
    }
    addrinfo* first = list;
    // With IPv6 preferred the walk below starts at the first IPv6 entry, or at the head of the
    // list when there is none.
    if (preferIPv6) {
        for (addrinfo* ai = list; ai; ai = ai->ai_next) {
            if (ai->ai_family == AF_INET6) {
                first = ai;
                break;
            }
        }
    }
    int listener = -1;
    bool v6 = false;
    wxString boundPort;
    for (addrinfo* ai = first; ai && listener == -1; ai = ai->ai_next) {
        // Non-blocking, so that an accept after the peer has already gone returns EAGAIN instead
        // of hanging the worker past a stop request.
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0)
            continue;
        int zero = 0, one = 1;
        sockaddr_storage bound {};
        socklen_t length = sizeof(bound);
        char host[NI_MAXHOST], serv[32];
        // The options must be set before bind to take effect on it. Clearing IPV6_V6ONLY lets an
        // IPv6 socket take IPv4 peers as well, which then appear as mapped addresses. The chain
        // stops at the first failure, and the next entry is tried.
        const bool ok = (ai->ai_family == AF_INET
                         || ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero)) == 0)
                        && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0
                        && ::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, kBacklog) == 0
                        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0
                        && ::getnameinfo(reinterpret_cast<sockaddr*>(&bound), length, host, sizeof(host), serv,
                                         sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV) == 0;
        if (!ok) {
            ::close(fd);
            continue;
        }
        listener = fd;
        v6 = ai->ai_family == AF_INET6;
        boundPort = serv;
    }
    ::freeaddrinfo(list);
    if (listener != -1)
        wxLogMessage("%s listening on port %s %s", words.service, boundPort, v6 ? "(IPv6 dual-stack)" : "");
    return listener;
}

void ReverseLookupService::serveSockets(int listener)
{
    while (!stopRequested) {
        pollfd pfd {listener, POLLIN, 0};
        // The timeout bounds how long a stop request goes unseen while no peer connects.
        const int n = ::poll(&pfd, 1, kWaitMs);
        if (n == 0)
            continue;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            wxLogError("Error selecting %s socket, error", words.server);
            break;
        }
        sockaddr_storage peer {};
        socklen_t length = sizeof(peer);
        const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            // Saved before logging, which may change errno.
            const int err = errno;
            // A peer gone between the wake-up and the accept, or a signal: nothing to do.
            if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EPROTO)
                continue;
            wxLogError("Error %d for %s socket accept", err, words.reverse);
            // Out of descriptors or memory: other connections may end soon; try again later.
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                // The pending connection keeps the listener readable, so retrying at once would
                // spin. Five sleeps of 200 ms make up the second, and a stop request cuts it short
                // between two of them.
                for (int waited = 0; waited < 1000 && !stopRequested; waited += kWaitMs)
                    std::this_thread::sleep_for(std::chrono::milliseconds(kWaitMs));
                continue;
            }
            break;
        }
        handleAccepted(fd, reinterpret_cast<sockaddr*>(&peer), length);
    }
}

void ReverseLookupService::handleAccepted(int fd, const sockaddr* address, socklen_t length)
{
    char host[1025], serv[32];
    // Numeric only: no reverse DNS query that could hold up the accept loop.
    const int rc = ::getnameinfo(address, length, host, sizeof(host), serv, sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV);
    if (rc != 0) {
        wxLogMessage("Error '%s' getting %s port info", gai_strerror(rc), words.bound);
        ::close(fd);
        return;
    }
    int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        const int err = errno;
        wxLogMessage("Error %d setting TCP_NODELAY for %s, %s", err, words.client, std::strerror(err));
        ::close(fd);
        return;
    }
    // This is the peer's own source port, not the port listened on.
    const int port = static_cast<int>(std::strtol(serv, nullptr, 10));
    const wxString name = peerName(wxString::FromUTF8(host));
    // The descriptor goes to the transport here; the earlier error paths close it themselves.
    postServerFound(makeTCPTransport(fd, application, name, port, secure), name);
}
