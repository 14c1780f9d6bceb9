#pragma once
// The one-line text prompt: the toolkit's dialog with the proposed value fully selected,
// so that typing replaces it.

#include <wx/textdlg.h>

class QXTextEntryDialog : public wxTextEntryDialog {
public:
    QXTextEntryDialog(wxWindow* parent, const wxString& message, const wxString& caption, const wxString& value = "",
                      long style = wxOK | wxCANCEL, const wxPoint& position = wxDefaultPosition);
    ~QXTextEntryDialog() override;
};
