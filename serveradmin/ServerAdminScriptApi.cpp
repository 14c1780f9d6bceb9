// The script engine of the administration window and the names its script can call.
#include <algorithm>
#include <exception>
#include <stdexcept>

#include <wx/app.h>
#include <wx/bookctrl.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/filedlg.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/simplebook.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>
#include <wx/tokenzr.h>
#include <wx/xml/xml.h>
#include <wx/xrc/xmlres.h>

#include "core/AppPayloads.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Globals.h"
#include "serveradmin/ServerAdminController.h"
#include "serveradmin/base/AdminFiles.h"
#include "serveradmin/script/Engine.h"

namespace {
// Searches depth first in document order and returns the first match, so of two objects with the
// same name the earlier one wins. The starting node itself is not tested, only what lies below it.
// A null node gives nullptr, which lets an empty document pass through without a check by the
// caller.
wxXmlNode* findNamedObject(wxXmlNode* node, const wxString& name)
{
    for (wxXmlNode* child = node ? node->GetChildren() : nullptr; child; child = child->GetNext()) {
        if (child->GetType() != wxXML_ELEMENT_NODE)
            continue;
        if (child->GetName() == "object" && child->GetAttribute("name") == name)
            return child;
        if (wxXmlNode* found = findNamedObject(child, name))
            return found;
    }
    return nullptr;
}

// Returns the first text or CDATA child as UTF-8; later text pieces are not joined to it. Only
// when there is none does it descend into the first element child, so an object whose script sits
// in a nested property is still found. A node with neither gives an empty script. The node must
// not be null.
std::string nodeText(wxXmlNode* node)
{
    for (wxXmlNode* child = node->GetChildren(); child; child = child->GetNext())
        if (child->GetType() == wxXML_TEXT_NODE || child->GetType() == wxXML_CDATA_SECTION_NODE)
            return std::string(child->GetContent().utf8_str());
    // Some documents keep the script in the object's first property (a label).
    for (wxXmlNode* child = node->GetChildren(); child; child = child->GetNext())
        if (child->GetType() == wxXML_ELEMENT_NODE)
            return nodeText(child);
    return std::string();
}

void refused(const char* function, const std::string& path)
{
    wxLogError("%s: \"%s\" was not chosen by the user in this administration window; refused", function,
               wxString::FromUTF8(path));
}

// Passes the box on as an event instead of opening it here. The script gets no answer back, which
// is why YesNoMsgBox opens its own dialog.
void postMessageBox(const std::string& text, long style)
{
    postEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent(wxString::FromUTF8(text), style));
}
}

// Needs a loaded document. A missing script object or an exception during registration or
// evaluation is logged and gives false. The engine stays in the member afterwards because later
// work, such as the progress calls of getFileData, calls back into the script.
bool ServerAdminController::scriptDialogSetup()
{
    wxXmlNode* scriptNode = findNamedObject(document->GetRoot(), "script");
    if (!scriptNode) {
        wxLogError("There is no script associated with this admin gui!");
        return false;
    }
    try {
        engine = std::make_unique<qxscript::Engine>();
        registerTypes();
        registerControls();
        registerMessagesAndFiles();
        registerMembers();
        // Evaluation comes last because the top level of the script runs here and may already use
        // the registered types and functions.
        engine->eval(nodeText(scriptNode), "__EVAL__");
    } catch (const std::exception& e) {
        wxLogError("scriptDialogSetup caught script exception %s", wxString::FromUTF8(e.what()));
        return false;
    }
    return true;
}

// Declares the class relations first (base, then derived), then the names. The relations matter
// because many functions in registerMembers take a base class: a wxCheckBox reaches Enable through
// wxCheckBoxBase, wxWindow and wxWindowBase. A new control type needs its chain here as well as
// its name.
void ServerAdminController::registerTypes()
{
    qxscript::Engine& e = *engine;
    e.addBaseClass<wxWindowBase, wxWindow>();
    e.addBaseClass<wxWindow, wxBookCtrlBase>();
    e.addBaseClass<wxBookCtrlBase, wxSimplebook>();
    e.addBaseClass<wxWindow, wxControl>();
    e.addBaseClass<wxWindow, wxChoice>();
    e.addBaseClass<wxControl, wxTextCtrl>();
    // A combo box is at once a text field, a window and an item list, so each of these bases is
    // declared separately. Append, for example, takes a wxItemContainer, which is not a window.
    e.addBaseClass<wxTextEntry, wxComboBox>();
    e.addBaseClass<wxControl, wxComboBox>();
    e.addBaseClass<wxWindow, wxComboBox>();
    e.addBaseClass<wxItemContainer, wxComboBox>();
    e.addBaseClass<wxItemContainerImmutable, wxComboBox>();
    e.addBaseClass<wxItemContainer, wxChoice>();
    e.addBaseClass<wxItemContainerImmutable, wxChoice>();
    e.addBaseClass<wxWindow, wxCheckBoxBase>();
    e.addBaseClass<wxCheckBoxBase, wxCheckBox>();
    e.addBaseClass<wxTextCtrlBase, wxTextCtrl>();

    e.addType<wxWindow>("wxWindow");
    e.addType<wxChoice>("wxChoice");
    e.addType<wxString>("wxString");
    e.addType<wxBookCtrlBase>("wxBookCtrlBase");
    e.addType<wxSimplebook>("wxSimplebook");
    e.addType<wxTextEntry>("wxTextEntry");
    e.addType<wxTextCtrlBase>("wxTextCtrlBase");
    e.addType<wxTextCtrl>("wxTextCtrl");
    e.addType<wxStaticText>("wxStaticText");
    e.addType<wxComboBox>("wxComboBox");
    e.addType<wxButton>("wxButton");
    e.addType<wxControl>("wxControl");
    e.addType<wxCheckBoxBase>("wxCheckBoxBase");
    e.addType<wxCheckBox>("wxCheckBox");
    e.addType<wxItemContainer>("wxItemContainer");
    e.addType<wxItemContainerImmutable>("wxItemContainerImmutable");
    e.addType<wxStringTokenizer>("wxStringTokenizer");
    e.addType<wxRadioButton>("wxRadioButton");
}

// Looks only inside this run's dialog, so a control of the same name elsewhere in the program is
// not returned. Gives null when nothing matches.
wxWindow* ServerAdminController::getControl(const std::string& name)
{
    return wxWindow::FindWindowByName(wxString::FromUTF8(name), &dialog);
}

// Compares addresses without touching the object, since the script may hold a pointer to a
// tokenizer that is gone. A pointer that matches no entry, null included, throws.
wxStringTokenizer* ServerAdminController::liveTokenizer(wxStringTokenizer* tokenizer) const
{
    for (const auto& t : tokenizers)
        if (t.get() == tokenizer)
            return tokenizer;
    throw std::runtime_error("the tokenizer was deleted or never made");
}

void ServerAdminController::registerControls()
{
    qxscript::Engine& e = *engine;
    e.add("GetControl", [this](const std::string& n) { return getControl(n); });
    // Widens through a signed type, so -1 becomes the largest size_t. The script needs this
    // conversion for parameters such as the page number of a book's SetSelection.
    e.add("SizeT", [](int v) { return static_cast<size_t>(static_cast<long long>(v)); });
    // The length is passed along so that a zero byte inside the text does not end it early. Text
    // that is not valid UTF-8 comes out empty.
    e.add("wxString", [](const std::string& s) { return wxString::FromUTF8(s.data(), s.size()); });
    // This lookup and the ones below give null both when no control has the name and when it is of
    // another class.
    e.add("CheckBox", [this](const std::string& n) { return wxDynamicCast(getControl(n), wxCheckBox); });
    e.add("ComboBox", [this](const std::string& n) { return wxDynamicCast(getControl(n), wxComboBox); });
    e.add("RadioButton", [this](const std::string& n) { return wxDynamicCast(getControl(n), wxRadioButton); });
    e.add("Button", [this](const std::string& n) { return wxDynamicCast(getControl(n), wxButton); });
    e.add("Choice", [this](const std::string& n) { return wxDynamicCast(getControl(n), wxChoice); });
    e.add("TextCtrl", [this](const std::string& n) { return wxDynamicCast(getControl(n), wxTextCtrl); });
    e.add("Book", [this](const std::string& n) { return wxDynamicCast(getControl(n), wxBookCtrlBase); });
    e.add("StdString", [](const wxString& s) { return std::string(s.utf8_str()); });
    e.add("wxStringLen", [](const wxString& s) { return static_cast<int>(s.length()); });
    // Start and length count UTF-8 bytes, not characters. With "abcdef", start 2 and length 3 give
    // "cde", and a negative length gives the rest, "cdef". A start equal to the size is allowed
    // and gives an empty text; a length that is too large is cut at the end.
    e.add("SubStr", [](const std::string& s, int start, int length) {
        if (start < 0 || static_cast<size_t>(start) > s.size())
            throw std::out_of_range("SubStr: start " + std::to_string(start) + " is outside the text");
        return length < 0 ? s.substr(size_t(start)) : s.substr(size_t(start), size_t(length));
    });
    e.add("Log", [](const std::string& s) { wxLogMessage("%s", wxString::FromUTF8(s)); });
    e.add("LogError", [](const std::string& s) { wxLogError("%s", wxString::FromUTF8(s)); });
    // Three argument counts share one name; a callback or extra text that the script leaves out is
    // passed on as an empty string.
    e.add("RemoteExec", [this](const std::string& c, const std::string& cb, const std::string& x) {
        remoteExec(c, cb, x);
    });
    e.add("RemoteExec", [this](const std::string& c, const std::string& cb) { remoteExec(c, cb, std::string()); });
    e.add("RemoteExec", [this](const std::string& c) { remoteExec(c, std::string(), std::string()); });
    // The controller owns the tokenizer and the script gets a bare pointer. Holding each one
    // through unique_ptr keeps its address unchanged when the vector grows, and liveTokenizer
    // relies on that address.
    e.add("StringTokenizer", [this](const std::string& text, const std::string& delims) {
        tokenizers.push_back(
            std::make_unique<wxStringTokenizer>(wxString::FromUTF8(text), wxString::FromUTF8(delims)));
        return tokenizers.back().get();
    });
    e.add("HasMoreTokens", [this](wxStringTokenizer* t) { return liveTokenizer(t)->HasMoreTokens(); });
    e.add("GetNextToken", [this](wxStringTokenizer* t) { return liveTokenizer(t)->GetNextToken(); });
    // Deleting null does nothing, while a pointer that is not in the list throws into the script.
    e.add("DeleteStringTokenizer", [this](wxStringTokenizer* t) {
        if (!t)
            return;
        auto it = std::find_if(tokenizers.begin(), tokenizers.end(), [t](const auto& p) { return p.get() == t; });
        if (it == tokenizers.end())
            throw std::runtime_error("the tokenizer was deleted already");
        tokenizers.erase(it);
    });
}

void ServerAdminController::registerMessagesAndFiles()
{
    qxscript::Engine& e = *engine;
    e.add("ErrorMsgBox", [](const std::string& s) { postMessageBox(s, wxOK | wxICON_ERROR); });
    e.add("InfoMsgBox", [](const std::string& s) { postMessageBox(s, wxOK | wxICON_INFORMATION); });
    e.add("YesNoMsgBox", [](const std::string& s) {
        wxMessageDialog box(nullptr, wxString::FromUTF8(s), kDisplayName, wxYES_NO | wxICON_QUESTION);
        return box.ShowModal() == wxID_YES;
    });
    // Cancel returns the value that was passed in, so the script cannot tell it from OK on an
    // unchanged text.
    e.add("GetTextInput", [this](const std::string& prompt, const std::string& value) {
        wxTextEntryDialog entry(&dialog, wxString::FromUTF8(prompt), kDisplayName, wxString::FromUTF8(value),
                                wxOK | wxCANCEL | wxCENTRE);
        return entry.ShowModal() == wxID_OK ? std::string(entry.GetValue().utf8_str()) : value;
    });
    // Trims the ends first, then drops line breaks left inside, joining the lines without a space.
    // For two spaces, "a", CR, LF, "b" and a space, b is 2 and the last kept index 5, so four
    // characters remain and become "ab". Text of white space alone must be caught before substr,
    // which would throw on npos.
    e.add("RemoveCRLFAndTrim", [](const std::string& s) {
        const char* ws = " \t\r\n\v\f";
        const size_t b = s.find_first_not_of(ws);
        std::string t = b == std::string::npos ? std::string() : s.substr(b, s.find_last_not_of(ws) - b + 1);
        t.erase(std::remove_if(t.begin(), t.end(), [](char c) { return c == '\r' || c == '\n'; }), t.end());
        return t;
    });
    // The path must equal, character for character, one the user chose for saving; a file chosen
    // only for opening is refused. False stands for a refusal as well as for a failed write, but
    // only the refusal is logged here.
    e.add("AppendFile", [this](const std::string& path, const std::string& hex) {
        if (!picked.mayWrite(path)) {
            refused("AppendFile", path);
            return false;
        }
        return serveradmin::appendHexToFile(path, hex);
    });
    e.add("DeleteFile", [this](const std::string& path) {
        if (!picked.mayWrite(path)) {
            refused("DeleteFile", path);
            return false;
        }
        return serveradmin::deleteRegularFile(path);
    });
    e.add("SelectFileForSave", [this](const std::string& defaultFile, const std::string& wildcard) {
        return selectFile(true, defaultFile, wildcard);
    });
    e.add("SelectFileForOpen", [this](const std::string& wildcard) { return selectFile(false, "", wildcard); });
    // A file chosen either way may be measured. The result 0 is ambiguous: it means refused, not a
    // readable regular file, or really empty.
    e.add("GetFileSize", [this](const std::string& path) -> unsigned long {
        uint64_t size = 0;
        if (!picked.mayStat(path)) {
            refused("GetFileSize", path);
            return 0;
        }
        // The whole size: a 4 GiB + 1 file must not pass a free-space check as 1 byte.
        return serveradmin::regularFileSize(path, size) ? static_cast<unsigned long>(size) : 0;
    });
    e.add("GetFileData", [this](const std::string& path) { return getFileData(path); });
    e.add("ShowPopupMenu", [this](const std::string& name) { return showPopupMenu(name); });
    e.add("GetAdminPassword", [this]() { return getAdminPassword(); });
    e.add("SetAdminPassword", [this](const std::string& p) { setAdminPassword(p); });
}

// The functions that act on a control take it as their first parameter. Names such as SetValue and
// GetValue are registered several times, and the type of that first parameter tells the versions
// apart.
void ServerAdminController::registerMembers()
{
    qxscript::Engine& e = *engine;
    e.add("SetSelection", [](wxChoice& c, int i) { c.SetSelection(i); });
    e.add("GetSelection", [](wxChoice& c) { return c.GetSelection(); });
    e.add("SetSelection", [](wxBookCtrlBase& b, size_t page) { return b.SetSelection(page); });
    e.add("IsChecked", [](wxCheckBoxBase& c) { return c.IsChecked(); });
    e.add("SetValue", [](wxCheckBox& c, bool v) { c.SetValue(v); });
    e.add("Enable", [](wxWindowBase& w, bool v) { return w.Enable(v); });
    e.add("Close", [](wxWindowBase& w, bool force) { return w.Close(force); });
    // Empties both the list and the text field, so no earlier entry stays visible when the script
    // fills the list again.
    e.add("Clear", [](wxComboBox& c) {
        c.Clear();
        c.SetValue(wxString());
    });
    e.add("Append", [](wxItemContainer& c, const wxString& s) { c.Append(s); });
    e.add("SetStringSelection", [](wxItemContainerImmutable& c, const wxString& s) { c.SetStringSelection(s); });
    e.add("GetClientVersion", []() { return std::string("6.0.2"); });
    e.add("SetValue", [](wxComboBox& c, const wxString& s) { c.SetValue(s); });
    e.add("GetValue", [](wxComboBox& c) { return c.GetValue(); });
    e.add("SetValue", [](wxRadioButton& r, bool v) { r.SetValue(v); });
    e.add("GetValue", [](wxRadioButton& r) { return r.GetValue(); });
    e.add("GetValue", [](wxTextCtrl& t) { return t.GetValue(); });
    e.add("SetValue", [](wxTextCtrlBase& t, const wxString& s) { t.SetValue(s); });
    e.add("SetLabel", [](wxButton& b, const std::string& s) { b.SetLabel(wxString::FromUTF8(s)); });
}

namespace {
// One chooser shared by all controllers, created on first use so that it exists whenever
// setFileChooser is called. While it is empty, selectFile opens the toolkit's dialog; setting an
// empty function brings that back.
ServerAdminController::FileChooser& fileChooser()
{
    static ServerAdminController::FileChooser chooser;
    return chooser;
}
}

void ServerAdminController::setFileChooser(FileChooser chooser)
{
    fileChooser() = std::move(chooser);
}

// Gets a path from the user and records it in picked, which is what later lets the script's file
// functions accept it. The returned string is the very one recorded, so the script must hand it
// back unchanged. An installed chooser does not receive the wildcard.
std::string ServerAdminController::selectFile(bool forSave, const std::string& defaultFile,
                                              const std::string& wildcard)
{
    std::string path;
    if (fileChooser()) {
        path = fileChooser()(forSave, defaultFile);
    } else {
        wxFileDialog chooser(parent, forSave ? "Save File" : "Select File", wxEmptyString,
                             wxString::FromUTF8(defaultFile), wxString::FromUTF8(wildcard),
                             forSave ? (wxFD_SAVE | wxFD_OVERWRITE_PROMPT) : (wxFD_OPEN | wxFD_FILE_MUST_EXIST),
                             wxDefaultPosition, wxDefaultSize, "filedlg");
        if (chooser.ShowModal() == wxID_CANCEL)
            return std::string();
        path = chooser.GetPath().utf8_string();
    }
    // An empty path from the chooser means Cancel and must not be recorded, or the empty string
    // would count as a picked file.
    if (path.empty())
        return path;
    // The two kinds of permission stay apart: a save path may be written and deleted but not read
    // by GetFileData, and an open path the reverse. Choosing the same file both ways grants both.
    if (forSave)
        picked.pickedForSave(path);
    else
        picked.pickedForOpen(path);
    return path;
}

// Checks the permission, then lets fileDataText read the file and turn it into escaped text,
// reporting progress to the script on the way. A refusal or a failed read is logged and gives an
// empty string, the same as an empty file.
std::string ServerAdminController::getFileData(const std::string& path)
{
    if (!picked.mayRead(path)) {
        refused("GetFileData", path);
        return std::string();
    }
    bool progressFailed = false;
    std::string text;
    auto progress = [&](uint64_t index, uint64_t total) {
        // Keeps the window responsive (and answers flowing) while a firmware image is read.
        if (wxTheApp)
            wxTheApp->Yield(true);
        if (progressFailed)
            return;
        try {
            // Rounded down and passed as decimal text. With 1000000 bytes the calls come at index
            // 0 and 655350 and report "0" and "65"; 100 is never reported because the index stays
            // below the total. An empty file causes no call, so there is no division by zero.
            const auto percent = static_cast<unsigned long long>(double(index) * 100.0 / double(total));
            engine->call("GetFileDataProgressCallback", std::to_string(percent));
        } catch (const std::exception&) {
            // A missing or failing callback does not stop the read. It is just not called again,
            // while the window keeps handling events.
            progressFailed = true;
        }
    };
    if (!serveradmin::fileDataText(path, text, progress)) {
        wxLogError("GetFileData: \"%s\" could not be read whole (or is larger than %llu bytes)",
                   wxString::FromUTF8(path), static_cast<unsigned long long>(serveradmin::kMaxFileDataBytes));
        return std::string();
    }
    return text;
}

// Shows a menu of the server's document over the dialog and waits for the choice. The script gets
// the item's resource name rather than its number, since numbers are assigned at run time. An
// unknown menu and a dismissed one both give an empty string.
std::string ServerAdminController::showPopupMenu(const std::string& name)
{
    // LoadMenu hands over a new menu, which the pointer deletes on every way out.
    std::unique_ptr<wxMenu> menu(resource ? resource->LoadMenu(wxString::FromUTF8(name)) : nullptr);
    if (!menu)
        return std::string();
    const int id = dialog.GetPopupMenuSelectionFromUser(*menu);
    if (id == wxID_NONE)
        return std::string();
    // The lookup is static because the toolkit keeps resource names and ids in one table for all
    // resource sets, this private one included.
    return std::string(wxXmlResource::FindXRCIDById(id).utf8_str());
}
