#pragma once
// Servers known by relay address ("<Base58 id>-<Base58 pin>" in "/Settings/ManualHubs")
// are met through the relay rendezvous service: every 9 s each listed relay address whose
// server is not connected gets one attempt of at most 7 s; a punched path becomes a
// SkyloomTransport handed to the connection manager. The service also keeps this client's
// own relay id and pin in the configuration.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "serverlink/LookupService.h"
#include "serverlink/relay/Rendezvous.h"

class SkyloomLookupService : public LookupService, private RendezvousCallbacks {
public:
    // isConnected: true when a connection already serves that relay id.
    SkyloomLookupService(Application* application, std::function<bool(const RelayId&)> isConnected);
    ~SkyloomLookupService() override;

    void unbind() override;
    void start() override;
    void stop() override;
    void refresh() override {}

    void loadSkyloomId();
    // 16 bytes from the kernel's random UUID; false (buffer unchanged) when unreadable.
    static bool getUUID(uint8_t* out, const char* path = "/proc/sys/kernel/random/uuid");

    void handleAddSkyloomAddress(wxThreadEvent& event);
    void handleRemoveSkyloomAddress(wxThreadEvent& event);
    void handleRendezvousConnectionAvailable(wxThreadEvent& event);

    const RelayId& getOwnId() const { return ownId; }
    const RelayPin& getOwnPin() const { return ownPin; }
    size_t runningSessions();

private:
    struct Session {
        RelayId peerId {};
        RelayPin peerPin {};
        RendezvousContext context;
        std::atomic<bool> sessionFinished {false};
        std::atomic<bool> done {false};
        std::thread thread;
    };

    void refreshThreadRoutine();
    void rendezvousSessionThreadRoutine(Session& session);
    void startSession(const RelayId& id, const RelayPin& pin);
    void reapSessions(bool all);
    bool waitStop(int ms);  // true when a stop was requested

    // Callbacks of an attempt.
    void skyloomRendezvous_wrongPin(const RelayId& id, const RelayPin& pin) override;
    void skyloomRendezvous_logWriter(const std::string& text) override;
    void skyloomRendezvous_connect(RendezvousContext& context) override;
    void skyloomRendezvous_stop(RendezvousContext& context) override;
    void skyloomRendezvous_connectionAvailable(int socket, const sockaddr_storage& peerAddress,
                                               const sockaddr_storage& localAddress, const RelayId& peerId,
                                               const std::string& name, const RelayKey& ownKey, const RelayKey& peerKey,
                                               uint8_t waitForPeer) override;
    std::string skyloomRendezvous_role() override { return "client"; }
    void skyloomRendezvous_onRegistered(RendezvousContext&, const std::array<uint8_t, 4>&, uint8_t) override {}

    std::function<bool(const RelayId&)> isConnected;
    SharedRandom random;
    RelayId ownId {};
    RelayPin ownPin {};
    wxString rendezvousHost;
    wxString rendezvousPort;
    RendezvousIv iv {};

    std::thread refreshThread;
    std::mutex stopLock;
    std::condition_variable stopWake;
    bool refreshStop = false;  // stopLock

    std::mutex sessionsLock;
    std::list<std::unique_ptr<Session>> sessions;
    bool bound = false;
};
