#pragma once
// One run of a server's administration window: password prompt, decryption of the server's
// dialog document, translation and patches, the modal dialog and its script. The whole run
// takes place in the constructor; the destructor undoes everything it registered.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <wx/dialog.h>
#include <wx/object.h>
#include <wx/string.h>

#include "core/RequestPayloads.h"
#include "serveradmin/base/AdminFiles.h"

class wxXmlNode;
class wxXmlDocument;
class wxXmlResource;
class wxThreadEvent;
class wxCommandEvent;
class wxStringTokenizer;
namespace qxscript {
class Engine;
}

class ServerAdminController : public wxObject {
public:
    ServerAdminController(wxWindow* parent, const StartServerAdminPayload& payload);
    ~ServerAdminController() override;
    ServerAdminController(const ServerAdminController&) = delete;
    ServerAdminController& operator=(const ServerAdminController&) = delete;

    // Stands in for the toolkit's file dialog (the native one keeps its choice inside GTK
    // until a user picks): returns the chosen path or "" for Cancel. Tests set it.
    using FileChooser = std::function<std::string(bool forSave, const std::string& defaultFile)>;
    static void setFileChooser(FileChooser chooser);

    // Only one run at a time: the modal loops let a second request through.
    static bool isRunning();
    // Largest decrypted document accepted.
    static constexpr size_t kMaxDocumentBytes = size_t(8) << 20;

    void handleRemoteExecResponse(wxThreadEvent& event);
    void handleButtonClicked(wxCommandEvent& event);
    void handleRadioButtonClicked(wxCommandEvent& event);
    void handleChoiceSelected(wxCommandEvent& event);
    void handleCheckBoxClicked(wxCommandEvent& event);

    // Script-visible functions of the channel.
    void remoteExec(const std::string& command, const std::string& callback, const std::string& extra);
    void setAdminPassword(const std::string& newPassword);
    std::string getAdminPassword() const;

private:
    void run(const StartServerAdminPayload& payload);
    bool loadDocument(const std::string& text);
    bool scriptDialogSetup();
    void registerTypes();
    void registerControls();
    void registerMessagesAndFiles();
    void registerMembers();
    void bindControlEvents(wxXmlNode* node);
    void passwordIncorrect();
    wxWindow* getControl(const std::string& name);
    wxStringTokenizer* liveTokenizer(wxStringTokenizer* tokenizer) const;
    std::string getFileData(const std::string& path);
    std::string selectFile(bool forSave, const std::string& defaultFile, const std::string& wildcard);
    std::string showPopupMenu(const std::string& name);

    std::unique_ptr<qxscript::Engine> engine;
    wxDialog dialog;
    int32_t connectionId = 0;
    wxString adminPassword;
    bool xrcLoaded = false;
    wxWindow* parent;
    bool bound = false;
    bool ownsRun = false;
    // The server's document in a resource set of its own: its names never meet the
    // program's own resources, and nothing global stays behind.
    std::unique_ptr<wxXmlResource> resource;
    std::unique_ptr<wxXmlDocument> document;
    serveradmin::PickedFiles picked;
    std::vector<std::unique_ptr<wxStringTokenizer>> tokenizers;
    std::set<std::pair<int, int>> boundControls;  // (event type, id): each bound once
};
