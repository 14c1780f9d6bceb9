/*
 * Lists a server's ignored devices in a modal dialog and asks the server to drop chosen ones. The
 * constructor loads the dialog, binds the reply handler and posts the request; the reply fills the
 * list box. Each row carries its original token, which unignore sends back. The reply binding sits
 * on the application object, so run, close and the destructor all release it through unbindList.
 */
#include "gui/ManageIgnoresDialogController.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/listbox.h>
#include <wx/stattext.h>
#include <wx/tokenzr.h>
#include <wx/xrc/xmlres.h>

#include "core/AppPayloads.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "core/Translation.h"

namespace {
// Limits the rows that one reply can create.
constexpr size_t kMaxEntries = 1000;

// Refuses empty text, text with trailing characters that are not hexadecimal, and values above 16
// bits.
bool parseHex(const wxString& text, unsigned long& value)
{
    return !text.empty() && text.ToULong(&value, 16) && value <= 0xFFFF;
}
}

bool formatIgnoredDeviceLine(const wxString& token, wxString& line)
{
    // The zero character turns off escaping, so a backslash in a serial stays as it is.
    // "12ab/34/A1" gives 0x12ab, 0x0034 and A1; without a third part the serial is empty.
    wxArrayString parts = wxSplit(token, '/', '\0');
    unsigned long vendor = 0, product = 0;
    if (parts.size() < 2 || !parseHex(parts[0], vendor) || !parseHex(parts[1], product))
        return false;
    const wxString serial = parts.size() > 2 ? parts[2] : wxString();
    line = wxString::Format("0x%04x       0x%04x       %s", unsigned(vendor), unsigned(product), serial);
    return true;
}

ManageIgnoresDialogController::ManageIgnoresDialogController(wxWindow* parentWindow, uint16_t connId)
    : parent(parentWindow), connectionId(connId)
{
    wxXmlResource::Get()->LoadDialog(&dialog, parent, "manageIgnoresDialog");
    // The result is null if the resource has no such list box, which is why later uses test it.
    listBox = dynamic_cast<wxListBox*>(dialog.FindWindow(XRCID("listBox")));
    // Fixed pitch so that the columns line up.
    wxFont modern(wxFontInfo().Family(wxFONTFAMILY_MODERN));
    if (listBox)
        listBox->SetFont(modern);
    if (wxWindow* heading = dialog.FindWindow(XRCID("manageIgnoresColumnHeading")))
        heading->SetFont(modern);
    dialog.Bind(wxEVT_BUTTON, &ManageIgnoresDialogController::close, this, wxID_OK);
    dialog.Bind(wxEVT_BUTTON, &ManageIgnoresDialogController::unignore, this, XRCID("delButton"));
    // The handler is bound before the request is posted, so that the reply cannot be missed.
    wxTheApp->Bind(wxEVT_THREAD, &ManageIgnoresDialogController::handleListAck, this, EVT_LIST_IGNORED_DEVICES_ACK);
    listBound = true;
    postEvent(EVT_LIST_IGNORED_DEVICES, AddressConnIdStringPayload(0, connectionId, ""));
    if (listBox)
        listBox->SetMinSize(wxSize(350, 100));
    // Fit works from the minimum sizes of the controls, so the list's minimum is set before it.
    dialog.Fit();
}

ManageIgnoresDialogController::~ManageIgnoresDialogController()
{
    unbindList();
}

void ManageIgnoresDialogController::unbindList()
{
    if (!listBound)
        return;
    wxTheApp->Unbind(wxEVT_THREAD, &ManageIgnoresDialogController::handleListAck, this, EVT_LIST_IGNORED_DEVICES_ACK);
    listBound = false;
}

int ManageIgnoresDialogController::run()
{
    dialog.Centre(wxBOTH);
    int result = dialog.ShowModal();
    // Covers the ways of ending the dialog that do not pass through close.
    unbindList();
    return result;
}

void ManageIgnoresDialogController::handleListAck(wxThreadEvent& event)
{
    event.Skip();
    if (!listBox)
        return;
    // A reply replaces the whole list, so a repeated one adds no duplicates.
    listBox->Clear();
    wxStringTokenizer tokens(event.GetString(), ",");
    // The limit counts rows, so tokens that cannot be formatted are skipped without using it up.
    while (tokens.HasMoreTokens() && listBox->GetCount() < kMaxEntries) {
        wxString token = tokens.GetNextToken();
        wxString line;
        if (formatIgnoredDeviceLine(token, line))
            listBox->Append(line, new wxStringClientData(token));
    }
}

void ManageIgnoresDialogController::unignore(wxCommandEvent&)
{
    int selected = listBox ? listBox->GetSelection() : wxNOT_FOUND;
    if (selected == wxNOT_FOUND) {
        postEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent(translate("SELECT_FROM_LIST_BEFORE_DELETE_ERROR_MSG"),
                                                                  MessageBoxEvent::kDefaultStyle));
        return;
    }
    auto* token = dynamic_cast<wxStringClientData*>(listBox->GetClientObject(unsigned(selected)));
    // The token is read before the row is deleted, because the list box owns it and frees it with
    // the row. The row goes at once, without waiting for an answer.
    postEvent(EVT_UNIGNORE_DEVICE, AddressConnIdStringPayload(0, connectionId, token ? token->GetData() : wxString()));
    listBox->Delete(unsigned(selected));
}

void ManageIgnoresDialogController::close(wxCommandEvent&)
{
    // EndModal may only be called while the dialog is shown modally.
    if (dialog.IsModal())
        dialog.EndModal(wxID_OK);
    unbindList();
}
