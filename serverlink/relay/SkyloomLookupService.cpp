/*
 * Keeps trying to reach every configured relay peer that is not connected yet. A refresh thread
 * re-reads the address list on each pass and starts one session per peer; a session runs the
 * rendezvous protocol on a second thread and ends it after a time limit. The protocol reports back
 * through the skyloomRendezvous_ callbacks, and results that change the list or create a transport
 * travel as events to handlers bound on wxTheApp. stopLock guards the stop flag shared by all
 * waits, sessionsLock the session list. Threads must be joined before the object goes, because
 * sessions use its generator and callbacks.
 */
#include "serverlink/relay/SkyloomLookupService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <wx/app.h>
#include <wx/log.h>
#include <wx/tokenzr.h>

#include "core/Application.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "core/RequestPayloads.h"
#include "core/Utilities.h"
#include "serverlink/relay/SkyloomTransport.h"

namespace {
const char kListKey[] = "/Settings/ManualHubs";
const char kIdKey[] = "/Transport/SkyloomId";
const char kPinKey[] = "/Transport/SkyloomPin";
const char kDefaultHost[] = "skyloom.quorvex.net";
constexpr int kHalfSecondMs = 500;
constexpr int kAttemptSteps = 14;   // 7 s
// Longer than the 7 s an attempt may take, so an attempt has normally ended before the next pass
// looks at the same peer again.
constexpr int kPassWaitMs = 9000;

wxArrayString splitList(const wxString& list)
{
    // Empty tokens are kept: "a,,b" gives "a", "" and "b", so callers have to cope with empty
    // entries.
    return wxStringTokenize(list, ",", wxTOKEN_RET_EMPTY_ALL);
}

// Returns an empty string on failure. The buffer is ample: 16 bytes need at most 22 Base58
// characters, 4 bytes at most 6.
template <size_t N>
wxString toBase58(const std::array<uint8_t, N>& bytes)
{
    char text[64] = "";
    if (!base58Encode(bytes.data(), bytes.size(), text, sizeof(text)))
        return wxString();
    return wxString::FromUTF8(text);
}

// Decodes Base58 text into exactly N bytes (right-aligned).
template <size_t N>
bool fromBase58(const wxString& text, std::array<uint8_t, N>& out)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    // Decoding goes into a local array so that out keeps its old value when the text is rejected.
    std::array<uint8_t, N> bytes {};
    size_t size = N;
    if (text.empty() || !base58Decode(bytes.data(), &size, utf8.data(), utf8.length()))
        return false;
    out = bytes;
    return true;
}

// The limit counts UTF-8 bytes, not characters, to match the byte limits of the context's host and
// port fields.
std::string limited(const wxString& text, size_t bytes)
{
    std::string s(text.utf8_str().data());
    if (s.size() > bytes)
        s.resize(bytes);
    return s;
}
}

// The order matters: the generator is seeded before loadSkyloomId, which may draw a new pin from
// it, and the refresh thread starts last because it reads the settings, iv and identity filled in
// above.
SkyloomLookupService::SkyloomLookupService(Application* app, std::function<bool(const RelayId&)> connected)
    : LookupService(app, "Skyloom Lookup", "Connect to servers through the relay service"),
      isConnected(std::move(connected))
{
    rendezvousHost = application->configReadString("/Transport/SkyloomHostname", kDefaultHost);
    rendezvousPort = application->configReadString("/Transport/SkyloomPort", "443");
    const wxString ivText = application->configReadString("/Transport/SkyloomIV", kDefaultRendezvousIv);
    const wxScopedCharBuffer ivBytes = ivText.utf8_str();
    iv = rendezvousIvFromText(ivBytes.data(), ivBytes.length());
    wxTheApp->Bind(wxEVT_THREAD, &SkyloomLookupService::handleAddSkyloomAddress, this, EVT_ADD_MANUAL_SERVER_TEXT);
    wxTheApp->Bind(wxEVT_THREAD, &SkyloomLookupService::handleRemoveSkyloomAddress, this, EVT_REMOVE_MANUAL_SERVER_TEXT);
    wxTheApp->Bind(wxEVT_THREAD, &SkyloomLookupService::handleRendezvousConnectionAvailable, this,
                   EVT_SKYLOOM_RENDEZVOUS_CONNECTION_AVAILABLE);
    bound = true;
    int rc = random.seed();
    if (rc != 0)
        skyloomRendezvous_logWriter(wxString::Format("Error %d initializing entropy", rc).ToStdString());
    loadSkyloomId();
    refreshThread = std::thread([this] { refreshThreadRoutine(); });
}

SkyloomLookupService::~SkyloomLookupService()
{
    SkyloomLookupService::unbind();
}

// Can be called more than once, and the destructor calls it again: stop() finds nothing left to
// join, and bound keeps the handlers from being unbound twice. Threads are stopped first, even
// when wxTheApp is already gone.
void SkyloomLookupService::unbind()
{
    stop();
    LookupService::unbind();
    if (!bound || !wxTheApp)
        return;
    wxTheApp->Unbind(wxEVT_THREAD, &SkyloomLookupService::handleAddSkyloomAddress, this, EVT_ADD_MANUAL_SERVER_TEXT);
    wxTheApp->Unbind(wxEVT_THREAD, &SkyloomLookupService::handleRemoveSkyloomAddress, this, EVT_REMOVE_MANUAL_SERVER_TEXT);
    wxTheApp->Unbind(wxEVT_THREAD, &SkyloomLookupService::handleRendezvousConnectionAvailable, this,
                     EVT_SKYLOOM_RENDEZVOUS_CONNECTION_AVAILABLE);
    bound = false;
}

// Does nothing while the refresh thread exists. The constructor already starts one, so this takes
// effect after a stop().
void SkyloomLookupService::start()
{
    if (refreshThread.joinable())
        return;
    loadSkyloomId();
    {
        // Must be cleared before the thread starts, or its first waitStop would return true and
        // end it at once.
        std::lock_guard<std::mutex> guard(stopLock);
        refreshStop = false;
    }
    refreshThread = std::thread([this] { refreshThreadRoutine(); });
}

void SkyloomLookupService::stop()
{
    {
        // Set under the lock so that a waiter cannot test the flag, miss the notification and then
        // sleep its full time.
        std::lock_guard<std::mutex> guard(stopLock);
        refreshStop = true;
    }
    stopWake.notify_all();
    // Joined before the sessions are reaped: once this thread is gone, nothing can add a session
    // behind reapSessions.
    if (refreshThread.joinable())
        refreshThread.join();
    // Attempts use this service's generator and callbacks: none may outlive it. Each sees
    // the stop within half a second and its protocol within about a second more.
    reapSessions(true);
}

// Returns true as soon as a stop is requested, also when that happened before the call, and false
// once ms have passed. The refresh thread and all session threads wait here, hence notify_all in
// stop().
bool SkyloomLookupService::waitStop(int ms)
{
    std::unique_lock<std::mutex> guard(stopLock);
    return stopWake.wait_for(guard, std::chrono::milliseconds(ms), [this] { return refreshStop; });
}

// Reads a 36-character textual UUID from path and packs it into 16 bytes. On failure out is left
// untouched.
bool SkyloomLookupService::getUUID(uint8_t* out, const char* path)
{
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        wxLogMessage("Error opening uuid generator");
        return false;
    }
    char text[37] = "";
    ssize_t n = ::read(fd, text, 36);
    ::close(fd);
    if (n != 36) {
        wxLogMessage("Error obtaining generated uuid");
        return false;
    }
    uint8_t bytes[16];
    size_t count = 0;
    // Takes two hex digits per byte: the inner ++i and the loop's own step together move past a
    // pair, while a hyphen moves on by one. "3f-a0" gives 0x3f, then 0xa0.
    for (size_t i = 0; i + 1 < 36 && count < 16; ++i) {
        if (text[i] == '-')
            continue;
        char pair[3] = {text[i], text[i + 1], 0};
        char* end = nullptr;
        long value = std::strtol(pair, &end, 16);
        // strtol stops at the first character that is not hex, so "4g" leaves end at pair + 1 and
        // the text is rejected.
        if (end != pair + 2)
            return false;
        bytes[count++] = static_cast<uint8_t>(value);
        ++i;
    }
    if (count != 16)
        return false;
    std::memcpy(out, bytes, 16);
    return true;
}

// Loads this client's id and pin from the configuration. A value that is missing or cannot be
// decoded is generated and written back, so later runs present the same identity.
void SkyloomLookupService::loadSkyloomId()
{
    const wxString idText = application->configReadString(kIdKey, "");
    bool haveId = !idText.empty() && fromBase58(idText, ownId);
    if (!idText.empty() && !haveId)
        wxLogError("Cannot decode your skyloomId, regenerating...");
    if (!haveId) {
        RelayId fresh {};
        getUUID(fresh.data());
        ownId = fresh;
        application->configWriteString(kIdKey, toBase58(ownId));
    }
    const wxString pinText = application->configReadString(kPinKey, "");
    bool havePin = !pinText.empty() && fromBase58(pinText, ownPin);
    if (!pinText.empty() && !havePin)
        wxLogError("Cannot decode your skyloomPin, regenerating...");
    if (!havePin) {
        RelayPin fresh {};
        // Draws again until at least one byte is nonzero.
        do {
            if (random.fill(fresh.data(), fresh.size()) != 0)
                for (auto& b : fresh)
                    b = static_cast<uint8_t>(std::rand());
        } while (fresh == RelayPin {});
        ownPin = fresh;
        application->configWriteString(kPinKey, toBase58(ownPin));
    }
}

// Also counts sessions that are done but not yet reaped.
size_t SkyloomLookupService::runningSessions()
{
    std::lock_guard<std::mutex> guard(sessionsLock);
    return sessions.size();
}

// Moves sessions out of the list under the lock but joins them after releasing it. A session's
// protocol may call skyloomRendezvous_stop, which takes sessionsLock, so joining with the lock
// held could deadlock.
void SkyloomLookupService::reapSessions(bool all)
{
    std::list<std::unique_ptr<Session>> finished;
    {
        std::lock_guard<std::mutex> guard(sessionsLock);
        for (auto it = sessions.begin(); it != sessions.end();) {
            if (all || (*it)->done) {
                finished.push_back(std::move(*it));
                it = sessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& session : finished)
        if (session->thread.joinable())
            session->thread.join();
}

// Fills the context completely before the thread starts, as the protocol reads it without a lock.
void SkyloomLookupService::startSession(const RelayId& id, const RelayPin& pin)
{
    auto session = std::make_unique<Session>();
    session->peerId = id;
    session->peerPin = pin;
    RendezvousContext& c = session->context;
    c.callbacks = this;
    c.random = &random;
    c.iv = iv;
    c.ownId = ownId;
    c.ownPin = ownPin;
    c.serviceHost = limited(rendezvousHost, 254);
    c.servicePort = limited(rendezvousPort, 8);
    c.requestedPeerId = id;
    c.requestedPeerPin = pin;
    // The thread keeps this plain pointer. Moving the unique_ptr into the list, or out of it in
    // reapSessions, does not move the Session itself.
    Session* raw = session.get();
    // Held from the duplicate check to the insertion, so a stop callback from the new thread waits
    // until its session is in the list.
    std::lock_guard<std::mutex> guard(sessionsLock);
    // A finished session of the same peer does not block a new attempt, even if it has not been
    // reaped yet.
    for (auto& running : sessions)
        if (running->peerId == id && !running->done)
            return;  // still trying this server
    session->thread = std::thread([this, raw] { rendezvousSessionThreadRoutine(*raw); });
    sessions.push_back(std::move(session));
}

void SkyloomLookupService::refreshThreadRoutine()
{
    if (waitStop(1000))
        return;
    while (true) {
        reapSessions(false);
        for (const wxString& entry : splitList(application->configReadString(kListKey, ""))) {
            if (!isSkyloomAddress(entry))
                continue;
            // Addresses have the form id-pin. Base58 has no hyphen, so the first one is the
            // separator.
            const wxString idText = entry.BeforeFirst('-');
            const wxString pinText = entry.AfterFirst('-');
            RelayId id {};
            if (!fromBase58(idText, id)) {
                wxLogMessage("Skyloom failed to decode '%s'", idText);
                continue;
            }
            // Asked again on every pass, so a peer that has lost its connection is tried again
            // without further action.
            if (isConnected && isConnected(id))
                continue;
            RelayPin pin {};
            if (!fromBase58(pinText, pin)) {
                wxLogMessage("Skyloom failed to decode '%s'", pinText);
                continue;
            }
            startSession(id, pin);
        }
        if (waitStop(kPassWaitMs))
            return;
    }
}

// Supervises one attempt: waits up to 14 steps of 500 ms for sessionFinished, leaves early on a
// service stop, then shuts the protocol down and joins it.
void SkyloomLookupService::rendezvousSessionThreadRoutine(Session& session)
{
    RendezvousContext& c = session.context;
    std::thread protocol([&c] { rendezvousThreadRoutine(c); });
    for (int step = 0; step < kAttemptSteps && !session.sessionFinished; ++step)
        if (waitStop(kHalfSecondMs))
            break;
    if (!session.sessionFinished) {
        c.stopRequested = true;
        // stopRequested alone would not wake a sender blocked in pop() on an empty queue; the end
        // entry does.
        c.sendQueue.pushEnd();
    }
    protocol.join();
    c.sendQueue.clear();
    // Set last, after the join: from here on startSession may begin a new attempt for this peer,
    // so two protocols for one peer never overlap.
    session.done = true;
}

void SkyloomLookupService::skyloomRendezvous_wrongPin(const RelayId& id, const RelayPin& pin)
{
    const wxString idText = toBase58(id);
    if (idText.empty()) {
        wxLogMessage("Cannot encode peerSkyloomId on wrongPin!");
        return;
    }
    const wxString pinText = toBase58(pin);
    if (pinText.empty()) {
        wxLogMessage("Cannot encode peerSkyloomPin on wrongPin!");
        return;
    }
    // Rebuilds the text form used in the list, because the remove handler compares whole strings.
    const wxString address = wxString::Format("%s-%s", idText, pinText);
    wxLogMessage("%s is no longer a valid Skyloom address, removing...", address);
    postEvent(EVT_REMOVE_MANUAL_SERVER_TEXT, StringPayload(address));
}

void SkyloomLookupService::skyloomRendezvous_logWriter(const std::string& text)
{
    wxLogMessage("%s", wxString::FromUTF8(text.c_str()));
}

// Queues the request for the peer, addressed to the service. push() drops it if the queue is
// already full.
void SkyloomLookupService::skyloomRendezvous_connect(RendezvousContext& c)
{
    RendezvousEntry entry;
    entry.datagram = rendezvousConnectRequest(c, c.requestedPeerId, c.requestedPeerPin);
    entry.destination = c.serviceAddress;
    entry.key = c.ownKey;
    c.sendQueue.push(entry);
}

// Finds the session by the address of its context, the only handle the protocol has. If
// reapSessions has already taken the session out, no entry matches, but the context is still told
// to stop.
void SkyloomLookupService::skyloomRendezvous_stop(RendezvousContext& c)
{
    std::lock_guard<std::mutex> guard(sessionsLock);
    for (auto& session : sessions)
        if (&session->context == &c)
            session->sessionFinished = true;
    c.stopRequested = true;
    c.sendQueue.pushEnd();
}

void SkyloomLookupService::skyloomRendezvous_connectionAvailable(int socket, const sockaddr_storage& peerAddress,
                                                                 const sockaddr_storage& localAddress,
                                                                 const RelayId& peerId, const std::string& name,
                                                                 const RelayKey& ownKey, const RelayKey& peerKey,
                                                                 uint8_t waitForPeer)
{
    SkyloomRendezvousConnectionAvailablePayload payload;
    // Ownership of the descriptor passes into the payload here, and the event handler takes it out
    // with release().
    payload.socket = SharedFd(socket);
    std::memcpy(payload.peerAddress.data(), &peerAddress, payload.peerAddress.size());
    std::memcpy(payload.localAddress.data(), &localAddress, payload.localAddress.size());
    payload.peerId = peerId;
    payload.ownKey = ownKey;
    payload.peerKey = peerKey;
    payload.name = wxString::FromUTF8(name.c_str());
    payload.waitForPeer = waitForPeer;
    postEvent(EVT_SKYLOOM_RENDEZVOUS_CONNECTION_AVAILABLE, payload);
}

// Appends the address unless the same text is listed already. An empty list gets no leading comma:
// "A" first, then "A,B". The refresh thread picks the entry up on its next pass.
void SkyloomLookupService::handleAddSkyloomAddress(wxThreadEvent& event)
{
    event.Skip();
    auto text = payloadOf<StringPayload>(event);
    if (!text)
        return;
    wxString list = application->configReadString(kListKey, "");
    for (const wxString& existing : splitList(list))
        if (existing == text->string)
            return;
    list += list.empty() ? text->string : "," + text->string;
    application->configWriteString(kListKey, list);
}

// Removes every copy of the address and, when it rewrites the list, the empty entries too:
// removing "A" from "A,,B,A" leaves "B". Without a match the configuration is not written.
void SkyloomLookupService::handleRemoveSkyloomAddress(wxThreadEvent& event)
{
    event.Skip();
    auto text = payloadOf<StringPayload>(event);
    if (!text)
        return;
    wxArrayString kept;
    bool removed = false;
    for (const wxString& existing : splitList(application->configReadString(kListKey, ""))) {
        if (existing == text->string)
            removed = true;
        else if (!existing.empty())
            kept.push_back(existing);
    }
    // The '\0' turns off wxJoin's escaping, which splitList would not undo.
    if (removed)
        application->configWriteString(kListKey, wxJoin(kept, ',', '\0'));
}

void SkyloomLookupService::handleRendezvousConnectionAvailable(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<SkyloomRendezvousConnectionAvailablePayload>(event);
    if (!p)
        return;
    SkyloomRelayData relay;
    std::memcpy(&relay.peerAddress, p->peerAddress.data(), sizeof(relay.peerAddress));
    std::memcpy(&relay.localAddress, p->localAddress.data(), sizeof(relay.localAddress));
    relay.peerId = p->peerId;
    relay.waitForPeer = p->waitForPeer != 0;
    // Takes the descriptor out of the payload, so that one handler at most builds a transport on
    // it.
    relay.socket = p->socket.release();
    if (relay.socket < 0)
        return;  // taken already
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    ::getnameinfo(reinterpret_cast<const sockaddr*>(&relay.peerAddress),
                  relay.peerAddress.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in), host,
                  sizeof(host), service, sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV);
    // A configured CA file is what switches the transport to secure mode.
    const bool secure = !application->configReadString("/General/SSLCAFile", "").empty();
    auto transport = std::make_shared<SkyloomTransport>(application, wxString::FromUTF8(host), std::atoi(service),
                                                        secure,
                                                        application->configReadLong("/Transport/CompressionLimit", 384),
                                                        relay);
    postServerFound(transport, p->name);
}
