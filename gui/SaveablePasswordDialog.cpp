/*
 * Runs a modal password prompt built from a window resource and hands out what was typed. The
 * constructor prepares the fields and binds the buttons, run records how the dialog ended, and
 * answer and remember read the controls afterwards. Before a confirmed run, answer is empty and
 * remember is false.
 */
#include "gui/SaveablePasswordDialog.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "core/Translation.h"

SaveablePasswordDialog::SaveablePasswordDialog(wxWindow* parent, const wxString& identity, bool showUserName,
                                               bool hideRemember)
{
    // If loading fails, run reports a cancel and nothing is bound.
    loaded = wxXmlResource::Get()->LoadDialog(&dialog, parent, "saveablePasswordDialog");
    if (!loaded)
        return;
    if (auto* user = XRCCTRL(dialog, "usernameTextCtrl", wxTextCtrl)) {
        // ChangeValue sends no text event. The name is filled in even when its row is hidden,
        // because answer reads it from here.
        user->ChangeValue(identity);
        user->Show(showUserName);
    }
    if (auto* label = XRCCTRL(dialog, "usernameLabel", wxStaticText))
        label->Show(showUserName);
    if (auto* save = XRCCTRL(dialog, "saveCheckBox", wxCheckBox)) {
        save->SetValue(false);
        save->Show(!hideRemember);
    }
    if (auto* password = XRCCTRL(dialog, "passwordTextCtrl", wxTextCtrl))
        password->SetFocus();
    dialog.Bind(wxEVT_BUTTON, &SaveablePasswordDialog::handleOk, this, XRCID("okButton"));
    dialog.Bind(wxEVT_BUTTON, &SaveablePasswordDialog::handleCancel, this, XRCID("cancelButton"));
    dialog.SetTitle(translate("ENTER_PASSWORD"));
    dialog.Fit();
}

SaveablePasswordDialog::~SaveablePasswordDialog()
{
    if (loaded) {
        dialog.Unbind(wxEVT_BUTTON, &SaveablePasswordDialog::handleOk, this, XRCID("okButton"));
        dialog.Unbind(wxEVT_BUTTON, &SaveablePasswordDialog::handleCancel, this, XRCID("cancelButton"));
    }
}

int SaveablePasswordDialog::run()
{
    if (!loaded)
        return wxID_CANCEL;
    if (auto* password = XRCCTRL(dialog, "passwordTextCtrl", wxTextCtrl))
        password->SetFocus();
    result = dialog.ShowModal();
    return result;
}

void SaveablePasswordDialog::handleOk(wxCommandEvent&)
{
    dialog.EndModal(wxID_OK);
}

void SaveablePasswordDialog::handleCancel(wxCommandEvent&)
{
    dialog.EndModal(wxID_CANCEL);
}

wxString SaveablePasswordDialog::answer(bool oldServer) const
{
    if (!loaded || result != wxID_OK)
        return wxString();
    auto* password = XRCCTRL(dialog, "passwordTextCtrl", wxTextCtrl);
    auto* user = XRCCTRL(dialog, "usernameTextCtrl", wxTextCtrl);
    const wxString typed = password ? password->GetValue() : wxString();
    if (oldServer)
        return typed;
    // User "u" with password "p" gives "u\p"; an old server gets just "p".
    return (user ? user->GetValue() : wxString()) + "\\" + typed;
}

bool SaveablePasswordDialog::remember() const
{
    auto* save = XRCCTRL(dialog, "saveCheckBox", wxCheckBox);
    // A hidden box counts as not ticked, whatever value it holds.
    return loaded && result == wxID_OK && save && save->IsShown() && save->GetValue();
}
