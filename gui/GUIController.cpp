#include "gui/GUIController.h"

#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>

#include "core/AppPayloads.h"
#include "core/Events.h"
#include "core/Globals.h"
#include "core/LocalApplication.h"

GUIController::GUIController(const wxString& logOpt, LocalApplication* application, bool admin)
    : Controller(logOpt, application, admin), app(application)
{
    mainFrame = new wxFrame(nullptr, wxID_ANY, kDisplayName, wxDefaultPosition, wxSize(480, 600));
    auto* fileMenu = new wxMenu;
    fileMenu->Append(wxID_EXIT, "E&xit");
    auto* menuBar = new wxMenuBar;
    menuBar->Append(fileMenu, "&File");
    mainFrame->SetMenuBar(menuBar);
    mainFrame->Bind(wxEVT_MENU, &GUIController::handleExitMenu, this, wxID_EXIT);
    // Closing the main window only hides it.
    mainFrame->Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& e) {
        if (e.CanVeto()) {
            e.Veto();
            mainFrame->Hide();
        } else {
            e.Skip();
        }
    });

    wxTheApp->Bind(wxEVT_THREAD, &GUIController::handleDisplaySingleMessageBox, this, EVT_DISPLAY_SINGLE_MESSAGE_BOX);
    wxTheApp->Bind(wxEVT_THREAD, &GUIController::handleDisplayCoalescableMessageBox, this,
                   EVT_DISPLAY_COALESCABLE_MESSAGE_BOX);
    wxTheApp->Bind(wxEVT_THREAD, &GUIController::handleShowMainWindow, this, EVT_SHOW_MAIN_WINDOW);
    bound = true;
    postObjectEvent(EVT_SET_RAISE_WINDOW, mainFrame);
}

GUIController::~GUIController()
{
    stop();
    if (mainFrame) {
        mainFrame->Destroy();
        mainFrame = nullptr;
    }
}

void GUIController::start()
{
    mainFrame->Show();
    if (app->startMinimized || app->configReadBool("/General/AutoMinimize", false))
        mainFrame->Iconize(true);
}

void GUIController::stop()
{
    if (!bound)
        return;
    wxTheApp->Unbind(wxEVT_THREAD, &GUIController::handleDisplaySingleMessageBox, this, EVT_DISPLAY_SINGLE_MESSAGE_BOX);
    wxTheApp->Unbind(wxEVT_THREAD, &GUIController::handleDisplayCoalescableMessageBox, this,
                     EVT_DISPLAY_COALESCABLE_MESSAGE_BOX);
    wxTheApp->Unbind(wxEVT_THREAD, &GUIController::handleShowMainWindow, this, EVT_SHOW_MAIN_WINDOW);
    bound = false;
    if (mainFrame) {
        wxPoint pos = mainFrame->GetPosition();
        wxSize size = mainFrame->GetSize();
        app->configWriteInt("/General/MainFrameX", pos.x, false);
        app->configWriteInt("/General/MainFrameY", pos.y, false);
        app->configWriteInt("/General/MainFrameWidth", size.x, false);
        app->configWriteInt("/General/MainFrameHeight", size.y, true);
    }
}

void GUIController::handleDisplaySingleMessageBox(wxThreadEvent& event)
{
    if (auto box = payloadOf<MessageBoxEvent>(event))
        wxMessageBox(box->message, kDisplayName, box->style ? box->style : (wxOK | wxICON_INFORMATION));
}

void GUIController::handleDisplayCoalescableMessageBox(wxThreadEvent& event)
{
    auto box = payloadOf<MessageBoxEvent>(event);
    if (!box)
        return;
    // Messages that arrive while one is shown are gathered and shown together.
    pendingMessages.Add(box->message);
    if (pendingMessages.size() == 1)
        mainFrame->CallAfter([this] { showPendingMessages(); });
}

void GUIController::showPendingMessages()
{
    wxString text;
    for (const wxString& m : pendingMessages)
        text += (text.empty() ? "" : "\n\n") + m;
    pendingMessages.clear();
    wxMessageBox(text, kDisplayName, wxOK | wxICON_INFORMATION);
}

void GUIController::handleShowMainWindow(wxThreadEvent&)
{
    mainFrame->Show();
    mainFrame->Iconize(false);
    mainFrame->Raise();
}

void GUIController::handleExitMenu(wxCommandEvent&)
{
    postEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(1));
}
