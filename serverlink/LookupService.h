#pragma once
// A way of finding servers. Each service wraps what it finds in a transport and hands it
// to the connection manager in EVT_SERVER_FOUND; the manager decides whether a connection
// is made. Services are started, stopped and refreshed by name through
// EVT_LOOKUP_STATE_CONTROL, so nobody calls them directly.

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <wx/event.h>
#include <wx/string.h>

class Application;
class Transport;

class LookupService : public wxEvtHandler {
public:
    LookupService(Application* application, const wxString& name, const wxString& description);
    ~LookupService() override;

    // Main thread, before the owner destroys the service: unbinds every handler.
    virtual void unbind();
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void refresh() = 0;

    const wxString& getName() const { return name; }
    const wxString& getDescription() const { return description; }

    void handleLookupStateControl(wxThreadEvent& event);

protected:
    // Any thread: hands a found server to the manager; the service keeps nothing of it.
    void postServerFound(std::shared_ptr<Transport> transport, const wxString& foundName);

    wxString name;
    Application* application;
    wxString description;
    // For services with a worker thread: start/stop/refresh under mutex.
    uint32_t stopped = 1;
    std::mutex mutex;
    std::thread worker;
    std::atomic<bool> stopRequested {false};

private:
    bool controlBound = false;
};
