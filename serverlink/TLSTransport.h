#pragma once
// A TCPTransport whose frames travel inside TLS, with this client always the TLS client:
// outbound to a TLS port, or on a socket a TLS reverse listener accepted. The server must
// chain to "/General/SSLCAFile" (its name is not checked: servers are reached by address);
// a client certificate is presented when "/General/SSLClientCert" names one.
//
// The receiving and the transmitting thread share one TLS context, which the library does
// not allow to be used by two threads at once: the socket is non-blocking, every library
// call on the context runs under sslLock, and waiting for the socket happens outside it.
// So neither direction ever waits for the other, and a close never waits on a peer that
// does not read.

#include <memory>
#include <mutex>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include "serverlink/SSLCredentials.h"
#include "serverlink/TCPTransport.h"

class TLSTransport : public TCPTransport {
public:
    // socket: -1 to connect out, else an accepted socket (now owned). The handshake of an
    // accepted socket runs in connect, on the connection's connect thread, never on the
    // listener's.
    TLSTransport(int socket, Application* application, const wxString& host, int port);
    ~TLSTransport() override;

    // True until the TLS session is up (an accepted socket too).
    bool isClosed() override { return !handshakeDone.load(); }
    wxString connect() override;
    int close() override;
    void freeSSL() override;
    wxString getPeerCertificateInfo() override;
    int recvSSL(void* buffer, size_t length) override;
    int sendSSL(const void* buffer, size_t length) override;
    ssize_t sendSSLv(const iovec* parts, int count) override;

    // The name of the negotiated cipher suite ("" before the handshake).
    wxString getCipherSuite();

protected:
    wxString connectSSL() override;
    wxString setupPassedInSecureSocket();

private:
    // Connects with a time-out; 0 or a negative network code of the library.
    int netConnectTimeout(int timeoutMs);
    // Configuration, context and handshake on the descriptor in sock; 0 or the failing
    // library code, with step naming the step that failed.
    int startSession(const char*& step);
    // Waits outside the lock for the socket; false when closing or after timeoutMs.
    bool waitSocket(short events, int timeoutMs);
    wxString errorFor(const char* prefix, const char* step, int code);

    std::mutex sslLock;
    bool initialised = false;
    bool accepted;
    std::atomic<bool> handshakeDone {false};
    std::atomic<bool> closeNotified {false};
    mbedtls_net_context net;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    SSLCredentials credentials;
    // Small frames go out as one record with their prefix.
    std::unique_ptr<uint8_t[]> staging;
};

// The transport for a server on host:port: TLS when secure, plain otherwise.
std::shared_ptr<TCPTransport> makeTCPTransport(int socket, Application* application, const wxString& host, int port,
                                               bool secure);
