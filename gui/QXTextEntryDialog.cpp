/*
 * Preselects the proposed text once the base dialog has been built.
 */
#include "gui/QXTextEntryDialog.h"

#include <wx/textctrl.h>

QXTextEntryDialog::QXTextEntryDialog(wxWindow* parent, const wxString& message, const wxString& caption,
                                     const wxString& value, long style, const wxPoint& position)
    : wxTextEntryDialog(parent, message, caption, value, style, position)
{
    // In wxWidgets the range (-1, -1) means the whole text.
    if (m_textctrl)
        m_textctrl->SetSelection(-1, -1);
}

QXTextEntryDialog::~QXTextEntryDialog() = default;
