// Message boxes and desktop notifications.
#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/notifmsg.h>
#include <wx/generic/notifmsg.h>
#include <wx/xrc/xmlres.h>

#include "core/AppPayloads.h"
#include "core/EmbeddedResource.h"
#include "core/EventBus.h"
#include "core/Globals.h"
#include "gui/GUIController.h"
#include "gui/MainFrame.h"

namespace {
// The order is the image index used for the rows: 0 error, 1 warning, 2 information.
const char* const kListImages[] = {"sign-error-icon.svg", "sign-warning-icon.svg", "sign-info-icon.svg"};
}

wxDialog* GUIController::getListMsgBox() const
{
    return listMsgBox;
}

// An event without the expected payload is ignored.
void GUIController::handleDisplaySingleMessageBox(wxThreadEvent& event)
{
    if (auto box = payloadOf<MessageBoxEvent>(event))
    {
        // A box without a button could never be closed.
        long style = box->style;
        if (!(style & (wxOK | wxYES_NO | wxCANCEL)))
            style |= wxOK;
        wxMessageBox(box->message, kDisplayName, style);
    }
}

// Runs on the first message only; afterwards the dialog is hidden and used again. It is left
// unshown and marked pending, so the first row brings it up.
void GUIController::buildListMsgBox()
{
    auto* dialog = new wxDialog;
    wxXmlResource::Get()->LoadDialog(dialog, mainFrame.get(), "ListMsgBox");
    listMsgBox = dialog;
    dialog->SetTitle(kDisplayName);
    dialog->Bind(wxEVT_BUTTON, &GUIController::handleListMsgBoxOk, this, XRCID("okButton"));
    listCtrl = XRCCTRL(*dialog, "mainListCtrl", wxListCtrl);
    if (listCtrl) {
        listCtrl->SetBackgroundColour(dialog->GetBackgroundColour());
        listCtrl->InsertColumn(0, "Message", wxLIST_FORMAT_LEFT, wxLIST_AUTOSIZE);
        wxVector<wxBitmapBundle> images;
        for (const char* name : kListImages) {
            const wxString svg = getEmbeddedResource(name);
            images.push_back(wxBitmapBundle::FromSVG(svg.utf8_str(), wxSize(16, 16)));
        }
        listCtrl->SetSmallImages(images);
    }
    dialog->SetSize(550, 80);
    dialog->Centre(wxBOTH);
    listMsgBoxPending = true;
}

// Collects messages as rows of one dialog that does not block, instead of opening a box for each.
void GUIController::handleDisplayCoalescableMessageBox(wxThreadEvent& event)
{
    auto box = payloadOf<MessageBoxEvent>(event);
    if (!box)
        return;
    if (!logOption.empty()) {
        // The log went to a file or the system log: nobody may be watching this screen.
        wxLogMessage("handleDisplayCoalescableMessageBox: %s", box->message);
        return;
    }
    if (!listMsgBox)
        buildListMsgBox();
    if (!listMsgBox || !listCtrl)
        return;
    // Error wins over warning when both bits are set, and a style with neither gets the
    // information image.
    int image = (box->style & wxICON_ERROR) ? 0 : (box->style & wxICON_EXCLAMATION) ? 1 : 2;
    if (listMsgBoxRows >= kMaxListRows) {
        // A burst that nobody acknowledges keeps only its latest rows.
        listCtrl->DeleteItem(0);
        // The counter doubles as the insert position, so it must follow the deletion for the new
        // row to land at the end.
        --listMsgBoxRows;
    }
    listCtrl->InsertItem(listMsgBoxRows, box->message, image);
    ++listMsgBoxRows;
    listCtrl->SetColumnWidth(0, wxLIST_AUTOSIZE);
    listCtrl->Refresh();
    listCtrl->Update();
    // Only the first row after a build or an OK shows and raises the dialog; later rows join it
    // without pulling it to the front again.
    if (listMsgBoxPending) {
        listMsgBoxPending = false;
        listMsgBox->Show();
        listMsgBox->Raise();
    }
}

// Hides the dialog rather than destroying it. Rows, counter and pending flag are reset together,
// so the next message starts at row 0 and shows the dialog again.
void GUIController::handleListMsgBoxOk(wxCommandEvent&)
{
    if (listCtrl)
        listCtrl->DeleteAllItems();
    listMsgBoxRows = 0;
    if (listMsgBox)
        listMsgBox->Hide();
    listMsgBoxPending = true;
}

// At most one notification is kept: the previous one is closed before its object is replaced.
void GUIController::handleShowNotification(wxThreadEvent& event)
{
    event.Skip();
    if (currentNotification)
        currentNotification->Close();
    currentNotification = std::make_unique<wxGenericNotificationMessage>(wxString(), event.GetString(),
                                                                         mainFrame.get(), wxICON_INFORMATION);
    currentNotification->Show();
}

void GUIController::handleCloseNotification(wxThreadEvent& event)
{
    event.Skip();
    if (currentNotification) {
        currentNotification->Close();
        currentNotification.reset();
    }
}
