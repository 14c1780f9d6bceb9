#pragma once
#include <atomic>
#include <thread>

#include <wx/event.h>
#include <wx/string.h>

class LocalApplication;

// The front end of the running client. Owns the kernel device monitor thread for its
// whole life: started by the constructor, stopped and joined by the destructor.
class Controller : public wxEvtHandler {
public:
    Controller(const wxString& logOption, LocalApplication* application, bool adminMode);
    ~Controller() override;

    virtual void start() = 0;
    virtual void stop() = 0;

protected:
    wxString logOption;
    LocalApplication* application;
    bool adminMode;

private:
    std::atomic<bool> monitorStop{false};
    int monitorWake = -1;  // eventfd: wakes the monitor at once on stop
    std::thread monitorThread;
};
