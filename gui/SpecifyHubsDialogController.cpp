/*
 * Lets the user edit the list of servers named by hand. The list box is filled once from the
 * configuration; after that, additions and removals are posted as events and mirrored in the list
 * box, and this code writes no configuration itself. Entries take two forms, a relay address kept
 * whole or "host:port", and each form has its own pair of events. Errors are also reported by
 * event.
 */
#include "gui/SpecifyHubsDialogController.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/listbox.h>
#include <wx/log.h>
#include <wx/textdlg.h>
#include <wx/tokenzr.h>
#include <wx/xrc/xmlres.h>

#include "core/AppPayloads.h"
#include "core/Application.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Globals.h"
#include "core/Payloads.h"
#include "core/Translation.h"
#include "core/Utilities.h"
#include "gui/ServerEntry.h"

namespace {
void showError(const wxString& key)
{
    postEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent(translate(key), MessageBoxEvent::kDefaultStyle));
}
}

const char* SpecifyHubsDialogController::defaultEntryText()
{
    // Doubles as the prompt's initial text and as the marker for an untouched prompt in
    // addServer().
    return "myserver.example.com:7575";
}

SpecifyHubsDialogController::SpecifyHubsDialogController(Application* app, wxWindow* parentWindow)
    : parent(parentWindow)
{
    // Loading has to come first: the lookups below find nothing until the XRC resource has created
    // the child windows.
    wxXmlResource::Get()->LoadDialog(&dialog, parent, "specifyHubsDialog");
    listBox = dynamic_cast<wxListBox*>(dialog.FindWindow(XRCID("listBox")));
    reverseCheckBox = dynamic_cast<wxCheckBox*>(dialog.FindWindow(XRCID("reverseCheckBox")));
    sslReverseCheckBox = dynamic_cast<wxCheckBox*>(dialog.FindWindow(XRCID("sslReverseCheckBox")));
    if (reverseCheckBox)
        reverseCheckBox->Bind(wxEVT_CHECKBOX, &SpecifyHubsDialogController::toggleReverse, this);
    if (sslReverseCheckBox)
        sslReverseCheckBox->Bind(wxEVT_CHECKBOX, &SpecifyHubsDialogController::toggleSslReverse, this);
    dialog.Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { dialog.EndModal(wxID_OK); }, wxID_OK);
    dialog.Bind(wxEVT_BUTTON, &SpecifyHubsDialogController::addServer, this, XRCID("addButton"));
    dialog.Bind(wxEVT_BUTTON, &SpecifyHubsDialogController::removeSelected, this, XRCID("delButton"));
    dialog.Bind(wxEVT_CHAR_HOOK, &SpecifyHubsDialogController::onCharHook, this);
    if (listBox) {
        wxStringTokenizer tokens(app->configReadString("/Settings/ManualHubs", ""), ",");
        while (tokens.HasMoreTokens()) {
            wxString token = tokens.GetNextToken();
            // With a comma as delimiter the tokenizer also returns empty tokens, so "a:1,,b:2"
            // gives three tokens but two lines.
            if (!token.empty())
                listBox->Append(token);
        }
        listBox->SetMinSize(wxSize(320, 100));
    }
    // SetValue sends no checkbox event, so showing the stored state does not post a toggle even
    // though the handlers are already bound.
    if (reverseCheckBox)
        reverseCheckBox->SetValue(app->configReadBool("/General/ReverseLookup", false));
    if (sslReverseCheckBox)
        sslReverseCheckBox->SetValue(app->configReadBool("/General/SSLReverseLookup", false));
    dialog.Fit();
}

int SpecifyHubsDialogController::run()
{
    dialog.Centre(wxBOTH);
    return dialog.ShowModal();
}

void SpecifyHubsDialogController::toggleReverse(wxCommandEvent&)
{
    // The event carries no state, only the request to flip, so it must be posted exactly once per
    // click.
    postEvent(EVT_TOGGLE_REVERSE_LOOKUP);
}

void SpecifyHubsDialogController::toggleSslReverse(wxCommandEvent&)
{
    postEvent(EVT_TOGGLE_SSL_REVERSE_LOOKUP);
}

void SpecifyHubsDialogController::addServer(wxCommandEvent&)
{
    const wxString defaultText = defaultEntryText();
    wxTextEntryDialog prompt(&dialog, translate("GET_HUB_TO_ADD") + translate("OR_AN_SKYLOOM_ADDRESS"), kDisplayName,
                             defaultText, wxOK | wxCANCEL);
    prompt.Fit();
    if (prompt.ShowModal() != wxID_OK)
        return;
    const wxString value = prompt.GetValue();
    // Confirming the sample text unchanged is treated like a cancel, without a message.
    if (value == defaultText)
        return;
    ServerEntry entry = parseServerEntry(value, kDefaultServerPort);
    if (!entry.errorKey.empty()) {
        showError(entry.errorKey);
        return;
    }
    if (entry.relay) {
        // A relay address has no separate port, so it travels as one text and keeps its case; the
        // duplicate check is case-sensitive to match.
        postEvent(EVT_ADD_MANUAL_SERVER_TEXT, StringPayload(entry.host));
        if (listBox && listBox->FindString(entry.host, true) == wxNOT_FOUND)
            listBox->Append(entry.host);
        return;
    }
    // The host goes out lower-cased like the list entry, so that list, request and stored
    // entry are one text and a later removal finds it.
    const wxString host = entry.host.Lower();
    // Posted even if the line is already listed; only the list box is guarded against duplicates.
    // "MyHost" with port 7575 goes out as "myhost" and 7575 and is listed as "myhost:7575".
    postEvent(EVT_ADD_MANUAL_SERVER, HostPortPayload(host, entry.port));
    const wxString line = wxString::Format("%s:%d", host, int(entry.port));
    if (listBox && listBox->FindString(line, true) == wxNOT_FOUND)
        listBox->Append(line);
}

void SpecifyHubsDialogController::removeSelected(wxCommandEvent&)
{
    removeSelectedEntries();
}

void SpecifyHubsDialogController::removeSelectedEntries()
{
    wxArrayInt selections;
    if (!listBox || listBox->GetSelections(selections) == 0) {
        postEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX,
                  MessageBoxEvent(translate("PLEASE_SELECT_BEFORE_DELETE"), MessageBoxEvent::kDefaultStyle));
        return;
    }
    // The texts are copied before anything is deleted, because each deletion shifts the indexes
    // after it: with 0 and 1 selected, deleting 0 moves the second entry to 0.
    wxArrayString texts;
    for (int index : selections)
        texts.Add(listBox->GetString(unsigned(index)));
    for (const wxString& text : texts) {
        if (isSkyloomAddress(text)) {
            postEvent(EVT_REMOVE_MANUAL_SERVER_TEXT, StringPayload(text));
        } else {
            // Searches from the end, so the last colon separates the port: "myhost:7575" splits at
            // 6 into "myhost" and 7575, and a host that itself contains colons stays in one piece.
            int colon = text.Find(':', true);
            if (colon == wxNOT_FOUND) {
                // A hand-edited entry without a port names no server the lookup can remove.
                wxLogWarning("The manual server entry \"%s\" has no port and stays in the configuration", text);
            } else {
                long port = std::strtol(text.Mid(size_t(colon) + 1).utf8_str(), nullptr, 10);
                postEvent(EVT_REMOVE_MANUAL_SERVER, HostPortPayload(text.Left(size_t(colon)), int32_t(port)));
            }
        }
        // Looked up afresh by text, since earlier rounds of the loop may have moved the line.
        int found = listBox->FindString(text, false);
        if (found != wxNOT_FOUND)
            listBox->Delete(unsigned(found));
    }
}

void SpecifyHubsDialogController::onCharHook(wxKeyEvent& event)
{
    // The char hook sees keys before the focused control does. Delete is consumed here; every
    // other key must be skipped, or Enter, Escape and Tab would stop working in the dialog.
    if (event.GetKeyCode() == WXK_DELETE)
        removeSelectedEntries();
    else
        event.Skip();
}
