#pragma once
// Finds servers on the local network by multicast DNS: one PTR query for its service type
// from every IPv4 interface, then the answers of a few quiet seconds; every answer that
// names an address, a port and an instance of the type becomes a found server. "Bonjour"
// looks for plain servers, "Bonjour SSL" for TLS servers; both follow "/General/AutoFind"
// and search again on every refresh.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "serverlink/DnsRecordParser.h"
#include "serverlink/LookupService.h"

class LiteLookupService : public LookupService {
public:
    // autoFindDefault: "/General/AutoFind" when the setting is missing.
    LiteLookupService(Application* application, const wxString& name, const wxString& description,
                      const wxString& serviceType, bool autoFindDefault, bool preferIPv6);
    ~LiteLookupService() override;

    void unbind() override;
    void start() override;
    void stop() override;
    void refresh() override;

    void handleShowSearchingStatus(wxThreadEvent& event);

    // The server an answer announces: false when it names none. The host is the IPv6
    // address only when preferred (or the only one); a link-local one then carries the
    // receiving interface as its scope, as nothing else could reach it. TLS when the
    // instance says "SSL" or is of the TLS service type.
    static bool chooseServer(const DnsServerRecord& record, const std::string& queryName, bool preferIPv6,
                             const std::string& interfaceName, wxString& host, bool& tls);

    // A socket that sends the query from the interface with address local: bound to the
    // mDNS port and in its group when multicast answers are asked for, else to any port.
    // -1 when the interface refuses.
    static int openQuerySocket(in_addr local, bool multicastResponse);

private:
    void startQueryThread();
    // One search (worker thread).
    void open_client_sockets();

    wxString serviceType;
    uint8_t lookupTimeout;
    bool autoFindDefault;
    bool preferIPv6;
    bool statusBound = false;
    static std::atomic<bool> searchingStatusRequested;
};
