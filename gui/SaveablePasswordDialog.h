#pragma once
// The device password prompt: an optional user-name row, a masked password field and
// "Remember". The answer lives only in memory and leaves in the two password events.

#include <wx/dialog.h>
#include <wx/event.h>

class SaveablePasswordDialog : public wxEvtHandler {
public:
    // showUserName: the user-name row is offered; hideRemember: no "Remember" box.
    SaveablePasswordDialog(wxWindow* parent, const wxString& identity, bool showUserName, bool hideRemember);
    ~SaveablePasswordDialog() override;

    // Runs the dialog; returns the toolkit's result.
    int run();
    // The text the server gets: the password alone for old servers, else the user name,
    // a backslash and the password; empty unless confirmed.
    wxString answer(bool oldServer) const;
    bool remember() const;

private:
    void handleOk(wxCommandEvent& event);
    void handleCancel(wxCommandEvent& event);

    wxDialog dialog;
    bool loaded = false;
    int result = wxID_CANCEL;
};
