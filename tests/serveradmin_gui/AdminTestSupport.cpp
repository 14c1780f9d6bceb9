/*
 * Plays both partners of an administration window run: the server behind the encrypted channel and
 * the user in front of the dialogs. Requests leave the client as application events, are stored
 * still encrypted, and are decrypted only when a test asks for one with the password valid at that
 * point. Answers go the other way, encrypted and posted as responses for the event loop to
 * deliver. Modal dialogs are answered by a hook before they open, except the administration
 * dialog, which does open and runs the test's scenario inside its own modal loop. Both objects
 * register themselves globally, so they must live as long as the run and undo the registration at
 * their end.
 */
#include "tests/serveradmin_gui/AdminTestSupport.h"

#include <wx/app.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/textdlg.h>

#include "core/EventBus.h"
#include "core/Events.h"
#include "serveradmin/ServerAdminController.h"
#include "serveradmin/base/AdminCipher.h"
#include "serveradmin/base/AdminMessage.h"

AdminServerStandIn::AdminServerStandIn()
{
    // Binding to the application object means wxTheApp must exist before this object is created.
    for (int id : {EVT_ENCRYPTED_REQUEST, EVT_SET_ADMIN_PASSWORD, EVT_DISPLAY_SINGLE_MESSAGE_BOX})
        wxTheApp->Bind(wxEVT_THREAD, &AdminServerStandIn::handleEvent, this, id);
}

AdminServerStandIn::~AdminServerStandIn()
{
    // The ids, method and object must match those of the constructor, or the application would go
    // on calling an object that is gone.
    for (int id : {EVT_ENCRYPTED_REQUEST, EVT_SET_ADMIN_PASSWORD, EVT_DISPLAY_SINGLE_MESSAGE_BOX})
        wxTheApp->Unbind(wxEVT_THREAD, &AdminServerStandIn::handleEvent, this, id);
}

void AdminServerStandIn::handleEvent(wxThreadEvent& event)
{
    // Message boxes arrive as events too. Their texts are collected in order, and the return keeps
    // them out of the request list.
    if (event.GetId() == EVT_DISPLAY_SINGLE_MESSAGE_BOX) {
        if (auto box = payloadOf<MessageBoxEvent>(event))
            messageBoxes.push_back(box->message.utf8_string());
        return;
    }
    // Commands and password changes carry the same payload type, so the event id is kept to tell
    // them apart.
    if (auto r = payloadOf<EncryptedRequest>(event))
        requests.push_back({event.GetId(), r->connectionId, std::string(r->data.begin(), r->data.end())});
}

// Problems come back as a single text in brackets instead of an empty vector. A test can therefore
// read element 0 without a check, and a failed comparison shows what happened.
std::vector<std::string> AdminServerStandIn::command(size_t i, const std::string& password) const
{
    if (i >= requests.size())
        return {"(no request)"};
    std::string plain;
    serveradmin::adminDecrypt(password, reinterpret_cast<const uint8_t*>(requests[i].cipher.data()),
                              requests[i].cipher.size(), plain);
    // Requests and answers share one layout, so the answer parser can split a request as well.
    auto t = serveradmin::parseAdminAnswer(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
    if (!t)
        return {"(malformed)"};
    return {t->first, t->callback, t->extra};
}

// Uses the request builder, with the result in the place of the command.
void AdminServerStandIn::answer(const std::string& password, const std::string& result, const std::string& callback,
                                const std::string& extra)
{
    std::string cipher;
    serveradmin::adminEncrypt(password, serveradmin::buildAdminRequest(result, callback, extra), cipher);
    answerRaw(cipher);
}

// Takes the bytes as they are, so a test can also send an answer whose lengths do not fit its
// content. The answer takes effect only when the event loop runs.
void AdminServerStandIn::answerRaw(const std::string& cipher)
{
    RemoteExecResponse response;
    response.data.assign(cipher.begin(), cipher.end());
    postEvent(EVT_REMOTE_EXEC_RESPONSE, response);
}

ModalAnswers::ModalAnswers()
{
    Register();
    // The lambda reads filePath at each call, so a scenario can change the picked file between two
    // clicks. Open and save get the same path.
    ServerAdminController::setFileChooser([this](bool, const std::string&) { return filePath; });
}

ModalAnswers::~ModalAnswers()
{
    // The chooser holds a pointer to this object and must be removed before the object goes.
    ServerAdminController::setFileChooser(nullptr);
    Unregister();
}

// wxWidgets calls this before a modal dialog is shown. Any result other than wxID_NONE becomes the
// dialog's result and it never appears.
int ModalAnswers::Enter(wxDialog* dialog)
{
    // The password dialog derives from wxTextEntryDialog, so it has to be tested first; otherwise
    // it would get typedText and be listed as a prompt.
    if (auto* pw = dynamic_cast<wxPasswordEntryDialog*>(dialog)) {
        if (cancelPassword)
            return wxID_CANCEL;
        pw->SetValue(wxString::FromUTF8(password));
        return wxID_OK;
    }
    if (auto* text = dynamic_cast<wxTextEntryDialog*>(dialog)) {
        prompts.push_back("text entry");
        text->SetValue(wxString::FromUTF8(typedText));
        return confirmTextInput ? wxID_OK : wxID_CANCEL;
    }
    if (auto* file = dynamic_cast<wxFileDialog*>(dialog)) {
        if (filePath.empty())
            return wxID_CANCEL;
        file->SetPath(wxString::FromUTF8(filePath));
        return wxID_OK;
    }
    if (auto* box = dynamic_cast<wxMessageDialog*>(dialog)) {
        prompts.push_back(box->GetMessage().utf8_string());
        return answerYes ? wxID_YES : wxID_NO;
    }
    if (dialog->GetName() == "mainDialog") {
        ++adminDialogsShown;
        if (scenario) {
            // The scenario is copied into the queued call, so a later change to the member does
            // not affect it. CallAfter delays it until the dialog's modal loop handles events.
            auto run = scenario;
            wxTheApp->CallAfter([run, dialog]() {
                run(dialog);
                // The scenario may have closed the dialog already, and EndModal is allowed only
                // while it is modal. A scenario that stops early at a failed ASSERT still gets its
                // dialog closed here.
                if (dialog->IsModal())
                    dialog->EndModal(wxID_CANCEL);
            });
        } else {
            wxTheApp->CallAfter([dialog]() { dialog->EndModal(wxID_CANCEL); });
        }
    }
    return wxID_NONE;
}

// The script goes into the CDATA block unchanged, so it must not contain the sequence that ends
// such a block. Without a script the document stays well formed and only lacks that object.
std::string testDocument(const std::string& script, bool withScript)
{
    std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<resource xmlns=\"http://www.wxwidgets.org/wxxrc\" version=\"2.5.3.0\">\n"
        "<object class=\"wxDialog\" name=\"mainDialog\">\n"
        " <title>Admin</title>\n"
        " <object class=\"wxBoxSizer\"><orient>wxVERTICAL</orient>\n"
        "  <object class=\"sizeritem\"><object class=\"wxButton\" name=\"btnUptime\"><label>Uptime</label></object></object>\n"
        "  <object class=\"sizeritem\"><object class=\"wxButton\" name=\"btnPassword\"><label>Change Admin password...</label></object></object>\n"
        "  <object class=\"sizeritem\"><object class=\"wxButton\" name=\"btnFiles\"><label>Save Server Log</label></object></object>\n"
        "  <object class=\"sizeritem\"><object class=\"wxButton\" name=\"btnClose\"><label>Reboot Server</label></object></object>\n"
        "  <object class=\"sizeritem\"><object class=\"wxChoice\" name=\"choiceMode\">\n"
        "   <content><item>standalone</item><item>part of an existing network</item></content></object></object>\n"
        "  <object class=\"sizeritem\"><object class=\"wxCheckBox\" name=\"chkSsh\"><label>Enable/Disable SSH</label></object></object>\n"
        "  <object class=\"sizeritem\"><object class=\"wxRadioButton\" name=\"radioWired\"><label>Enable Wired LAN</label></object></object>\n"
        "  <object class=\"sizeritem\"><object class=\"wxTextCtrl\" name=\"txtName\"><value>tarrow</value></object></object>\n"
        " </object>\n"
        "</object>\n"
        "<object class=\"wxMenu\" name=\"popupMenu\"><object class=\"wxMenuItem\" name=\"menuReboot\"><label>Reboot</label></object></object>\n";
    if (withScript)
        doc += "<object class=\"script\" name=\"script\"><![CDATA[" + script + "]]></object>\n";
    doc += "</resource>\n";
    return doc;
}

StartServerAdminPayload encryptedPayload(const std::string& document, const std::string& password)
{
    // The document is encrypted as it is, without the length fields that requests and answers
    // have.
    std::string cipher;
    serveradmin::adminEncrypt(password, document, cipher);
    StartServerAdminPayload p;
    p.data.assign(cipher.begin(), cipher.end());
    p.connectionId = 7;
    p.connectionName = "fake-server";
    return p;
}
