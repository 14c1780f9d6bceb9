/*
 * Receives the message box events posted to the application object and writes their text to the
 * log, since there is no window to show them. The handlers are bound from construction until stop,
 * which the destructor also calls.
 */
#include "core/ConsoleController.h"

#include <wx/app.h>
#include <wx/log.h>

#include "core/AppPayloads.h"
#include "core/Events.h"

ConsoleController::ConsoleController(const wxString& logOpt, LocalApplication* app, bool admin)
    : Controller(logOpt, app, admin)
{
    wxTheApp->Bind(wxEVT_THREAD, &ConsoleController::handleDisplaySingleMessageBox, this,
                   EVT_DISPLAY_SINGLE_MESSAGE_BOX);
    wxTheApp->Bind(wxEVT_THREAD, &ConsoleController::handleDisplayCoalescableMessageBox, this,
                   EVT_DISPLAY_COALESCABLE_MESSAGE_BOX);
    bound = true;
}

ConsoleController::~ConsoleController()
{
    stop();
}

void ConsoleController::stop()
{
    // Makes a repeated stop harmless, such as an explicit call followed by the destructor, and
    // skips unbinding once the application object is gone.
    if (!bound || !wxTheApp)
        return;
    // Unbind finds a handler only when event type, method, object and id match those given to
    // Bind.
    wxTheApp->Unbind(wxEVT_THREAD, &ConsoleController::handleDisplaySingleMessageBox, this,
                     EVT_DISPLAY_SINGLE_MESSAGE_BOX);
    wxTheApp->Unbind(wxEVT_THREAD, &ConsoleController::handleDisplayCoalescableMessageBox, this,
                     EVT_DISPLAY_COALESCABLE_MESSAGE_BOX);
    bound = false;
}

void ConsoleController::handleDisplaySingleMessageBox(wxThreadEvent& event)
{
    // An event without this payload is ignored.
    if (auto box = payloadOf<MessageBoxEvent>(event))
        wxLogMessage("%s", box->message);
}

void ConsoleController::handleDisplayCoalescableMessageBox(wxThreadEvent& event)
{
    if (auto box = payloadOf<MessageBoxEvent>(event))
        wxLogMessage("%s", box->message);
}
