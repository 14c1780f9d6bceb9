#pragma once
// Listeners for servers that open the connection themselves: each accepted socket is
// wrapped in a transport and offered to the connection manager like any found server,
// with the peer's numeric address as its name. "Reverse" carries the plain protocol;
// "SSLReverse" runs TLS on the accepted socket with this client as the TLS client (the
// handshake happens on the connection's connect thread, so a slow or silent peer never
// holds up the listener).

#include <sys/socket.h>

#include "serverlink/LookupService.h"

class ReverseLookupService : public LookupService {
public:
    ReverseLookupService(Application* application, bool preferIPv6);
    ~ReverseLookupService() override;

    void start() override;
    void stop() override;
    void refresh() override {}

    // The name a peer address gets: upper case, an IPv4-mapped address as plain IPv4.
    static wxString peerName(const wxString& numericHost);

protected:
    struct Words {
        const char* enableKey;
        const char* portKey;
        long defaultPort;
        const char* service;    // "ReverseLookupService"
        const char* reverse;    // "reverse" in "... for reverse socket ..."
        const char* server;     // "server" in "Error selecting server socket"
        const char* bound;      // "bound" in "getting bound port info"
        const char* client;     // "client" in "TCP_NODELAY for client"
    };
    ReverseLookupService(Application* application, bool preferIPv6, bool secure, const wxString& name,
                         const wxString& description, const Words& words);

private:
    void lookupThreadRoutine();
    // The listening socket, or -1 after logging why not.
    int setupTCPServer();
    void serveSockets(int listener);
    // Offers one accepted socket; closes it when it cannot be prepared.
    void handleAccepted(int fd, const sockaddr* address, socklen_t length);

    bool preferIPv6;
    bool secure;
    Words words;
};

class SSLReverseLookupService : public ReverseLookupService {
public:
    SSLReverseLookupService(Application* application, bool preferIPv6);
};
