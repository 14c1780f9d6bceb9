#pragma once
#include "core/Controller.h"

class wxFrame;
class wxThreadEvent;
class wxCommandEvent;
class LocalApplication;

// The desktop front end: the main window and the message boxes.
class GUIController : public Controller {
public:
    GUIController(const wxString& logOption, LocalApplication* application, bool adminMode);
    ~GUIController() override;

    void start() override;
    void stop() override;

    void handleDisplaySingleMessageBox(wxThreadEvent& event);
    void handleDisplayCoalescableMessageBox(wxThreadEvent& event);
    void handleShowMainWindow(wxThreadEvent& event);
    void handleExitMenu(wxCommandEvent& event);

    wxFrame* getMainFrame() const { return mainFrame; }

private:
    void showPendingMessages();

    LocalApplication* app;
    wxFrame* mainFrame = nullptr;
    wxArrayString pendingMessages;
    bool bound = false;
};
