/*
 * Keeps a log window that is hidden rather than destroyed when the user closes it, so lines go on
 * collecting in its text control. Log lines, clearing, showing and scrolling arrive as thread
 * events on the application object, and reach this class between bindThreadEvents and
 * unbindThreadEvents. Each handler checks the weak dialog reference before it touches the text
 * control, because that control dies with the dialog.
 */
#include "gui/CustomLogViewerController.h"

#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/datetime.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "core/AppPayloads.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Translation.h"
#include "gui/DeviceLabels.h"

CustomLogViewerController::CustomLogViewerController(wxWindow* mainFrame, const wxString& logTarget)
{
    // On the heap because the main window, as its parent, may delete it first.
    dialog = new wxDialog;
    wxXmlResource::Get()->LoadDialog(dialog, mainFrame, "customLogViewer");
    text = XRCCTRL(*dialog, "logTextCtrl", wxTextCtrl);
    // With a log target set, the window holds one notice instead of log lines, so there is nothing
    // to clear or copy.
    if (!logTarget.empty() && text) {
        text->AppendText(logTarget == "OSEventLog" ? wxString("The log has been redirected to syslog")
                                                   : fillFormat(translate("LOG_REDIRECTED_MSG"), {logTarget}));
        if (auto* clear = XRCCTRL(*dialog, "clearButton", wxButton))
            clear->Disable();
        if (auto* copy = XRCCTRL(*dialog, "copyButton", wxButton))
            copy->Disable();
    }
    dialog->Bind(wxEVT_CLOSE_WINDOW, &CustomLogViewerController::handleClose, this);
    // The button just posts the request; the text is emptied in handleLogCleared.
    dialog->Bind(wxEVT_BUTTON, [](wxCommandEvent&) { postEvent(EVT_CLEAR_LOG); }, XRCID("clearButton"));
    dialog->Bind(wxEVT_BUTTON, &CustomLogViewerController::handleCopyButton, this, XRCID("copyButton"));
    dialog->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { dialog->Hide(); }, XRCID("closeButton"));
    dialog->SetSize(550, 250);
    // The left edge goes to the middle of the main window, 30 pixels above its top: a frame at
    // (100, 200) that is 800 wide puts the dialog at (500, 170).
    if (mainFrame) {
        wxRect r = mainFrame->GetRect();
        dialog->Move(r.x + r.width / 2, r.y - 30);
    }
}

CustomLogViewerController::~CustomLogViewerController()
{
    // Event delivery stops first, so no log event finds a half-destroyed viewer. The weak
    // reference is null if the main window has already deleted the dialog.
    unbindThreadEvents();
    if (dialog)
        delete dialog.get();
}

void CustomLogViewerController::bindThreadEvents()
{
    // A second binding would add every log line twice, so repeated calls do nothing.
    if (bound || !wxTheApp)
        return;
    wxTheApp->Bind(wxEVT_THREAD, &CustomLogViewerController::handleLogItem, this, EVT_LOG_ITEM);
    wxTheApp->Bind(wxEVT_THREAD, &CustomLogViewerController::handleLogCleared, this, EVT_LOG_CLEARED);
    wxTheApp->Bind(wxEVT_THREAD, &CustomLogViewerController::showViewer, this, EVT_SHOW_LOG_VIEWER);
    wxTheApp->Bind(wxEVT_THREAD, &CustomLogViewerController::scrollToEnd, this, EVT_LOG_VIEWER_SCROLL_TO_END);
    bound = true;
}

void CustomLogViewerController::unbindThreadEvents()
{
    if (!bound || !wxTheApp)
        return;
    wxTheApp->Unbind(wxEVT_THREAD, &CustomLogViewerController::handleLogItem, this, EVT_LOG_ITEM);
    wxTheApp->Unbind(wxEVT_THREAD, &CustomLogViewerController::handleLogCleared, this, EVT_LOG_CLEARED);
    wxTheApp->Unbind(wxEVT_THREAD, &CustomLogViewerController::showViewer, this, EVT_SHOW_LOG_VIEWER);
    wxTheApp->Unbind(wxEVT_THREAD, &CustomLogViewerController::scrollToEnd, this, EVT_LOG_VIEWER_SCROLL_TO_END);
    bound = false;
}

wxString CustomLogViewerController::formatLine(unsigned long level, time_t seconds, const wxString& message)
{
    // Levels above 2 count as information. The tags have equal width, so messages line up: level 1
    // with "disk full" ends in "ERROR :disk full". The time is local time.
    const char* tag = level == 0 ? "FATAL :" : level == 1 ? "ERROR :" : level == 2 ? "WARN  :" : "INFO  :";
    wxDateTime when(seconds);
    return wxString::Format("%s %s%s\n", when.Format("%Y-%m-%d %H:%M:%S"), tag, message);
}

void CustomLogViewerController::handleLogItem(wxThreadEvent& event)
{
    auto item = payloadOf<LogItemEvent>(event);
    if (!item || !text || !dialog)
        return;
    text->AppendText(formatLine(item->level, item->info.timestamp, item->message));
    long length = text->GetLastPosition();
    // Cuts down to three quarters of the limit, not just to the limit, so a full window is not
    // trimmed again for each new line. At 4194305 characters the first 1048577 go and 3145728
    // stay.
    if (length > kMaxChars)
        text->Remove(0, length - kMaxChars * 3 / 4);
    if (item->level <= 2)
        show();
}

void CustomLogViewerController::show()
{
    if (!dialog)
        return;
    dialog->Show(true);
    dialog->Iconize(false);
    dialog->Raise();
    dialog->SetFocus();
    // Scrolling is posted rather than done here, so it runs from the event loop after the window
    // has been shown.
    postEvent(EVT_LOG_VIEWER_SCROLL_TO_END);
}

void CustomLogViewerController::showViewer(wxThreadEvent&)
{
    show();
}

void CustomLogViewerController::handleLogCleared(wxThreadEvent&)
{
    if (text && dialog)
        text->Clear();
}

void CustomLogViewerController::scrollToEnd(wxThreadEvent&)
{
    if (text && dialog)
        text->ShowPosition(text->GetLastPosition());
}

void CustomLogViewerController::handleClose(wxCloseEvent& event)
{
    // A close that may be refused becomes a hide, which keeps the text; a forced one goes on to
    // the default handling.
    if (event.CanVeto()) {
        dialog->Hide();
        event.Veto();
    } else {
        event.Skip();
    }
}

void CustomLogViewerController::handleCopyButton(wxCommandEvent&)
{
    if (wxTheClipboard->Open()) {
        // The clipboard takes ownership of the data object, so it is not deleted here.
        wxTheClipboard->SetData(new wxTextDataObject(text && dialog ? text->GetValue() : wxString()));
        wxTheClipboard->Close();
    } else {
        postEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent("Failed to open the clipboard"));
    }
}
