/*
 * Runs one multicast DNS search at a time on a worker thread and posts each usable answer as a
 * found server. start and refresh launch the thread through startQueryThread; open_client_sockets
 * then opens a socket per local IPv4 address, sends the query, and passes received packets through
 * dns::parseDnsMessage and chooseServer to postServerFound. The mutex orders start, stop and
 * refresh, while the worker itself only watches stopRequested. A worker must be joined before the
 * next one is started. searchingStatusRequested is shared by all instances, so that a search of
 * any of them can show and clear the status label.
 */
#include "serverlink/LiteLookupService.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/log.h>

#include "core/Application.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Translation.h"
#include "serverlink/TLSTransport.h"

namespace {
constexpr size_t kMaxSockets = 32;
constexpr size_t kReceiveBuffer = 8192;
constexpr uint16_t kMdnsPort = 5353;
// Lower case, because it is compared with the lowered instance name.
constexpr const char* kTlsServiceSuffix = "._ssl_qxusb._tcp.local.";

struct QuerySocket {
    int fd;
    std::string interfaceName;
};

std::string lower(std::string text)
{
    // The unsigned char parameter matters: std::tolower is undefined for the negative values a
    // plain char can have.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

bool endsWith(const std::string& text, const std::string& tail)
{
    // The size test must come first, or the subtraction would wrap around for a text shorter than
    // tail.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A server's TXT name may be any bytes.
wxString textOf(const std::string& bytes)
{
    // FromUTF8 gives an empty string for bytes that are not valid UTF-8; they are then read as ISO
    // 8859-1, where every byte is a character.
    wxString text = wxString::FromUTF8(bytes.data(), bytes.size());
    return text.empty() && !bytes.empty() ? wxString(bytes.data(), wxConvISO8859_1, bytes.size()) : text;
}
}

std::atomic<bool> LiteLookupService::searchingStatusRequested {false};

LiteLookupService::LiteLookupService(Application* app, const wxString& n, const wxString& d, const wxString& type,
                                     bool autoFind, bool v6)
    : LookupService(app, n, d), serviceType(type), autoFindDefault(autoFind), preferIPv6(v6)
{
    lookupTimeout = static_cast<uint8_t>(application ? application->configReadInt("/General/BonjourLookupTimeout", 4) : 4);
    wxTheApp->Bind(wxEVT_THREAD, &LiteLookupService::handleShowSearchingStatus, this, EVT_SHOW_SEARCHING_STATUS);
    statusBound = true;
    if (application && application->configReadBool("/General/AutoFind", autoFindDefault))
        start();
}

LiteLookupService::~LiteLookupService()
{
    // Named with its class because a destructor does not dispatch to overrides. The worker is
    // joined here and not left to the base destructor, since it reads members such as serviceType
    // that are gone by then.
    LiteLookupService::unbind();
    stopRequested = true;
    if (worker.joinable())
        worker.join();
}

void LiteLookupService::unbind()
{
    LookupService::unbind();
    // statusBound makes a second call harmless; the destructor calls this again after the owner
    // has. wxTheApp can already be null at shutdown.
    if (statusBound && wxTheApp)
        wxTheApp->Unbind(wxEVT_THREAD, &LiteLookupService::handleShowSearchingStatus, this, EVT_SHOW_SEARCHING_STATUS);
    statusBound = false;
}

void LiteLookupService::handleShowSearchingStatus(wxThreadEvent& event)
{
    // Skipped so that the other instances' handlers and later ones still get the event.
    event.Skip();
    searchingStatusRequested = true;
}

void LiteLookupService::start()
{
    std::lock_guard<std::mutex> lock(mutex);
    // stopped is 1 from construction and after stop. It stays 0 when a search has run out, so
    // another start does nothing then and refresh is the way to search again.
    if (stopped != 1)
        return;
    startQueryThread();
    stopped = 0;
    wxLogMessage("Auto-find (%s) on", name);
}

void LiteLookupService::stop()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped != 0)
        return;
    // The flag must be set before the join, or the join would last until the search ended by
    // itself. The worker does not take this mutex, so joining while holding it cannot deadlock.
    stopRequested = true;
    if (worker.joinable())
        worker.join();
    wxLogMessage("Auto-find (%s) stopped", name);
    stopped = 1;
}

void LiteLookupService::refresh()
{
    if (!application || !application->configReadBool("/General/AutoFind", autoFindDefault))
        return;
    std::lock_guard<std::mutex> lock(mutex);
    // A refresh does not wake a stopped service.
    if (stopped != 0)
        return;
    stopRequested = true;
    // A finished thread is still joinable until joined, and assigning to a joinable std::thread
    // terminates the program.
    if (worker.joinable())
        worker.join();
    startQueryThread();
}

void LiteLookupService::startQueryThread()
{
    // Cleared before the thread exists; cleared inside it, a stop requested right after the launch
    // could be lost. Callers hold the mutex, except that the old worker must also be joined
    // already.
    stopRequested = false;
    worker = std::thread([this] { open_client_sockets(); });
}

bool LiteLookupService::chooseServer(const DnsServerRecord& record, const std::string& queryName, bool preferIPv6,
                                     const std::string& interfaceName, wxString& host, bool& tls)
{
    // Port 0 means that no usable SRV record was in the message. The instance must end with the
    // query name, final dot included, and case counts.
    if ((record.ipv4.empty() && record.ipv6.empty()) || record.port == 0 || !endsWith(record.instance, queryName))
        return false;
    // Link-local addresses are fe80::/10, so the first three digits run from fe8 to feb.
    const bool linkLocal = lower(record.ipv6).rfind("fe8", 0) == 0 || lower(record.ipv6).rfind("fe9", 0) == 0
                           || lower(record.ipv6).rfind("fea", 0) == 0 || lower(record.ipv6).rfind("feb", 0) == 0;
    std::string chosen;
    if (preferIPv6 && !record.ipv6.empty() && !(linkLocal && !record.ipv4.empty()))
        chosen = record.ipv6;
    else
        chosen = !record.ipv4.empty() ? record.ipv4 : record.ipv6;
    if (chosen == record.ipv6 && linkLocal) {
        if (interfaceName.empty())
            return false;
        chosen += "%" + interfaceName;
    }
    host = wxString::FromUTF8(chosen);
    tls = record.instance.find("SSL") != std::string::npos || endsWith(lower(record.instance), kTlsServiceSuffix);
    return true;
}

int LiteLookupService::openQuerySocket(in_addr local, bool multicastResponse)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    unsigned char ttl = 1, loop = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
    ip_mreq group {};
    group.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
    // Membership is per interface, so the group is joined on the one that owns local.
    group.imr_interface = local;
    sockaddr_in bindAddress {};
    bindAddress.sin_family = AF_INET;
    bindAddress.sin_port = htons(multicastResponse ? kMdnsPort : 0);
    // Only a socket on the mDNS port hears the group, so only that one joins it: answers to
    // a query from any other port come back by unicast. A join, and the leave when the
    // search ends, change the interface's multicast filter; on an emulated network card
    // each of them stalled the whole machine's traffic, the USB path's too, for a second.
    if ((multicastResponse && ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group)) != 0)
        || ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof(local)) != 0
        || ::bind(fd, reinterpret_cast<sockaddr*>(&bindAddress), sizeof(bindAddress)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void LiteLookupService::open_client_sockets()
{
    if (searchingStatusRequested.load())
        postStringEvent(EVT_SET_TREE_ROOT_LABEL, translate("PLEASE_WAIT_SEARCHING_HUBS"));
    const bool multicastResponse = application && application->configReadBool("/General/AutoFindMulticastResponse", false);
    std::vector<QuerySocket> sockets;
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0) {
        wxLogMessage("Unable to get interface addresses for quering mDNS");
    } else {
        // Entries are per address, not per interface: an interface with two IPv4 addresses gets
        // two sockets. One that cannot be opened is passed over and the others go on.
        for (ifaddrs* ifa = interfaces; ifa && sockets.size() < kMaxSockets; ifa = ifa->ifa_next) {
            if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET)
                continue;
            const in_addr local = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
            if (local.s_addr == htonl(INADDR_LOOPBACK))
                continue;
            const int fd = openQuerySocket(local, multicastResponse);
            if (fd < 0)
                continue;
            sockets.push_back({fd, ifa->ifa_name ? ifa->ifa_name : ""});
        }
        ::freeifaddrs(interfaces);
    }
    if (!sockets.empty()) {
        const std::string type = serviceType.utf8_string();
        const std::string queryName = type + ".local.";
        const std::string query = dns::buildQuery(type, multicastResponse);
        sockaddr_in group {};
        group.sin_family = AF_INET;
        group.sin_port = htons(kMdnsPort);
        group.sin_addr.s_addr = inet_addr("224.0.0.251");
        for (const auto& s : sockets) {
            if (!query.empty())
                ::sendto(s.fd, query.data(), query.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&group),
                         sizeof(group));
        }
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[kReceiveBuffer]);
        // Built in the order of sockets, so index i means the same socket in both; the receiving
        // interface is looked up that way below.
        std::vector<pollfd> polls;
        for (const auto& s : sockets)
            polls.push_back({s.fd, POLLIN, 0});
        DnsServerRecord record;
        // The search ends after lookupTimeout quiet seconds; answers do not reset the count.
        for (unsigned quiet = 0; quiet < lookupTimeout && !stopRequested;) {
            // Waited in slices so that a stop is seen at once.
            int n = 0;
            // Up to ten slices of 100 ms make one second, cut short by an answer. Only a full
            // second without one, or a poll error, raises quiet, so with a timeout of 4 incoming
            // packets prolong the search.
            for (int waited = 0; waited < 1000 && n == 0 && !stopRequested; waited += 100)
                n = ::poll(polls.data(), polls.size(), 100);
            if (stopRequested)
                break;
            if (n <= 0) {
                ++quiet;
                continue;
            }
            for (size_t i = 0; i < polls.size(); ++i) {
                if (!(polls[i].revents & POLLIN))
                    continue;
                // One packet per socket and round; if more are waiting, the next poll returns at
                // once. MSG_DONTWAIT keeps the thread from blocking when a packet poll reported is
                // no longer there.
                const ssize_t got = ::recv(polls[i].fd, buffer.get(), kReceiveBuffer, MSG_DONTWAIT);
                if (got <= 0)
                    continue;
                dns::parseDnsMessage(buffer.get(), size_t(got), record);
                wxString host;
                bool tls = false;
                if (chooseServer(record, queryName, preferIPv6, sockets[i].interfaceName, host, tls))
                    postServerFound(makeTCPTransport(-1, application, host, record.port, tls), textOf(record.name));
            }
        }
        for (const auto& s : sockets)
            ::close(s.fd);
    }
    // exchange reads and clears the shared flag in one step, so of several searches ending
    // together only one resets the label.
    if (searchingStatusRequested.exchange(false))
        postStringEvent(EVT_SET_TREE_ROOT_LABEL, wxString());
}
