/*
 * Declares a controller that handles message box events without a window and is ready as soon as
 * it is constructed.
 */
#pragma once
#include "core/Controller.h"

class wxThreadEvent;

// The daemon's front end: message boxes become log lines.
class ConsoleController : public Controller {
public:
    ConsoleController(const wxString& logOption, LocalApplication* application, bool adminMode);
    ~ConsoleController() override;

    void start() override {}
    void stop() override;

    void handleDisplaySingleMessageBox(wxThreadEvent& event);
    void handleDisplayCoalescableMessageBox(wxThreadEvent& event);

private:
    // True while the handlers are bound, so that stop unbinds them once.
    bool bound = false;
};
