#pragma once
// The "System Messages" window: the log lines of the in-memory log target, shown on
// request and brought up by itself for warnings and errors.

#include <wx/dialog.h>
#include <wx/event.h>
#include <wx/weakref.h>

class wxTextCtrl;
class wxButton;
class wxWindow;

class CustomLogViewerController : public wxEvtHandler {
public:
    // logTarget: the log switch's value; when set, the window only says where the log went.
    CustomLogViewerController(wxWindow* mainFrame, const wxString& logTarget);
    ~CustomLogViewerController() override;

    void bindThreadEvents();
    void unbindThreadEvents();

    void handleLogItem(wxThreadEvent& event);
    void showViewer(wxThreadEvent& event);
    void handleLogCleared(wxThreadEvent& event);
    void scrollToEnd(wxThreadEvent& event);
    void handleClose(wxCloseEvent& event);
    void handleCopyButton(wxCommandEvent& event);

    // "YYYY-MM-DD HH:MM:SS TAG :message\n" for one record.
    static wxString formatLine(unsigned long level, time_t seconds, const wxString& message);

    wxDialog* getDialog() const { return dialog; }
    wxTextCtrl* getTextCtrl() const { return text; }

    // The text is cut from the front beyond this many characters (a flood of log lines
    // must not grow the window without end).
    static constexpr long kMaxChars = 4L * 1024 * 1024;

private:
    void show();

    // Owned by the main window like every child window; destroyed here when it is still
    // alive, so neither order of teardown frees it twice.
    wxWeakRef<wxDialog> dialog;
    wxTextCtrl* text = nullptr;
    bool bound = false;
};
