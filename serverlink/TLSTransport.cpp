/*
 * Carries a server connection's bytes through one mbedTLS client session, on a socket it connects
 * itself or on one already accepted. connect loads credentials, seeds the random generator,
 * obtains a socket if needed and leaves the rest to startSession, whose last act is to raise
 * handshakeDone. From then on recvSSL and sendSSL try the library first under sslLock, and wait in
 * waitSocket without the lock when it asks for more socket activity. close sets closing, which
 * these loops check, and shuts the socket down but keeps the descriptor. freeSSL then dismantles
 * the session, so it must come after the threads using the transport have finished.
 */
#include "serverlink/TLSTransport.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <wx/log.h>

#include "serverlink/Resolver.h"

namespace {
constexpr int kConnectTimeoutMs = 7000;
// Limits one wait, not a whole operation: the handshake gives up after one silent wait of this
// length, while recvSSL and sendSSL merely go round again.
constexpr int kReadTimeoutMs = 5000;
// Waits are cut into slices so that a close is seen soon.
constexpr int kSliceMs = 100;
// A close notification a peer does not take within this time is dropped.
constexpr int kCloseNotifyMs = 200;
// The most plaintext this build of the library puts in one outgoing record; also the size of
// staging.
constexpr size_t kRecordSize = MBEDTLS_SSL_OUT_CONTENT_LEN;

bool setNonBlocking(int fd)
{
    // The current flags are read first so that adding O_NONBLOCK keeps the others.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}
}

std::shared_ptr<TCPTransport> makeTCPTransport(int socket, Application* app, const wxString& host, int port,
                                               bool secure)
{
    if (secure)
        return std::make_shared<TLSTransport>(socket, app, host, port);
    return std::make_shared<TCPTransport>(socket, app, host, port, false);
}

// accepted is recorded here because sock cannot tell later: an outbound connect fills it too.
// Every library object is initialised at once, so freeSSL can release them even if connect never
// ran or failed halfway.
TLSTransport::TLSTransport(int socket, Application* app, const wxString& h, int p)
    : TCPTransport(socket, app, h, p, true), accepted(socket != -1)
{
    mbedtls_net_init(&net);
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&conf);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    initialised = true;
}

TLSTransport::~TLSTransport()
{
    freeSSL();
}

// Library codes are negative, so the sign is written in the format and the magnitude follows:
// -0x6800 prints as "-0x6800", not as its two's complement form.
wxString TLSTransport::errorFor(const char* prefix, const char* step, int code)
{
    return wxString::Format("%s -0x%04x %s %s:%d, %s", prefix, static_cast<unsigned>(std::abs(code)), step, host, port,
                            SSLCredentials::errorText(code));
}

wxString TLSTransport::connect()
{
    return accepted ? setupPassedInSecureSocket() : connectSSL();
}

// Returns an empty string on success. Credentials and random generator come before the network, so
// a failure in either leaves no socket opened.
wxString TLSTransport::connectSSL()
{
    wxString error = credentials.load(application, SSLCredentials::Kind::Tcp, host, port, closing);
    if (!error.empty())
        return error;
    int rc = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
    if (rc != 0)
        return errorFor("Error", "calling ssl entropy seed when connect to", rc);
    rc = netConnectTimeout(kConnectTimeoutMs);
    if (rc != 0)
        return errorFor("Error", "calling ssl net connect to", rc);
    const char* step = "";
    rc = startSession(step);
    if (rc != 0)
        return errorFor("Error", step, rc);
    return wxString();
}

// Same order as connectSSL without the network step, as sock already holds the accepted
// descriptor; the error prefix tells the two cases apart in messages.
wxString TLSTransport::setupPassedInSecureSocket()
{
    wxString error = credentials.load(application, SSLCredentials::Kind::Tcp, host, port, closing);
    if (!error.empty())
        return error;
    int rc = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
    if (rc != 0)
        return errorFor("Reverse SSL Error", "calling ssl entropy seed when connect to", rc);
    const char* step = "";
    rc = startSession(step);
    if (rc != 0)
        return errorFor("Reverse SSL Error", step, rc);
    return wxString();
}

// Leaves a connected, non-blocking descriptor in sock and returns 0, or returns a negative code
// with sock at -1. The next address is tried only when socket creation or connect fails
// immediately. SIGPIPE is ignored for the whole process, since writing to a socket the peer has
// closed would otherwise end it.
int TLSTransport::netConnectTimeout(int timeoutMs)
{
    ::signal(SIGPIPE, SIG_IGN);
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    AddrInfoList list;
    const wxString portText = wxString::Format("%d", port);
    // A close does not wait for a resolver that does not answer.
    if (resolveCancellable(std::string(host.utf8_str()), std::string(portText.utf8_str()), hints, closing, list) != 0
        || !list)
        return MBEDTLS_ERR_NET_UNKNOWN_HOST;
    int result = MBEDTLS_ERR_NET_UNKNOWN_HOST;
    for (addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            result = MBEDTLS_ERR_NET_SOCKET_FAILED;
            continue;
        }
        if (!setNonBlocking(fd)) {
            ::close(fd);
            result = MBEDTLS_ERR_NET_CONNECT_FAILED;
            break;
        }
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            sock = fd;
            result = 0;
            break;
        }
        if (errno != EINPROGRESS) {
            ::close(fd);
            result = MBEDTLS_ERR_NET_CONNECT_FAILED;
            continue;
        }
        // Published at once so that a close can shut the attempt down.
        sock = fd;
        int soError = 0;
        socklen_t length = sizeof(soError);
        // poll also reports a refused connection as ready, so only SO_ERROR tells whether the
        // connect succeeded. waitSocket takes the descriptor from sock, which therefore has to be
        // set beforehand.
        if (waitSocket(POLLOUT, timeoutMs) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) == 0
            && soError == 0 && !closing) {
            result = 0;
        } else {
            // A silent or refusing first address ends the attempt: the others are not tried.
            sock = -1;
            ::close(fd);
            result = MBEDTLS_ERR_NET_CONNECT_FAILED;
        }
        break;
    }
    return result;
}

// A time-out of 250 is polled as 100, 100 and 50 ms. True means poll reported something, possibly
// an error or hang-up, so callers find out the outcome from their next call. An interrupted poll
// counts as a full slice.
bool TLSTransport::waitSocket(short events, int timeoutMs)
{
    const int fd = sock.load();
    for (int waited = 0; waited < timeoutMs; waited += kSliceMs) {
        if (closing || fd == -1)
            return false;
        pollfd pfd {fd, events, 0};
        const int n = ::poll(&pfd, 1, std::min(kSliceMs, timeoutMs - waited));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
    return false;
}

// step is set ahead of each stage, so on an early return the caller's message names the stage that
// failed.
int TLSTransport::startSession(const char*& step)
{
    const int fd = sock.load();
    net.fd = fd;
    step = "setting ssl blocking when connect to";
    // An accepted socket may still be blocking. The handshake, reads and writes run under sslLock,
    // so a blocking call would hold up the other direction and close.
    if (fd == -1 || !setNonBlocking(fd))
        return MBEDTLS_ERR_NET_SOCKET_FAILED;
    step = "setting ssl config defaults when connecting to";
    int rc = mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                         MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc != 0)
        return rc;
    mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
    // The configuration keeps pointers to the chain and key, not copies, so credentials must
    // outlive it; freeSSL releases them in that order.
    mbedtls_ssl_conf_ca_chain(&conf, credentials.caChain(), nullptr);
    if (credentials.hasClientCertificate()) {
        rc = mbedtls_ssl_conf_own_cert(&conf, credentials.clientChain(), credentials.clientKey());
        if (rc != 0)
            return rc;
    }
    step = "calling ssl setup when connecting to";
    {
        std::lock_guard<std::mutex> lock(sslLock);
        rc = mbedtls_ssl_setup(&ssl, &conf);
        if (rc != 0)
            return rc;
        mbedtls_ssl_set_bio(&ssl, &net, mbedtls_net_send, mbedtls_net_recv, nullptr);
    }
    step = "during SSL handshake when connecting to";
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(sslLock);
            rc = mbedtls_ssl_handshake(&ssl);
        }
        if (rc == 0)
            break;
        if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE)
            return rc;
        // Each wait starts a fresh time-out, so a slow handshake that keeps progressing may take
        // longer than kReadTimeoutMs in total.
        if (!waitSocket(rc == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT, kReadTimeoutMs))
            return MBEDTLS_ERR_SSL_TIMEOUT;
    }
    staging.reset(new uint8_t[kRecordSize]);
    // Raised last, because the other methods take it as leave to use the context.
    handshakeDone = true;
    return 0;
}

// Returns the bytes read, 0 at the end of the stream or on close, or a negative library code that
// is also kept in lastError.
int TLSTransport::recvSSL(void* buffer, size_t length)
{
    for (;;) {
        if (closing || !handshakeDone) {
            lastError = MBEDTLS_ERR_SSL_CONN_EOF;
            return 0;
        }
        int rc;
        {
            std::lock_guard<std::mutex> lock(sslLock);
            // Read before waiting: the context may hold decrypted bytes from an earlier record,
            // which poll on the socket would not report.
            rc = mbedtls_ssl_read(&ssl, static_cast<unsigned char*>(buffer), length);
        }
        if (rc > 0)
            return rc;
        if (rc == 0 || rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || rc == MBEDTLS_ERR_SSL_CONN_EOF)
            return 0;
        if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE || rc == MBEDTLS_ERR_SSL_TIMEOUT) {
            // The result is ignored on purpose: an idle connection just waits again, and a close
            // is noticed at the top of the loop.
            waitSocket(rc == MBEDTLS_ERR_SSL_WANT_WRITE ? POLLOUT : POLLIN, kReadTimeoutMs);
            continue;
        }
        lastError = rc;
        return rc;
    }
}

int TLSTransport::sendSSL(const void* buffer, size_t length)
{
    for (;;) {
        if (closing || !handshakeDone) {
            lastError = MBEDTLS_ERR_SSL_CONN_EOF;
            return 0;
        }
        int rc;
        {
            std::lock_guard<std::mutex> lock(sslLock);
            // After a WANT code the library expects the same buffer and length again, which the
            // loop gives it. The return value may be less than length; sendAll and sendAllv
            // continue from there.
            rc = mbedtls_ssl_write(&ssl, static_cast<const unsigned char*>(buffer), length);
        }
        if (rc >= 0)
            return rc;
        if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
            waitSocket(rc == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT, kReadTimeoutMs);
            continue;
        }
        lastError = rc;
        return rc;
    }
}

// Full records, each written straight from the caller's buffer; only the head of a frame
// (its prefix and as much of the body as makes the rest a whole number of records) is
// gathered, so a frame takes the fewest records and at most one small copy.
ssize_t TLSTransport::sendSSLv(const iovec* parts, int count)
{
    size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += parts[i].iov_len;
    if (total == 0)
        return 0;
    // With 16384-byte records, an 8-byte prefix and a 40000-byte body total 40008, so head is
    // 7240: the prefix and 7232 body bytes are gathered. The remaining 32768 go out in later calls
    // as two full records straight from the body.
    size_t head = total % kRecordSize;
    if (head == 0)
        head = kRecordSize;
    // The first part alone covers the head, so nothing needs copying.
    if (parts[0].iov_len >= head || !staging)
        return sendSSL(parts[0].iov_base, std::min(parts[0].iov_len, head));
    size_t filled = 0;
    for (int i = 0; i < count && filled < head; ++i) {
        const size_t take = std::min(parts[i].iov_len, head - filled);
        std::memcpy(staging.get() + filled, parts[i].iov_base, take);
        filled += take;
    }
    return sendSSL(staging.get(), filled);
}

// closing is set before anything else so that threads in waitSocket leave within about a slice.
// Returns -1 when there is no socket, else the result of shutdown.
int TLSTransport::close()
{
    closing = true;
    const int fd = sock.load();
    if (fd == -1)
        return -1;
    // The exchange lets one caller send the notification; a repeated close goes straight to
    // shutdown.
    if (handshakeDone && !closeNotified.exchange(true)) {
        // Bounded: a peer that reads nothing must not hold the close up.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseNotifyMs);
        // Polls directly, since waitSocket returns false at once when closing is set. The lock is
        // dropped between attempts, and the deadline is checked after each, so at least one is
        // made.
        for (;;) {
            int rc;
            {
                std::lock_guard<std::mutex> lock(sslLock);
                rc = mbedtls_ssl_close_notify(&ssl);
            }
            if ((rc != MBEDTLS_ERR_SSL_WANT_WRITE && rc != MBEDTLS_ERR_SSL_WANT_READ)
                || std::chrono::steady_clock::now() >= deadline)
                break;
            pollfd pfd {fd, POLLOUT, 0};
            ::poll(&pfd, 1, 20);
        }
    }
    return ::shutdown(fd, SHUT_RDWR);
}

// May be called repeatedly: the destructor calls it as well, and initialised keeps the library
// objects from being freed twice. Users go before what they point to: context, configuration,
// credentials, then the generator and its entropy source.
void TLSTransport::freeSSL()
{
    if (initialised) {
        std::lock_guard<std::mutex> lock(sslLock);
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
        credentials.release();
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
        // The descriptor is the transport's own and is closed below, once.
        net.fd = -1;
        initialised = false;
        handshakeDone = false;
    }
    TCPTransport::freeSSL();
}

wxString TLSTransport::getPeerCertificateInfo()
{
    // The flags are tested under the lock because freeSSL clears them under it, so the context
    // cannot be freed between the test and its use.
    std::lock_guard<std::mutex> lock(sslLock);
    if (!initialised || !handshakeDone)
        return wxString();
    return SSLCredentials::certificateInfo(mbedtls_ssl_get_peer_cert(&ssl));
}

wxString TLSTransport::getCipherSuite()
{
    std::lock_guard<std::mutex> lock(sslLock);
    if (!initialised || !handshakeDone)
        return wxString();
    return wxString::FromUTF8(mbedtls_ssl_get_ciphersuite(&ssl));
}
