#pragma once
// The transport of every server reached over TCP: outbound to a host and port, or around
// a socket a reverse listener accepted. TLS runs on top when `secure`.

#include <atomic>

#include "serverlink/Transport.h"

class TCPTransport : public Transport {
public:
    // socket: -1 for an outbound transport, else an accepted socket (now owned).
    TCPTransport(int socket, Application* application, const wxString& host, int port, bool secure);
    // Closes a descriptor nobody released (a refused or duplicate transport).
    ~TCPTransport() override;

    wxString getName() const override { return "TCPTransport"; }
    bool isClosed() override { return sock.load() == -1; }
    wxString connect() override;
    wxString connectNormal();
    // Marks the transport closing and shuts the socket down, which wakes a blocked reader
    // and writer and ends a connect in progress. The descriptor is closed by freeSSL (or
    // the destructor) once the connection's threads are joined, so its number cannot be
    // reused under a thread that still holds it.
    int close() override;
    wxString getPeerCertificateInfo() override { return wxString(); }
    // Releases the TLS objects and then the descriptor.
    void freeSSL() override;
    int getLastError() override { return lastError; }
    int recv(void* buffer, size_t length) override;
    int recvSome(void* buffer, size_t length) override;
    ssize_t recvSomev(const iovec* parts, int count) override;
    int recvSSL(void* buffer, size_t length) override;
    int send(const void* buffer, size_t length, bool more) override;
    ssize_t sendv(const iovec* parts, int count, bool more) override;
    ssize_t sendvNoWait(const iovec* parts, int count) override;
    int sendSSL(const void* buffer, size_t length) override;
    int getPeerName(sockaddr* address, socklen_t* addressLength) override;
    int parkableSocket() const override { return closing ? -1 : sock.load(); }

    // True when one comma-separated decimal token of list equals port.
    static bool isPortInList(int port, const wxString& list);

protected:
    // TLS streams are TLSTransport objects (see makeTCPTransport); a plain transport asked
    // for TLS answers with an error text.
    virtual wxString connectSSL();

    std::atomic<int> sock {-1};
    std::atomic<int> lastError {0};
    int recvFlags;
    std::atomic<bool> closing {false};

private:
    int recvWithRetry(void* buffer, size_t length, int flags);
    // Runs one read, again (a while later) while the system has no buffers for it.
    template <class Read>
    ssize_t retryWithoutBuffers(Read read);
    void closeDescriptor();
};
