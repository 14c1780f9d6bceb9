#pragma once
// The administration window's test bench: a test document, a stand-in for the server's end
// of the encrypted channel (its own decryption of every request) and answers to the modal
// dialogs the run opens (password prompt, file dialogs, message boxes, text prompts).

#include <functional>
#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/modalhook.h>

#include "core/AppPayloads.h"
#include "core/RequestPayloads.h"

// What the server received, decrypted with the key it holds.
struct SeenRequest {
    int eventId;
    uint32_t connectionId;
    std::string cipher;
};

class AdminServerStandIn {
public:
    AdminServerStandIn();
    ~AdminServerStandIn();
    std::vector<SeenRequest> requests;
    std::vector<std::string> messageBoxes;
    // Decrypts request i with the password and splits it: command, callback, extra.
    std::vector<std::string> command(size_t i, const std::string& password) const;
    // Queues an answer as the server link would deliver it.
    static void answer(const std::string& password, const std::string& result, const std::string& callback,
                       const std::string& extra);
    static void answerRaw(const std::string& cipher);

private:
    void handleEvent(wxThreadEvent& event);
};

class ModalAnswers : public wxModalDialogHook {
public:
    ModalAnswers();
    ~ModalAnswers() override;
    std::string password = "secret";
    bool cancelPassword = false;
    std::string filePath;           // empty: the file dialog is cancelled
    bool answerYes = true;
    std::string typedText = "typed";
    bool confirmTextInput = true;
    std::function<void(wxDialog*)> scenario;  // runs inside the administration dialog's modal loop
    int adminDialogsShown = 0;
    std::vector<std::string> prompts;

protected:
    int Enter(wxDialog* dialog) override;
};

// The test document: a few buttons, a choice, a check box, a text field, a radio button,
// a popup menu and the script, encrypted with the password.
std::string testDocument(const std::string& script, bool withScript = true);
StartServerAdminPayload encryptedPayload(const std::string& document, const std::string& password);
