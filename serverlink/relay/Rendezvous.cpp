/*
 * Finds a UDP path to a peer through a rendezvous service and hands the open socket over.
 * rendezvousThreadRoutine repeats the handshake until it yields a socket, session and own key,
 * then runs three threads on the shared RendezvousContext. The receiver decrypts with the own key
 * and lets rendezvousHandleDatagram queue replies; the sender seals each queued datagram with the
 * key stored beside it; the keepalive thread watches the service. The exchange is complete once
 * answerSent and peerAnswered are both set, which ends all three loops. Only then is the socket
 * passed on; otherwise it is closed.
 */
#include "serverlink/relay/Rendezvous.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <thread>
#include <vector>

namespace {
constexpr int kHalfSecondMs = 500;
constexpr size_t kMaxLocalAddresses = 8;
constexpr size_t kNameSize = 37;

// Copies the value as it lies in memory, without a byte-order change, so a session number read
// with get32 goes back out as the same four bytes.
void put32(RendezvousDatagram& d, size_t at, uint32_t rawValue)
{
    std::memcpy(d.data() + at, &rawValue, 4);
}

uint32_t get32(const RendezvousDatagram& d, size_t at)
{
    uint32_t v;
    std::memcpy(&v, d.data() + at, 4);
    return v;
}

template <size_t N>
void putBytes(RendezvousDatagram& d, size_t at, const std::array<uint8_t, N>& bytes)
{
    std::memcpy(d.data() + at, bytes.data(), N);
}

template <size_t N>
std::array<uint8_t, N> getBytes(const RendezvousDatagram& d, size_t at)
{
    std::array<uint8_t, N> out;
    std::memcpy(out.data(), d.data() + at, N);
    return out;
}

socklen_t addressLength(const sockaddr_storage& a)
{
    return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

bool sendDatagram(int socket, const uint8_t* bytes, const sockaddr_storage& to)
{
    ssize_t n = ::sendto(socket, bytes, kRendezvousDatagramSize, MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&to), addressLength(to));
    return n == static_cast<ssize_t>(kRendezvousDatagramSize);
}

// Waits up to ms in half-second steps, ending early when done() turns true.
template <class Done>
void waitSteps(int ms, Done done)
{
    // done() is asked before each 50 ms sleep, so a stop is noticed after about one sleep at most.
    // A wait of 120 ms takes three sleeps (waited = 0, 50, 100).
    for (int waited = 0; waited < ms && !done(); waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void closeSocket(int& socket)
{
    if (socket >= 0) {
        ::shutdown(socket, SHUT_RDWR);
        ::close(socket);
    }
    // The -1 marks the socket as gone, so a second call does nothing.
    socket = -1;
}

bool bothAnswered(const RendezvousContext& c)
{
    return c.answerSent.load() && c.peerAnswered.load();
}

std::vector<sockaddr_in> localIPv4Addresses()
{
    std::vector<sockaddr_in> out;
    ifaddrs* list = nullptr;
    // An empty list leaves the handshake no address to bind, so it returns false and the caller's
    // retry loop waits.
    if (::getifaddrs(&list) != 0)
        return out;
    for (ifaddrs* a = list; a && out.size() < kMaxLocalAddresses; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
            continue;
        sockaddr_in in;
        std::memcpy(&in, a->ifa_addr, sizeof(in));
        if (in.sin_addr.s_addr == htonl(INADDR_LOOPBACK))
            continue;
        // Port 0 lets bind choose a free port; the handshake reads the chosen one back with
        // getsockname.
        in.sin_port = 0;
        out.push_back(in);
    }
    ::freeifaddrs(list);
    return out;
}

// The key is the one the destination decrypts with. It travels with the entry because the service
// and the peer use different keys, and sealing happens only later, on the sender thread.
void queueDatagram(RendezvousContext& c, const RendezvousDatagram& d, const sockaddr_storage& to, const RelayKey& key)
{
    RendezvousEntry entry;
    entry.datagram = d;
    entry.destination = to;
    entry.key = key;
    c.sendQueue.push(entry);
}

sockaddr_storage candidateAddress(const RendezvousDatagram& d, size_t portAt, size_t addressAt)
{
    sockaddr_storage out {};
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    // Port and address are copied unchanged because sockaddr_in holds both in network byte order,
    // as the datagram does.
    std::memcpy(&in->sin_port, d.data() + portAt, 2);
    std::memcpy(&in->sin_addr, d.data() + addressAt, 4);
    return out;
}

void rememberPeerPath(RendezvousContext& c, const sockaddr_storage& sender)
{
    c.peerAddress = sender;
    socklen_t length = sizeof(c.localAddress);
    // Asks the socket itself which local address and port it is bound to, so the handover can
    // report both ends of the path.
    std::memset(&c.localAddress, 0, sizeof(c.localAddress));
    ::getsockname(c.socket, reinterpret_cast<sockaddr*>(&c.localAddress), &length);
}
}

int64_t rendezvousNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool sameSocketAddress(const sockaddr_storage& a, const sockaddr_storage& b)
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET) {
        auto& x = reinterpret_cast<const sockaddr_in&>(a);
        auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        // Only port and address are compared; flow information and scope do not count.
        return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(in6_addr)) == 0;
    }
    return false;
}

bool RendezvousQueue::push(const RendezvousEntry& entry)
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        // The end marker is let in even at the limit: if it were refused, a sender blocked in pop
        // could stay there and its join would hang.
        if (!entry.end && entries.size() >= kLimit)
            return false;
        entries.push_back(entry);
    }
    // Notifying after the lock is released lets the woken thread take the mutex at once.
    notEmpty.notify_one();
    return true;
}

void RendezvousQueue::pushEnd()
{
    RendezvousEntry end;
    end.end = true;
    push(end);
}

RendezvousEntry RendezvousQueue::pop()
{
    std::unique_lock<std::mutex> guard(mutex);
    // There is no time-out, so setting stopRequested alone does not wake a waiting sender; pushEnd
    // does.
    notEmpty.wait(guard, [this] { return !entries.empty(); });
    RendezvousEntry entry = entries.front();
    entries.pop_front();
    return entry;
}

void RendezvousQueue::clear()
{
    std::lock_guard<std::mutex> guard(mutex);
    // Entries that were never sent still hold keys, so these are overwritten before the memory is
    // released.
    for (auto& entry : entries)
        wipeSecret(entry.key.data(), entry.key.size());
    entries.clear();
}

size_t RendezvousQueue::size()
{
    std::lock_guard<std::mutex> guard(mutex);
    return entries.size();
}

void rendezvousLog(RendezvousContext& context, const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 1023 characters and stays null-terminated.
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (context.callbacks)
        context.callbacks->skyloomRendezvous_logWriter(text);
}

RendezvousDatagram rendezvousConnectRequest(const RendezvousContext& c, const RelayId& peerId, const RelayPin& peerPin)
{
    RendezvousDatagram d {};
    d[0] = kRvConnect;
    put32(d, 1, c.sessionId);
    putBytes(d, 5, peerId);
    putBytes(d, 21, peerPin);
    return d;
}

bool rendezvousHandshake(RendezvousContext& c)
{
    RelayKeyPair keys;
    RelayKeyPair::Step step;
    int rc = c.random ? keys.generate(*c.random, step) : -1;
    if (rc != 0) {
        if (step == RelayKeyPair::Step::LoadGroup)
            rendezvousLog(c, "Error %d loading 22219 group", rc);
        else if (step == RelayKeyPair::Step::Generate)
            rendezvousLog(c, "Error %d generating public key", rc);
        else
            rendezvousLog(c, "Error %d writing public key", rc);
        return false;
    }
    // This first message goes out unsealed because no shared key exists yet; it carries the public
    // key, and its session field stays zero.
    RendezvousDatagram hello {};
    hello[0] = kRvRegister;
    putBytes(hello, 5, keys.publicKey());

    // Each local address gets its own socket, so on a host with several interfaces the service is
    // tried from one after another until a registration succeeds.
    for (const sockaddr_in& local : localIPv4Addresses()) {
        if (c.stopRequested)
            return false;
        int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            continue;
        int one = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        addrinfo hints {};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* services = nullptr;
        if (::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0
            || ::getaddrinfo(c.serviceHost.c_str(), c.servicePort.c_str(), &hints, &services) != 0) {
            ::close(s);
            continue;
        }
        for (addrinfo* a = services; a && !c.stopRequested; a = a->ai_next) {
            sockaddr_storage service {};
            std::memcpy(&service, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof(service)));
            if (!sendDatagram(s, hello.data(), service))
                continue;
            // Limits each of the two waits below to one second. The time-out stays on the socket
            // after success, and the receiver thread relies on it to wake and look at its flags
            // again.
            timeval timeout {1, 0};
            ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
            RendezvousDatagram answer {};
            sockaddr_storage from {};
            socklen_t fromLength = sizeof(from);
            ssize_t n = ::recvfrom(s, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < static_cast<ssize_t>(kRendezvousDatagramSize) || answer[0] != kRvRegisterAnswer)
                continue;
            // From here on the address that really answered counts, not the one looked up; it
            // receives the identify message and is what later datagrams are compared with.
            service = from;
            RelayKey servicePublic = getBytes<32>(answer, 5);
            RelayKey ownKey {};
            if (keys.sharedSecret(servicePublic, ownKey, c.random) != 0)
                continue;
            uint32_t session = get32(answer, 1);
            RendezvousDatagram identify {};
            identify[0] = kRvIdentify;
            put32(identify, 1, session);
            putBytes(identify, 5, c.ownId);
            putBytes(identify, 21, c.ownPin);
            identify[29] = c.sideFlag;
            sockaddr_in bound {};
            // The socket was bound with port 0, so the real port is known only by asking. It goes
            // to the service with the address, in network byte order.
            socklen_t boundLength = sizeof(bound);
            ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &boundLength);
            std::memcpy(identify.data() + 30, &bound.sin_port, 2);
            std::memcpy(identify.data() + 32, &bound.sin_addr, 4);
            RendezvousDatagram sealed {};
            if (!rendezvousEncrypt(ownKey, c.iv, identify.data(), sealed.data()) || !sendDatagram(s, sealed.data(), service))
                continue;
            fromLength = sizeof(from);
            n = ::recvfrom(s, sealed.data(), sealed.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            RendezvousDatagram plain {};
            // Decrypting with a wrong key gives noise rather than an error, so the type byte is
            // checked as well as the size and sender.
            if (n < static_cast<ssize_t>(kRendezvousDatagramSize) || !sameSocketAddress(from, service)
                || !rendezvousDecrypt(ownKey, c.iv, sealed.data(), plain.data()) || plain[0] != kRvIdentifyAnswer)
                continue;
            uint8_t status = plain[9];
            if (status == 0) {
                if (c.callbacks)
                    c.callbacks->skyloomRendezvous_onRegistered(c, c.registrationValue, 0);
                break;  // refused here: the next local address
            }
            // The context is written only after the whole exchange succeeded, so a failed try
            // leaves no half-set session. The open socket now belongs to the context, which is why
            // this path returns without closing it.
            c.registrationValue = getBytes<4>(plain, 5);
            c.ownKey = ownKey;
            c.socket = s;
            c.serviceAddress = service;
            c.sessionId = session;
            wipeSecret(ownKey.data(), ownKey.size());
            ::freeaddrinfo(services);
            if (c.callbacks)
                c.callbacks->skyloomRendezvous_onRegistered(c, c.registrationValue, status);
            return true;
        }
        ::freeaddrinfo(services);
        ::close(s);
    }
    return false;
}

void rendezvousHandleDatagram(RendezvousContext& c, const RendezvousDatagram& d, const sockaddr_storage& sender)
{
    const uint8_t type = d[0];
    const bool fromService = sameSocketAddress(sender, c.serviceAddress);
    // Datagrams carry no authentication: the service's kinds count only from the service,
    // punches only with the relay id this attempt asked for, and the final only from the
    // address a punch came from. (Each side numbers its punches with its own session, so
    // the session field cannot be checked.)
    switch (type) {
    case kRvCandidates: {
        if (!fromService)
            return;
        // The datagram holds the key for sealing punches at 5 to 36, then two candidates of port
        // and address, at 37 and 39 and at 43 and 45. The same punch is queued for both, since
        // either may be the one that gets through.
        RelayKey punchKey = getBytes<32>(d, 5);
        RendezvousDatagram punch {};
        punch[0] = kRvPunch;
        put32(punch, 1, c.sessionId);
        putBytes(punch, 5, c.ownId);
        putBytes(punch, 21, c.ownKey);
        std::string role = c.callbacks ? c.callbacks->skyloomRendezvous_role() : std::string("client");
        // The name field takes bytes 53 to 89. Copying at most 36 characters leaves its last byte
        // zero, so the name stays terminated.
        std::memcpy(punch.data() + 53, role.data(), std::min(role.size(), kNameSize - 1));
        queueDatagram(c, punch, candidateAddress(d, 43, 45), punchKey);
        queueDatagram(c, punch, candidateAddress(d, 37, 39), punchKey);
        wipeSecret(punchKey.data(), punchKey.size());
        break;
    }
    case kRvPunch: {
        // Only the first matching punch fixes the peer's path and key; later ones, such as the
        // copy sent to the other candidate address, are ignored.
        if (getBytes<16>(d, 5) != c.requestedPeerId || c.punchHandled)
            return;
        rememberPeerPath(c, sender);
        c.peerId = getBytes<16>(d, 5);
        c.peerKey = getBytes<32>(d, 21);
        std::memcpy(c.peerName.data(), d.data() + 53, kNameSize);
        c.punchHandled = true;
        RendezvousDatagram answer {};
        answer[0] = kRvPunchAnswer;
        put32(answer, 1, c.sessionId);
        putBytes(answer, 5, c.ownId);
        // The peer's name is sent back to it at 21 to 57, and the own key follows at 58 to 89,
        // filling the 90 bytes exactly.
        std::memcpy(answer.data() + 21, c.peerName.data(), kNameSize);
        putBytes(answer, 58, c.ownKey);
        queueDatagram(c, answer, c.peerAddress, c.peerKey);
        break;
    }
    case kRvPunchAnswer: {
        if (getBytes<16>(d, 5) != c.requestedPeerId)
            return;
        // After a punch the peer's address is known and must match. Before one there is nothing to
        // compare, so the relay id alone decides.
        if (c.punchHandled && !sameSocketAddress(sender, c.peerAddress))
            return;
        // A repeated answer (the peer answering our punch to its second candidate address)
        // must not turn round who opens the channel once that was decided.
        if (c.peerAnswered.exchange(true))
            return;
        if (c.answerSent) {
            // Both sides have answered a punch, so message order cannot settle who waits; sideFlag
            // does, 0 giving 1 and other values giving 0. The end marker then wakes a sender
            // blocked in pop.
            c.waitForPeer = c.sideFlag == 0 ? 1 : 0;
            c.sendQueue.pushEnd();
            break;
        }
        // No answer has gone out from here yet, so this one supplies the peer's path, name and key
        // in place of a punch.
        rememberPeerPath(c, sender);
        c.peerId = getBytes<16>(d, 5);
        std::memcpy(c.peerName.data(), d.data() + 21, kNameSize);
        c.peerKey = getBytes<32>(d, 58);
        c.punchHandled = true;
        c.waitForPeer = 0;
        RendezvousDatagram final {};
        final[0] = kRvFinal;
        put32(final, 1, c.sessionId);
        // Once this is sent, the sender sets answerSent and this side is complete. The peer takes
        // waitForPeer = 1 on receiving it, the opposite of the 0 set here.
        queueDatagram(c, final, c.peerAddress, c.peerKey);
        break;
    }
    case kRvKeepAliveAnswer:
        if (fromService)
            c.lastHeardMs = rendezvousNowMs();
        break;
    case kRvFinal:
        if (!c.punchHandled || !sameSocketAddress(sender, c.peerAddress))
            return;
        // Set before answerSent is read, while the sender sets answerSent before it reads
        // peerAnswered. Whichever comes second sees both, so the sender either ends by itself or
        // is woken by the marker.
        c.peerAnswered = true;
        c.waitForPeer = 1;
        if (c.answerSent)
            c.sendQueue.pushEnd();
        break;
    case kRvWrongPin:
        // This only reports the refusal; the attempt goes on until it is stopped or lost.
        if (fromService && c.callbacks)
            c.callbacks->skyloomRendezvous_wrongPin(getBytes<16>(d, 5), getBytes<4>(d, 21));
        break;
    default:
        break;
    }
}

void rendezvousSenderThreadRoutine(RendezvousContext& c)
{
    while (!c.stopRequested && !bothAnswered(c)) {
        RendezvousEntry entry = c.sendQueue.pop();
        if (entry.end)
            break;
        RendezvousDatagram sealed {};
        bool sent = rendezvousEncrypt(entry.key, c.iv, entry.datagram.data(), sealed.data())
            && sendDatagram(c.socket, sealed.data(), entry.destination);
        // The key is needed for this one sealing only, so the copy is wiped whether or not the
        // send worked.
        wipeSecret(entry.key.data(), entry.key.size());
        if (!sent)
            c.lost = true;
        else if (entry.datagram[0] == kRvPunchAnswer || entry.datagram[0] == kRvFinal)
            c.answerSent = true;
    }
}

void rendezvousReceiverThreadRoutine(RendezvousContext& c)
{
    while (!c.stopRequested && !c.lost && !bothAnswered(c)) {
        RendezvousDatagram sealed {};
        sockaddr_storage from {};
        socklen_t fromLength = sizeof(from);
        ssize_t n = ::recvfrom(c.socket, sealed.data(), sealed.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            // A time-out or an interrupted call just returns to the loop condition, so a stop is
            // seen within about a second; other errors end the attempt.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                c.lost = true;
            continue;
        }
        // Shorter datagrams are dropped. A longer one is cut to 90 bytes by the buffer and goes on
        // as if it had that size.
        if (n < static_cast<ssize_t>(kRendezvousDatagramSize))
            continue;
        RendezvousDatagram plain {};
        if (rendezvousDecrypt(c.ownKey, c.iv, sealed.data(), plain.data()))
            rendezvousHandleDatagram(c, plain, from);
    }
}

void rendezvousKeepaliveThreadRoutine(RendezvousContext& c)
{
    auto finished = [&c] { return c.stopRequested.load() || bothAnswered(c); };
    while (!finished()) {
        waitSteps(c.keepAliveInterval * 1000, finished);
        if (finished())
            break;
        RendezvousDatagram keepAlive {};
        keepAlive[0] = kRvKeepAlive;
        put32(keepAlive, 1, c.sessionId);
        queueDatagram(c, keepAlive, c.serviceAddress, c.ownKey);
        // The limit is one and a half intervals in milliseconds. With an interval of 20 s that is
        // 30000: the first check, at 20 s, passes without an answer, but the one at 40 s sets
        // lost. One answer per interval keeps the attempt alive.
        if (rendezvousNowMs() - c.lastHeardMs.load() >= c.keepAliveInterval * 1500) {
            c.lost = true;
            break;
        }
    }
}

void rendezvousThreadRoutine(RendezvousContext& c)
{
    // A negative socket means no handshake has succeeded; the check after the loop depends on it.
    c.socket = -1;
    while (!c.stopRequested) {
        if (rendezvousHandshake(c))
            break;
        // Waits 20 * 500 = 10000 ms between attempts, less when a stop is requested.
        waitSteps(20 * kHalfSecondMs, [&c] { return c.stopRequested.load() || c.lost.load(); });
    }
    // Stopped before any registration: nothing is open, and neither the connect nor the stop
    // callback runs.
    if (c.socket < 0)
        return;

    // The flags are cleared before the threads start, since their loops test them at once.
    // lastHeardMs starts at the present, so the first keepalive check measures from here.
    c.lost = false;
    c.answerSent = false;
    c.peerAnswered = false;
    c.punchHandled = false;
    c.waitForPeer = 0;
    c.peerKey.fill(0);
    c.lastHeardMs = rendezvousNowMs();
    // Runs before the sender exists, so whatever is queued during this call waits its turn and
    // goes out first.
    if (c.callbacks)
        c.callbacks->skyloomRendezvous_connect(c);

    std::thread sender([&c] { rendezvousSenderThreadRoutine(c); });
    std::thread receiver([&c] { rendezvousReceiverThreadRoutine(c); });
    std::thread keepAlive([&c] { rendezvousKeepaliveThreadRoutine(c); });
    receiver.join();
    keepAlive.join();
    // The receiver and keepalive threads both add to the queue, so they are joined first and the
    // marker comes after their last entry. Without it the sender could wait in pop and never be
    // joined.
    c.sendQueue.pushEnd();
    sender.join();
    c.sendQueue.clear();

    if (bothAnswered(c)) {
        // The name comes from the peer and may fill all 37 bytes without a zero, so its length is
        // bounded by the array.
        std::string name(reinterpret_cast<const char*>(c.peerName.data()),
                         strnlen(reinterpret_cast<const char*>(c.peerName.data()), c.peerName.size()));
        // Ownership leaves the context before the callback runs: from here the callback's receiver
        // holds the socket, or it is closed when there are no callbacks.
        int handed = c.socket;
        c.socket = -1;
        // The handshake's receive time-out stays on the socket; the transport makes it
        // non-blocking anyway.
        if (c.callbacks)
            c.callbacks->skyloomRendezvous_connectionAvailable(handed, c.peerAddress, c.localAddress, c.peerId, name,
                                                               c.ownKey, c.peerKey, c.waitForPeer.load());
        else
            closeSocket(handed);
    } else {
        closeSocket(c.socket);
    }
    c.socket = -1;
    c.answerSent = false;
    c.peerAnswered = false;
    c.punchHandled = false;
    c.lost = false;
    // The keys are wiped only now because the handover callback above still needs them.
    wipeSecret(c.ownKey.data(), c.ownKey.size());
    wipeSecret(c.peerKey.data(), c.peerKey.size());
    if (c.callbacks)
        c.callbacks->skyloomRendezvous_stop(c);
}
