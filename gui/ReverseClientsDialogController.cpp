/*
 * Shows one server's reverse clients in a modal dialog where entries can be added and removed. The
 * constructor listens for the list on the application object and then requests it; handleListAck
 * fills the box when the answer arrives. Adding and removing change the box at once and post a
 * request with the server's serial, without waiting for a confirmation. The application-wide
 * binding is dropped by close, run or the destructor, whichever comes first.
 */
#include "gui/ReverseClientsDialogController.h"

#include <cstdlib>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/listbox.h>
#include <wx/textdlg.h>
#include <wx/tokenzr.h>
#include <wx/xrc/xmlres.h>

#include "core/AppPayloads.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Globals.h"
#include "core/Payloads.h"
#include "core/RequestPayloads.h"
#include "core/Translation.h"
#include "gui/ServerEntry.h"

namespace {
// A server cannot make the dialog hold more than this many entries.
constexpr size_t kMaxEntries = 1000;
}

ReverseClientsDialogController::ReverseClientsDialogController(wxWindow* parentWindow, const wxString& serial,
                                                               bool isSecure)
    : parent(parentWindow), serverSerial(serial), secure(isSecure)
{
    wxXmlResource::Get()->LoadDialog(&dialog, parent, "reverseClientsDialog");
    // Null if the resource has no such list box, which is why the handlers test it.
    listBox = dynamic_cast<wxListBox*>(dialog.FindWindow(XRCID("listBox")));
    dialog.Bind(wxEVT_BUTTON, &ReverseClientsDialogController::close, this, wxID_OK);
    dialog.Bind(wxEVT_BUTTON, &ReverseClientsDialogController::addClient, this, XRCID("addButton"));
    dialog.Bind(wxEVT_BUTTON, &ReverseClientsDialogController::removeClient, this, XRCID("delButton"));
    // Bound before the request is posted, so the answer cannot arrive unheard.
    wxTheApp->Bind(wxEVT_THREAD, &ReverseClientsDialogController::handleListAck, this, EVT_LIST_REVERSE_CLIENTS_ACK);
    listBound = true;
    postEvent(EVT_LIST_REVERSE_CLIENTS, StringPayload(serverSerial));
    dialog.SetSize(450, 400);
}

ReverseClientsDialogController::~ReverseClientsDialogController()
{
    // wxTheApp outlives this object; a binding left behind would call into a destroyed controller.
    unbindList();
}

void ReverseClientsDialogController::unbindList()
{
    // Several paths lead here, and the flag makes every call after the first do nothing.
    if (!listBound)
        return;
    wxTheApp->Unbind(wxEVT_THREAD, &ReverseClientsDialogController::handleListAck, this, EVT_LIST_REVERSE_CLIENTS_ACK);
    listBound = false;
}

int ReverseClientsDialogController::run()
{
    dialog.Centre(wxBOTH);
    dialog.Show();
    dialog.Iconize(false);
    dialog.Raise();
    if (!dialog.HasFocus())
        dialog.SetFocus();
    // The modal loop keeps dispatching events, so the list can still arrive while this call
    // blocks.
    int result = dialog.ShowModal();
    unbindList();
    return result;
}

void ReverseClientsDialogController::handleListAck(wxThreadEvent& event)
{
    // Lets other handlers bound to the same event see it as well.
    event.Skip();
    auto answer = payloadOf<ListReverseClientsAckPayload>(event);
    // Only this server's list: a late answer about another server must not fill the
    // dialog, or a removal would go to the wrong server.
    if (!answer || answer->serverSerial != serverSerial || !listBox)
        return;
    // Each answer replaces the whole content, so a repeated one causes no duplicates.
    listBox->Clear();
    wxStringTokenizer tokens(answer->list, ",");
    // The limit counts rows in the box, so empty tokens do not use it up: "a,,b" gives two rows.
    while (tokens.HasMoreTokens() && listBox->GetCount() < kMaxEntries) {
        wxString token = tokens.GetNextToken();
        if (!token.empty())
            listBox->Append(token);
    }
}

void ReverseClientsDialogController::addClient(wxCommandEvent&)
{
    wxTextEntryDialog prompt(&dialog, translate("ASK_FOR_REVERSE_CLIENT"), kDisplayName, "client_ip", wxOK | wxCANCEL);
    if (prompt.ShowModal() != wxID_OK)
        return;
    // The port for an entry typed without one depends on whether the connection is secure.
    ServerEntry entry = parseServerEntry(prompt.GetValue(), secure ? 7572 : 7573);
    // A relay address is refused even when it is well formed, because a reverse client needs a
    // host and a port.
    if (entry.relay || !entry.errorKey.empty()) {
        postEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX,
                  MessageBoxEvent(translate(entry.relay ? wxString("EMPTY_SERVER_HOST") : entry.errorKey),
                                  MessageBoxEvent::kDefaultStyle));
        return;
    }
    // removeClient parses this "host:port" text back, so the two formats must stay in step.
    if (listBox)
        listBox->Append(wxString::Format("%s:%d", entry.host, int(entry.port)));
    ReversePayload payload;
    payload.serverSerial = serverSerial;
    payload.clientHost = entry.host;
    payload.clientPort = entry.port;
    postEvent(EVT_ADD_REVERSE_CLIENT, payload);
}

void ReverseClientsDialogController::removeClient(wxCommandEvent&)
{
    int selected = listBox ? listBox->GetSelection() : wxNOT_FOUND;
    if (selected == wxNOT_FOUND) {
        postEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent(translate("SELECT_FROM_LIST_BEFORE_DELETE_ERROR_MSG"),
                                                                  MessageBoxEvent::kDefaultStyle));
        return;
    }
    const wxString text = listBox->GetString(unsigned(selected));
    // Searches from the end, so colons inside an IPv6 host do not matter: "[v6]:7572" splits into
    // "[v6]" and 7572. Text without a colon is sent whole as the host with port 0.
    int colon = text.Find(':', true);
    ReversePayload payload;
    payload.serverSerial = serverSerial;
    payload.clientHost = colon == wxNOT_FOUND ? text : text.Left(size_t(colon));
    payload.clientPort =
        colon == wxNOT_FOUND ? 0 : int32_t(std::strtol(text.Mid(size_t(colon) + 1).utf8_str(), nullptr, 10));
    postEvent(EVT_REMOVE_REVERSE_CLIENT, payload);
    listBox->Delete(unsigned(selected));
}

void ReverseClientsDialogController::close(wxCommandEvent&)
{
    // EndModal is valid just while the modal loop runs.
    if (dialog.IsModal())
        dialog.EndModal(wxID_OK);
    unbindList();
}
