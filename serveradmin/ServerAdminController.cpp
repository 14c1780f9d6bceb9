/*
 * Runs one administration window inside the constructor: it asks for the password, decrypts and
 * checks the server's document, translates it, loads it as an XRC resource, lets the script set up
 * the dialog and shows that modally until it is closed. A step that fails returns early, and the
 * flags ownsRun, bound and xrcLoaded tell the destructor what there is to undo. The parsed
 * document is kept beside the resource because the controls are bound by walking it.
 */
#include "serveradmin/ServerAdminController.h"

#include <algorithm>
#include <cstring>

#include <wx/app.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/textdlg.h>
#include <wx/tokenzr.h>
#include <wx/xml/xml.h>
#include <wx/xrc/xmlres.h>

#include "core/AppPayloads.h"
#include "core/EmbeddedResource.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Translation.h"
#include "serveradmin/base/AdminCipher.h"
#include "serveradmin/base/AdminDocument.h"
#include "serveradmin/base/AdminMessage.h"
#include "serveradmin/script/Engine.h"

namespace {
bool running = false;

// Finds the object of that name in the document, nested objects too.
wxXmlNode* findObject(wxXmlNode* node, const wxString& name, bool nested)
{
    // Goes depth first in document order, so the first match wins. The start node itself is not
    // tested, and a null one gives null.
    for (wxXmlNode* child = node ? node->GetChildren() : nullptr; child; child = child->GetNext()) {
        if (child->GetType() != wxXML_ELEMENT_NODE)
            continue;
        if ((child->GetName() == "object" || child->GetName() == "object_ref") && child->GetAttribute("name") == name)
            return child;
        if (nested)
            if (wxXmlNode* found = findObject(child, name, true))
                return found;
    }
    return nullptr;
}

// The deepest element nesting in the text (CDATA, comments and declarations skipped); the
// document tree is walked recursively, so a hostile document must not nest without bound.
size_t nestingDepth(const std::string& text)
{
    size_t depth = 0, deepest = 0, i = 0;
    auto skipTo = [&](const char* end) {
        const size_t e = text.find(end, i);
        // A missing end mark moves i to the end of the text, which ends the loop below.
        i = e == std::string::npos ? text.size() : e + std::strlen(end);
    };
    while ((i = text.find('<', i)) != std::string::npos) {
        if (text.compare(i, 9, "<![CDATA[") == 0)
            skipTo("]]>");
        else if (text.compare(i, 4, "<!--") == 0)
            skipTo("-->");
        else if (text.compare(i, 2, "<?") == 0 || text.compare(i, 2, "<!") == 0)
            skipTo(">");
        else if (text.compare(i, 2, "</") == 0) {
            // Subtracts 1 or 0, so a stray closing tag cannot wrap the unsigned depth.
            depth -= depth > 0;
            skipTo(">");
        } else {
            skipTo(">");
            // i stands just past the '>', so this looks at the character before it. In
            // "<a><b/></a>" only the outer element adds a level, and the result is 1.
            if (i >= 2 && text[i - 2] != '/')
                deepest = std::max(deepest, ++depth);
        }
    }
    return deepest;
}
constexpr size_t kMaxNesting = 200;
}

bool ServerAdminController::isRunning()
{
    return running;
}

ServerAdminController::ServerAdminController(wxWindow* parentWindow, const StartServerAdminPayload& payload)
    : parent(parentWindow)
{
    // ownsRun stays false here, so destroying this object does not clear the flag of the window
    // already open.
    if (running) {
        wxLogError("An administration window is open already; the server's request is ignored");
        return;
    }
    // Set before run(), whose modal dialogs keep handling events, among which a second start
    // request may come.
    running = true;
    ownsRun = true;
    run(payload);
}

void ServerAdminController::run(const StartServerAdminPayload& payload)
{
    wxPasswordEntryDialog prompt(parent, translate("ENTER_ADMIN_PASSWORD"), "Enter Password", wxEmptyString,
                                 wxOK | wxCANCEL | wxCENTRE);
    if (prompt.ShowModal() != wxID_OK)
        return;
    adminPassword = prompt.GetValue();

    const std::string password(adminPassword.utf8_str());
    std::string plain;
    // The tests stop at the first failure. Decryption alone does not prove the password right, so
    // the result must also contain the XML marker.
    if (!serveradmin::isUsableAdminPassword(password) ||
        !serveradmin::adminDecrypt(password, payload.data.data(), payload.data.size(), plain) ||
        !serveradmin::containsXmlMarker(reinterpret_cast<const uint8_t*>(plain.data()), plain.size())) {
        passwordIncorrect();
        return;
    }
    if (plain.size() > kMaxDocumentBytes) {
        wxLogError("The administration document of %zu bytes is larger than %zu bytes; it is not loaded", plain.size(),
                   kMaxDocumentBytes);
        return;
    }
    // remoteExec sends its requests with this id, so it must be set before the script's setup can
    // run any command.
    connectionId = payload.connectionId;
    if (!serveradmin::isValidUtf8(plain))
        plain.clear();  // not UTF-8: an empty document, refused below

    const std::string language(getEmbeddedResource("ServerAdmin_language.txt").utf8_str());
    std::string text = serveradmin::translateDocument(language, plain, std::string(currentLanguage().utf8_str()));
    text = serveradmin::patchOldScripts(std::move(text));

    if (!loadDocument(text)) {
        wxLogError("serverAdmin failed to load, did you enter the correct password?");
        // A wrong key can pass the "xml" test by chance: tell the user as well.
        passwordIncorrect();
        return;
    }
    if (!resource->LoadDialog(&dialog, parent, "mainDialog")) {
        wxLogError("No serverAdminDialog found in admin script!");
        return;
    }
    if (!scriptDialogSetup())
        return;
    wxTheApp->Bind(wxEVT_THREAD, &ServerAdminController::handleRemoteExecResponse, this, EVT_REMOTE_EXEC_RESPONSE);
    bound = true;
    // The control handlers use engine without a null test, so they are bound only after the
    // script's setup has succeeded.
    bindControlEvents(findObject(document->GetRoot(), "mainDialog", true));

    // The language file's loader trims the blank that ends "Tarrowbox Configuration for ".
    wxString title = translate("TARROWBOX_CONFIG_FOR");
    if (!title.empty() && title.Last() < 0x80 && wxIsalnum(title.Last()))
        title += ' ';
    dialog.SetTitle(title + payload.connectionName);
    dialog.Centre(wxBOTH);
    dialog.Show();
    dialog.Iconize(false);
    dialog.Raise();
    dialog.ShowModal();
}

bool ServerAdminController::loadDocument(const std::string& text)
{
    if (text.empty())
        return false;
    // Exactly 200 levels pass and 201 do not. The test comes before the parser and the recursive
    // walks over the tree.
    if (nestingDepth(text) > kMaxNesting) {
        wxLogError("The administration document nests deeper than %zu elements; it is not loaded", kMaxNesting);
        return false;
    }
    auto doc = std::make_unique<wxXmlDocument>();
    {
        // The parser's own complaints would open a log window; the caller logs one line.
        wxLogNull quiet;
        wxMemoryInputStream in(text.data(), text.size());
        if (!doc->Load(in, "UTF-8") || !doc->GetRoot())
            return false;
    }
    resource = std::make_unique<wxXmlResource>(wxXRC_NO_RELOADING);
    resource->InitAllHandlers();
    // LoadDocument takes ownership of the document it is given, so it gets a copy and doc remains
    // for binding the controls. The destructor unloads it by this same name.
    if (!resource->LoadDocument(new wxXmlDocument(*doc), "ServerAdmin.xrc"))
        return false;
    document = std::move(doc);
    xrcLoaded = true;
    return true;
}

void ServerAdminController::passwordIncorrect()
{
    postEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX,
              MessageBoxEvent(translate("TARROWBOX_PASSWORD_INCORRECT"), wxOK | wxICON_ERROR));
}

ServerAdminController::~ServerAdminController()
{
    // Unbound first, so that no answer from the server can reach this object while the engine and
    // the resource are taken down.
    if (bound)
        wxTheApp->Unbind(wxEVT_THREAD, &ServerAdminController::handleRemoteExecResponse, this,
                         EVT_REMOTE_EXEC_RESPONSE);
    engine.reset();
    tokenizers.clear();
    if (xrcLoaded)
        resource->Unload("ServerAdmin.xrc");
    resource.reset();
    if (ownsRun)
        running = false;
}
