#include "gui/GUIApplication.h"

#include <wx/msgdlg.h>
#include <wx/textdlg.h>
#include <wx/toplevel.h>
#include <wx/window.h>

#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Globals.h"
#include "gui/GUIController.h"

GUIApplication::GUIApplication() : LocalApplication(this)
{
    // The log-out query is a desktop event (and lives in the GUI library), so the shell binds it.
    Bind(wxEVT_QUERY_END_SESSION, [this](wxCloseEvent&) { handleSessionEnd(); });
    Bind(wxEVT_ACTIVATE_APP, &GUIApplication::handleActivateApp, this);
    Bind(wxEVT_THREAD, &GUIApplication::handleShowMainFrame, this, EVT_RAISE_WINDOW);
    Bind(wxEVT_THREAD, &GUIApplication::handleSetMainFrameId, this, EVT_SET_RAISE_WINDOW);
}

void GUIApplication::handleActivateApp(wxActivateEvent& event)
{
    event.Skip();
}

void GUIApplication::handleSetMainFrameId(wxThreadEvent& event)
{
    // The window may have closed since it posted this (a KVM viewer posts it on every
    // activation change, also the last one): only a window that still exists is looked at.
    wxObject* object = event.GetEventObject();
    for (wxWindow* window : wxTopLevelWindows) {
        if (static_cast<wxObject*>(window) == object) {
            mainFrameId = window->GetId();
            return;
        }
    }
}

void GUIApplication::handleShowMainFrame(wxThreadEvent&)
{
    wxWindow* window = mainFrameId != wxID_NONE ? wxWindow::FindWindowById(mainFrameId) : nullptr;
    auto* frame = wxDynamicCast(window, wxTopLevelWindow);
    if (!frame) {
        postEvent(EVT_SHOW_MAIN_WINDOW);
        return;
    }
    frame->Show();
    frame->Iconize(false);
    frame->Raise();
    frame->SetFocus();
}

std::unique_ptr<Controller> GUIApplication::createGUIController()
{
    return std::make_unique<GUIController>(logOption, this, adminMode);
}

int GUIApplication::showQuestionBox(const wxString& text, long style)
{
    return wxMessageBox(text, kDisplayName, style | wxYES_NO);
}

bool GUIApplication::showPasswordBox(const wxString& prompt, wxString& answer)
{
    wxPasswordEntryDialog dialog(nullptr, prompt, kDisplayName, wxString(), wxOK | wxCANCEL | wxCENTRE);
    if (dialog.ShowModal() != wxID_OK)
        return false;
    answer = dialog.GetValue();
    return true;
}
