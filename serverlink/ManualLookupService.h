#pragma once
// Connects to the servers of "/Settings/ManualHubs" (entries "host:port", an IPv6 host
// without brackets, the last ":" before the port) one second after start-up and on every
// refresh, and keeps the list up to date when servers are added or removed by hand.
// Relay addresses in the same list belong to the relay lookup.

#include <condition_variable>
#include <mutex>
#include <thread>

#include "serverlink/LookupService.h"

class ManualLookupService : public LookupService {
public:
    explicit ManualLookupService(Application* application);
    ~ManualLookupService() override;

    // Also ends the wait for the first offer (joined: nothing is posted after it).
    void unbind() override;
    void start() override { connectManualServers(); }
    void stop() override {}
    void refresh() override { connectManualServers(); }

    void connectManualServers();
    void handleRefresh(wxThreadEvent& event);
    void handleAddManualServer(wxThreadEvent& event);
    void handleRemoveManualServer(wxThreadEvent& event);

    // Splits one list entry; false for entries without a ":" or a complete decimal port.
    static bool parseEntry(const wxString& entry, wxString& host, int& port);

private:
    void connectEntry(const wxString& entry, const wxString& host, int port);
    void firstOfferThreadRoutine();
    void endFirstOffer();
    bool bound = false;

    // The wait for the first offer: a thread of its own, ended early by unbind.
    std::mutex firstOfferMutex;
    std::condition_variable firstOfferWake;
    bool firstOfferCancelled = false;
    std::thread firstOfferThread;
};
