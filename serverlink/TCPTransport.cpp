/*
 * Connects a plain TCP socket to the server and carries the bytes over it. connectNormal()
 * resolves the host, tries its addresses in turn without blocking, and stores the first that
 * connects, switched back to blocking, in sock. Reads then go through one retry helper, while
 * sends go straight to the kernel. Ending takes two steps: close() sets closing and shuts the
 * socket down, which wakes blocked calls, and closeDescriptor() later gives the descriptor back.
 */
#include "serverlink/TCPTransport.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <wx/log.h>
#include <wx/tokenzr.h>

#include "serverlink/Connection.h"
#include "serverlink/Resolver.h"

namespace {
// The limit holds for each address, not for the whole connect: a name with three silent addresses
// can take 21 seconds.
constexpr int kConnectTimeoutMs = 7000;
// A connect in progress looks at the closing flag this often.
constexpr int kConnectSliceMs = 100;

// Tests only the shape, 17 characters with colons at the five places as in "00:11:22:33:44:55";
// the digits are not checked.
bool isMacAddress(const wxString& host)
{
    if (host.length() != 17)
        return false;
    for (size_t i : {2, 5, 8, 11, 14})
        if (host[i] != ':')
            return false;
    return true;
}

// A host such as "fe80::1%eth0" becomes "fe80::1%%eth0". Format() inserts its arguments unchanged,
// so the doubled sign is still there in the returned text.
wxString doublePercents(const wxString& text)
{
    wxString out(text);
    out.Replace("%", "%%");
    return out;
}

bool setNonBlocking(int fd, bool on)
{
    // The present flags are read first so that only O_NONBLOCK changes.
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return false;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) == 0;
}
}

// Takes over the socket, which the destructor closes; -1 means connect() is still to make one.
// MSG_WAITALL makes recv() wait for the full length asked.
TCPTransport::TCPTransport(int socket, Application* app, const wxString& h, int p, bool s)
    : Transport(app, h, p, s), sock(socket), recvFlags(MSG_WAITALL)
{
    if (socket != -1) {
        int one = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
}

TCPTransport::~TCPTransport()
{
    closeDescriptor();
}

void TCPTransport::closeDescriptor()
{
    // The exchange hands the descriptor to one caller only, so freeSSL() followed by the
    // destructor closes it once. No other thread may be using the socket by now, as the system can
    // give the number out again.
    int fd = sock.exchange(-1);
    if (fd != -1) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
}

wxString TCPTransport::connect()
{
    return secure ? connectSSL() : connectNormal();
}

wxString TCPTransport::connectSSL()
{
    // No connection is tried: a secure transport ends here with an error text.
    return wxString::Format("TLS is not available to connect to %s:%d", doublePercents(host), port);
}

wxString TCPTransport::connectNormal()
{
    const wxString portText = wxString::Format("%d", port);
    if (isMacAddress(host)) {
        wxLogMessage("Looking up server by MAC not yet supported on this platform");
        return wxString::Format("Error '%s' getaddrinfo failed for %s:%s", "MAC error", doublePercents(host), portText);
    }
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // The port is always digits, so no service lookup is needed; address families this machine has
    // no address for are left out.
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    AddrInfoList list;
    // A close does not wait for a resolver that does not answer.
    int rc = resolveCancellable(std::string(host.utf8_str()), std::string(portText.utf8_str()), hints, closing, list);
    if (rc != 0) {
        return wxString::Format("Error '%s' getaddrinfo failed for %s:%s", resolveErrorText(rc), doublePercents(host),
                                portText);
    }
    bool connected = false;
    for (addrinfo* ai = list.get(); ai && !connected && !closing; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            int err = errno;
            if (err == ENFILE || err == EMFILE)
                wxLogMessage("Out of file descriptors when creating socket in TCP transport, error %d", err);
            else if (err == ENOBUFS || err == ENOMEM)
                wxLogMessage("No memory is available when creating stock in TCP transport, error %d", err);
            // There is no descriptor to close yet, and the next address may be of another family
            // that does work.
            continue;
        }
        int one = 1;
        // Non-blocking, so that connect() returns at once with EINPROGRESS and the wait below can
        // watch the closing flag.
        bool ok = ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == 0 && setNonBlocking(fd, true);
        if (ok) {
            if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
                connected = true;
            } else if (errno == EINPROGRESS) {
                // Waited in slices so a close can end the attempt early.
                for (int waited = 0; waited < kConnectTimeoutMs && !closing; waited += kConnectSliceMs) {
                    pollfd pfd {fd, POLLOUT, 0};
                    int n = ::poll(&pfd, 1, kConnectSliceMs);
                    // An interrupted poll still counts as a full slice, so signals cannot stretch
                    // the limit.
                    if (n < 0 && errno == EINTR)
                        continue;
                    if (n == 1) {
                        int soError = 0;
                        socklen_t len = sizeof(soError);
                        // The socket turns writable when the attempt fails as well; SO_ERROR tells
                        // a connection from a refusal.
                        connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError == 0;
                        break;
                    }
                    if (n < 0)
                        break;
                }
            }
        }
        // The reads and sends rely on a blocking socket. A connection made while close() was
        // called is dropped and reported as a failure.
        if (connected && setNonBlocking(fd, false) && !closing) {
            sock = fd;
        } else {
            connected = false;
            ::close(fd);
        }
    }
    if (!connected)
        return wxString::Format("Could not connect to %s:%d", doublePercents(host), port);
    return wxString();
}

// The flag goes first, so a thread woken by the shutdown already sees it, and it is set even
// without a socket to stop a connect in progress. The descriptor stays open, so its number cannot
// be reused under a thread still in a call.
int TCPTransport::close()
{
    closing = true;
    int fd = sock.load();
    if (fd == -1)
        return -1;
    return ::shutdown(fd, SHUT_RDWR);
}

void TCPTransport::freeSSL()
{
    closeDescriptor();
}

// Repeats read() only while it fails with ENOBUFS; data, end of stream and other errors return at
// once. Sixteen attempts with 15 pauses of 333 ms give up after about 5 seconds.
template <class Read>
ssize_t TCPTransport::retryWithoutBuffers(Read read)
{
    ssize_t n = -1;
    for (int attempt = 0; attempt < 16; ++attempt) {
        n = read();
        // The last attempt leaves before the log and the pause, so the caller gets the errno of
        // the read itself.
        if (n != -1 || errno != ENOBUFS || attempt == 15)
            break;
        wxLogError("tcp recv unable to allocate buffer, you are running out of resources!");
        std::this_thread::sleep_for(std::chrono::milliseconds(333));
        errno = ENOBUFS;
    }
    return n;
}

int TCPTransport::recvWithRetry(void* buffer, size_t length, int flags)
{
    return static_cast<int>(retryWithoutBuffers([&] { return ::recv(sock.load(), buffer, length, flags); }));
}

ssize_t TCPTransport::recvSomev(const iovec* parts, int count)
{
    return retryWithoutBuffers([&] {
        msghdr header {};
        // The cast is needed because msghdr has no const form; the call writes into the buffers,
        // not into the array.
        header.msg_iov = const_cast<iovec*>(parts);
        header.msg_iovlen = static_cast<size_t>(count);
        return ::recvmsg(sock.load(), &header, 0);
    });
}

int TCPTransport::recv(void* buffer, size_t length)
{
    // With the wait-all flag a short count means the stream ended, failed or was interrupted;
    // recvSome() returns as soon as there is something.
    return recvWithRetry(buffer, length, recvFlags);
}

int TCPTransport::recvSome(void* buffer, size_t length)
{
    return recvWithRetry(buffer, length, 0);
}

int TCPTransport::recvSSL(void*, size_t)
{
    // After close() this looks like an orderly end of stream, before it like an error.
    return closing ? 0 : -1;
}

int TCPTransport::sendSSL(const void*, size_t)
{
    return closing ? 0 : -1;
}

int TCPTransport::send(const void* buffer, size_t length, bool more)
{
    // MSG_NOSIGNAL turns a lost peer into an EPIPE error instead of a signal that would end the
    // process. MSG_MORE holds back a partial segment for the data that follows, despite
    // TCP_NODELAY.
    return static_cast<int>(::send(sock.load(), buffer, length, MSG_NOSIGNAL | (more ? MSG_MORE : 0)));
}

ssize_t TCPTransport::sendv(const iovec* parts, int count, bool more)
{
    msghdr header {};
    header.msg_iov = const_cast<iovec*>(parts);
    header.msg_iovlen = static_cast<size_t>(count);
    return ::sendmsg(sock.load(), &header, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
}

ssize_t TCPTransport::sendvNoWait(const iovec* parts, int count)
{
    msghdr header {};
    header.msg_iov = const_cast<iovec*>(parts);
    header.msg_iovlen = static_cast<size_t>(count);
    // MSG_DONTWAIT applies to this call alone. A full send buffer gives -1 with EAGAIN, and a
    // nearly full one a count that may end inside a part.
    return ::sendmsg(sock.load(), &header, MSG_NOSIGNAL | MSG_DONTWAIT);
}

int TCPTransport::getPeerName(sockaddr* address, socklen_t* addressLength)
{
    // Needs the lowest bit of the connection's state: 1 or 3 passes, 0 or 2 does not. This refusal
    // returns the error code itself, while getpeername() returns -1 and sets errno.
    if (!connection || (connection->getState() & 1) == 0)
        return ENOTCONN;
    return ::getpeername(sock.load(), address, addressLength);
}

bool TCPTransport::isPortInList(int port, const wxString& list)
{
    wxStringTokenizer tokens(list, ",", wxTOKEN_RET_EMPTY_ALL);
    while (tokens.HasMoreTokens()) {
        long value = 0;
        const wxString token = tokens.GetNextToken();
        // The whole token must be a number: in "80,,7575x" the empty token is skipped and "7575x"
        // does not match 7575.
        if (!token.empty() && token.ToLong(&value, 10) && value == port)
            return true;
    }
    return false;
}
