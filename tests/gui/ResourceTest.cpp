// The window resource: it loads, every object the code names exists with its class, and
// the language table covers every key it and the window code use.
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <wx/dialog.h>
#include <wx/menu.h>
#include <wx/xrc/xmlres.h>

#include "core/EmbeddedResource.h"
#include "core/Translation.h"
#include "gui/DeviceLabels.h"
#include "gui/MainFrame.h"
#include "gui/UserInterfaceResource.h"
#include "tests/gui/GuiTestSupport.h"

namespace {
// Collects the keys of the embedded language table in the order they stand in the text, duplicates
// included. It reads up to the first line without an equals sign, so only the leading section
// counts. The order is kept because the key test below uses it as the order of replacement;
// englishKeys() is the plain lookup form.
std::vector<std::string> englishKeyOrder()
{
    std::vector<std::string> keys;
    std::istringstream in(std::string(getEmbeddedResource("language.txt").utf8_str()));
    std::string line;
    // The first line is dropped without being looked at, so a key placed there would be missed by
    // every test here.
    std::getline(in, line);
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        // A blank line also has no equals sign, so it ends the section too.
        if (eq == std::string::npos)
            break;
        std::string key = line.substr(0, eq);
        // For "KEY  " the last character that is not blank is at index 2, so erasing starts at 3.
        // If the key is blank throughout, find_last_not_of gives npos, and npos + 1 wraps to 0,
        // which leaves an empty key.
        key.erase(key.find_last_not_of(" \t") + 1);
        keys.push_back(key);
    }
    return keys;
}

// Gives up order and duplicates in exchange for quick membership checks.
std::set<std::string> englishKeys()
{
    auto order = englishKeyOrder();
    return std::set<std::string>(order.begin(), order.end());
}

// The cast matters: std::isalnum is undefined for negative values, and bytes of non-ASCII UTF-8
// text are negative where char is signed.
bool wordChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Upper-snake words (with at least one "_") that stand alone in a text.
std::set<std::string> keysIn(const std::string& text)
{
    std::set<std::string> found;
    // The header has no increment because each pass moves i itself, either past one separator or
    // to the end of the word just read. Words are therefore taken whole, and a key inside a longer
    // word is not reported.
    for (size_t i = 0; i < text.size();) {
        if (!wordChar(text[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && wordChar(text[end]))
            ++end;
        std::string word = text.substr(i, end - i);
        // "MENU_ITEM2" qualifies. "OK" fails for want of an underscore, and "wxID_OK" fails on its
        // lower-case start. The word has at least one character here, so word[0] is valid.
        bool key = word.find('_') != std::string::npos && word[0] >= 'A' && word[0] <= 'Z' &&
                   word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string::npos;
        if (key)
            found.insert(word);
        i = end;
    }
    return found;
}

// The texts of the elements a user sees.
std::string visibleTexts(const std::string& xrc)
{
    std::string out;
    // This is a text search and not an XML parse: only opening tags without attributes match, and
    // entities stay as written. The results are grouped by tag, not in document order.
    for (const char* tag : {"label", "title", "value", "url"}) {
        const std::string open = std::string("<") + tag + ">", close = std::string("</") + tag + ">";
        for (size_t at = xrc.find(open); at != std::string::npos; at = xrc.find(open, at + 1)) {
            size_t begin = at + open.size(), end = xrc.find(close, begin);
            // The newline keeps the last word of one text from joining the first word of the next,
            // which would hide both from keysIn(). An opening tag with no closing tag after it
            // adds nothing.
            if (end != std::string::npos)
                out += xrc.substr(begin, end - begin) + "\n";
        }
    }
    return out;
}

const std::set<std::string> kNotKeys = {"INSTALLUNINSTALLSERVICEMENUITEM"};

// One expected object: the resource name of its top-level window, its own name inside that window,
// and the wxWidgets class name it must have.
struct Named {
    const char* window;
    const char* name;
    const char* cls;
};
// Names such as "panel1" and "okButton" occur in several dialogs, so an entry is identified by
// window and name together. A new dialog needs no other registration, because the test loads a
// window at the first entry that mentions it.
const Named kControls[] = {
    {"mainFrame", "treeCtrl", "QXTreeCtrl"},
    {"aboutDialog", "applicationLabel", "wxStaticText"}, {"aboutDialog", "descriptionLabel", "wxStaticText"},
    {"aboutDialog", "copyrightLabel", "wxStaticText"}, {"aboutDialog", "websiteLabel", "wxHyperlinkCtrl"},
    {"aboutDialog", "licenseTextBox", "wxTextCtrl"}, {"aboutDialog", "statisticsButton", "wxButton"},
    {"aboutDialog", "wxID_OK", "wxButton"},
    {"settingsDialog", "ID_NOTEBOOK", "wxNotebook"}, {"settingsDialog", "settingsButtonPanel", "wxPanel"},
    {"settingsDialog", "settingsSaveButton", "wxButton"}, {"settingsDialog", "settingsCancelButton", "wxButton"},
    {"settingsDialog", "settingsLanguagePanel", "wxPanel"}, {"settingsDialog", "sslPanel", "wxPanel"},
    {"settingsDialog", "autoUsePanel", "wxPanel"}, {"settingsDialog", "pingPanel", "wxPanel"},
    {"settingsDialog", "transportPanel", "wxPanel"}, {"settingsDialog", "lookupPanel", "wxPanel"},
    {"settingsDialog", "settingsRDPModePanel", "wxPanel"}, {"settingsDialog", "settingsDefaultsPanel", "wxPanel"},
    {"settingsDialog", "languageChoice", "wxChoice"}, {"settingsDialog", "clientCertFileTextCtrl", "wxTextCtrl"},
    {"settingsDialog", "clientCertBrowseButton", "wxButton"}, {"settingsDialog", "caAuthFileTextCtrl", "wxTextCtrl"},
    {"settingsDialog", "caAuthFileButton", "wxButton"}, {"settingsDialog", "sslPortTextCtrl", "wxTextCtrl"},
    {"settingsDialog", "autoUseQualifyNameCheckBox", "wxCheckBox"},
    {"settingsDialog", "autoUseQualifyInterfaceCheckBox", "wxCheckBox"},
    {"settingsDialog", "settingsAutoUseDelayTextCtrl", "wxTextCtrl"},
    {"settingsDialog", "settingsAutoUseRetryDelayTextCtrl", "wxTextCtrl"},
    {"settingsDialog", "serverPingPeriodTextCtrl", "wxTextCtrl"}, {"settingsDialog", "serverPingTimeoutTextCtrl", "wxTextCtrl"},
    {"settingsDialog", "compressionThresholdTextCtrl", "wxTextCtrl"},
    {"settingsDialog", "settingsLookupPeriodTextCtrl", "wxTextCtrl"},
    {"settingsDialog", "settingsLookupWaitTextCtrl", "wxTextCtrl"},
    {"settingsDialog", "settingsLookupResolutionTextCtrl", "wxTextCtrl"},
    {"settingsDialog", "settingsRDPModeLabel", "wxStaticText"}, {"settingsDialog", "settingsRDPModeSwitchButton", "wxButton"},
    {"settingsDialog", "settingsDefaultsButton", "wxButton"},
    {"hotKeysDialog", "useChoice", "wxChoice"}, {"hotKeysDialog", "stopUsingStaticText", "wxStaticText"},
    {"hotKeysDialog", "stopUsingChoice", "wxChoice"}, {"hotKeysDialog", "okButton", "wxButton"},
    {"hotKeysDialog", "cancelButton", "wxButton"},
    {"specifyHubsDialog", "notebook", "wxNotebook"}, {"specifyHubsDialog", "panel1", "wxPanel"},
    {"specifyHubsDialog", "listBox", "wxListBox"}, {"specifyHubsDialog", "panel2", "wxPanel"},
    {"specifyHubsDialog", "addButton", "wxButton"}, {"specifyHubsDialog", "delButton", "wxButton"},
    {"specifyHubsDialog", "panel3", "wxPanel"}, {"specifyHubsDialog", "reverseCheckBox", "wxCheckBox"},
    {"specifyHubsDialog", "sslReverseCheckBox", "wxCheckBox"}, {"specifyHubsDialog", "panel4", "wxPanel"},
    {"specifyHubsDialog", "wxID_OK", "wxButton"},
    {"reverseClientsDialog", "panel1", "wxPanel"}, {"reverseClientsDialog", "listBox", "wxListBox"},
    {"reverseClientsDialog", "panel2", "wxPanel"}, {"reverseClientsDialog", "addButton", "wxButton"},
    {"reverseClientsDialog", "delButton", "wxButton"}, {"reverseClientsDialog", "panel4", "wxPanel"},
    {"reverseClientsDialog", "wxID_OK", "wxButton"},
    {"manageIgnoresDialog", "manageIgnoresColumnHeading", "wxStaticText"}, {"manageIgnoresDialog", "listBox", "wxListBox"},
    {"manageIgnoresDialog", "delButton", "wxButton"}, {"manageIgnoresDialog", "wxID_OK", "wxButton"},
    {"customLogViewer", "logTextCtrl", "wxTextCtrl"}, {"customLogViewer", "clearButton", "wxButton"},
    {"customLogViewer", "copyButton", "wxButton"}, {"customLogViewer", "closeButton", "wxButton"},
    {"saveablePasswordDialog", "usernameLabel", "wxStaticText"}, {"saveablePasswordDialog", "usernameTextCtrl", "wxTextCtrl"},
    {"saveablePasswordDialog", "passwordLabel", "wxStaticText"}, {"saveablePasswordDialog", "passwordTextCtrl", "wxTextCtrl"},
    {"saveablePasswordDialog", "saveCheckBox", "wxCheckBox"}, {"saveablePasswordDialog", "okButton", "wxButton"},
    {"saveablePasswordDialog", "cancelButton", "wxButton"},
    {"serverPropertiesDialog", "nameTextCtrl", "wxTextCtrl"}, {"serverPropertiesDialog", "renameServerLink", "wxHyperlinkCtrl"},
    {"serverPropertiesDialog", "versionTextCtrl", "wxTextCtrl"}, {"serverPropertiesDialog", "stateTextCtrl", "wxTextCtrl"},
    {"serverPropertiesDialog", "addressTextCtrl", "wxTextCtrl"}, {"serverPropertiesDialog", "latencyLink", "wxHyperlinkCtrl"},
    {"serverPropertiesDialog", "connectedForTextCtrl", "wxTextCtrl"},
    {"serverPropertiesDialog", "connectionIdTextCtrl", "wxTextCtrl"},
    {"serverPropertiesDialog", "serverNetworkInterfaceTextCtrl", "wxTextCtrl"},
    {"serverPropertiesDialog", "serialNumberTextCtrl", "wxTextCtrl"},
    {"serverPropertiesDialog", "ignoredDevicesLabel", "wxStaticText"},
    {"serverPropertiesDialog", "manageIgnoresLink", "wxHyperlinkCtrl"},
    {"serverPropertiesDialog", "skyloomLabelLink", "wxHyperlinkCtrl"},
    {"serverPropertiesDialog", "skyloomTextCtrl", "wxTextCtrl"}, {"serverPropertiesDialog", "skyloomLink", "wxHyperlinkCtrl"},
    {"serverPropertiesDialog", "skyloomStatusLink", "wxHyperlinkCtrl"},
    {"serverPropertiesDialog", "configureButton", "wxButton"}, {"serverPropertiesDialog", "closeButton", "wxButton"},
    {"devicePropertiesDialog", "nameTextCtrl", "wxTextCtrl"}, {"devicePropertiesDialog", "renameDeviceLink", "wxHyperlinkCtrl"},
    {"devicePropertiesDialog", "vendorTextCtrl", "wxTextCtrl"}, {"devicePropertiesDialog", "productTextCtrl", "wxTextCtrl"},
    {"devicePropertiesDialog", "vendorIdTextCtrl", "wxTextCtrl"}, {"devicePropertiesDialog", "productIdTextCtrl", "wxTextCtrl"},
    {"devicePropertiesDialog", "serialTextCtrl", "wxTextCtrl"}, {"devicePropertiesDialog", "addressTextCtrl", "wxTextCtrl"},
    {"devicePropertiesDialog", "inUseLabel", "wxStaticText"},
    {"devicePropertiesDialog", "lastAccessedTimeLabel", "wxStaticText"},
    {"devicePropertiesDialog", "closeButton", "wxButton"},
    {"ListMsgBox", "mainListCtrl", "wxListCtrl"}, {"ListMsgBox", "okButton", "wxButton"},
};
}

// Loads the four menus, then every window named in kControls once, and only then looks up the
// controls, so that one loaded window serves all its entries.
TEST(WindowResource, EveryNamedObjectLoadsWithItsClass)
{
    ASSERT_TRUE(loadUserInterfaceResource("EN-US"));
    for (const char* menu : {"RootMenu", "ServerMenu", "DeviceMenu", "HubMenu"}) {
        // LoadMenu hands the menu to the caller. These menus are never attached to a window, so
        // the unique_ptr has to free them.
        std::unique_ptr<wxMenu> m(wxXmlResource::Get()->LoadMenu(menu));
        EXPECT_TRUE(m) << menu;
    }
    std::map<std::string, wxTopLevelWindow*> windows;
    auto* frame = new MainFrame;
    ASSERT_TRUE(wxXmlResource::Get()->LoadFrame(frame, nullptr, "mainFrame"));
    // The frame goes into the map before the loop, so the loop skips "mainFrame" and does not try
    // to load it as a dialog.
    windows["mainFrame"] = frame;
    for (const Named& n : kControls) {
        // Without this check a second entry for the same dialog would load it again and overwrite
        // the pointer, and the first copy would never be destroyed.
        if (windows.count(n.window))
            continue;
        auto* dialog = new wxDialog;
        ASSERT_TRUE(wxXmlResource::Get()->LoadDialog(dialog, nullptr, n.window)) << n.window;
        windows[n.window] = dialog;
    }
    for (const Named& n : kControls) {
        // XRCID maps a name to one number for the whole program. Searching from the entry's own
        // window is what keeps equal names in different dialogs apart.
        wxWindow* w = windows[n.window]->FindWindow(XRCID(n.name));
        ASSERT_TRUE(w) << n.window << "/" << n.name;
        // IsKindOf also accepts derived classes, so a control may be a subclass of the class
        // listed in the table.
        EXPECT_TRUE(w->IsKindOf(wxClassInfo::FindClass(n.cls))) << n.window << "/" << n.name << " is "
                                                                << w->GetClassInfo()->GetClassName();
    }
    // Destroy() on a top-level window defers the deletion to the event loop, which is why settle()
    // follows.
    for (auto& w : windows)
        w.second->Destroy();
    settle();
}

// Checks the raw document first, for keys without English text and for keys inside longer tokens,
// and then the prepared document in four languages, where no key may remain in a visible text.
TEST(WindowResource, EveryKeyHasEnglishTextAndNoneIsLeftAfterTranslation)
{
    const std::set<std::string> english = englishKeys();
    const std::string raw(getEmbeddedResource("UserInterface.xrc").utf8_str());
    for (const std::string& key : keysIn(visibleTexts(raw)))
        EXPECT_TRUE(english.count(key) || kNotKeys.count(key)) << key << " has no EN-US text";
    // No table key hides inside a longer token of the document (a name, style or class),
    // unless that token is a key replaced before it.
    const std::vector<std::string> order = englishKeyOrder();
    // Returns the first index of a key in the table. An unknown key would yield order.size(), so
    // the caller checks membership in the English set first.
    auto position = [&](const std::string& k) { return std::find(order.begin(), order.end(), k) - order.begin(); };
    auto word = wordChar;
    for (const std::string& key : english) {
        // The whole document is searched here, not just the visible texts, since a replacement
        // could also damage names and attributes.
        for (size_t at = raw.find(key); at != std::string::npos; at = raw.find(key, at + 1)) {
            size_t begin = at, end = at + key.size();
            // Widens the hit to the full token around it. For the key "A_B" in "wxA_B_C", begin
            // moves back to the "w" and end moves past the "C".
            while (begin > 0 && word(raw[begin - 1]))
                --begin;
            while (end < raw.size() && word(raw[end]))
                ++end;
            std::string token = raw.substr(begin, end - begin);
            if (token == key)
                continue;
            // If "A_B_C" and "A_B" are both keys, "A_B_C" has to come first in the table.
            // Otherwise replacing "A_B" would leave its translation followed by "_C".
            EXPECT_TRUE(english.count(token) && position(token) < position(key))
                << key << " inside " << token;
        }
    }
    for (const char* language : {"EN-US", "DE-DE", "FR-FR", "ZH-CN"}) {
        const std::string done(prepareUserInterfaceResource(language).utf8_str());
        // A key without a text in just one language shows up here, even though the English check
        // above passed.
        std::set<std::string> left = keysIn(visibleTexts(done));
        for (const std::string& k : kNotKeys)
            left.erase(k);
        // The message is only evaluated when the expectation fails, so begin() is never
        // dereferenced on an empty set.
        EXPECT_TRUE(left.empty()) << language << ": " << *left.begin();
        EXPECT_EQ(done.find("wxFRAME_NO_TASKBAR"), std::string::npos);
    }
}

// Reads the listed sources as plain text, so QX_SOURCE_DIR has to exist when the test runs, not
// only at build time. Only string literals directly after the opening parenthesis are seen; keys
// passed in variables are not covered.
TEST(WindowResource, KeysTheWindowCodeTranslatesHaveEnglishText)
{
    const std::set<std::string> english = englishKeys();
    const std::string call = "translate(\"";
    for (const char* file : {"GUIController.cpp", "CustomLogViewerController.cpp", "DeviceLabels.cpp",
                             "DeviceTreeModel.cpp", "GUIControllerTree.cpp", "GUIControllerMessages.cpp"}) {
        std::ifstream in(std::string(QX_SOURCE_DIR) + "/gui/" + file);
        // Without this stop, a renamed file would read as empty and pass with nothing checked.
        ASSERT_TRUE(in) << file;
        // The extra parentheses around the first iterator keep the line from being parsed as a
        // function declaration.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (size_t at = text.find(call); at != std::string::npos; at = text.find(call, at + 1)) {
            size_t begin = at + call.size(), end = text.find('"', begin);
            std::string key = text.substr(begin, end - begin);
            // True only if the whole literal is a single upper-snake key, so ordinary words passed
            // to translate() are left out.
            if (keysIn(key).count(key)) {
                EXPECT_TRUE(english.count(key)) << file << ": " << key;
            }
        }
    }
    // Pruning finds the hot-keys item by its text, split at "," and "^".
    for (const char* language : {"EN-US", "DE-DE", "FR-FR"}) {
        wxString text = lookupTranslation("HOTKEYS_EVENT_HANDLER_MENU_ITEM", language);
        EXPECT_FALSE(text.Contains(",") || text.Contains("^")) << language;
    }
}

// Renders each icon from a temporary buffer, from a named buffer and for a window, all at a
// default size of 14 by 14.
TEST(WindowResource, EveryImageIsAValidBitmap)
{
    std::vector<std::string> names(std::begin(kTreeImageNames), std::end(kTreeImageNames));
    names.insert(names.end(), {"sign-error-icon.svg", "sign-warning-icon.svg", "sign-info-icon.svg"});
    for (const std::string& name : names) {
        wxString svg = getEmbeddedResource(name);
        ASSERT_FALSE(svg.empty()) << name;
        wxBitmapBundle bundle = wxBitmapBundle::FromSVG(svg.utf8_str(), wxSize(14, 14));
        EXPECT_TRUE(bundle.IsOk()) << name;
        // Asking for a bitmap makes the bundle produce pixels, which goes further than checking
        // that the bundle exists.
        EXPECT_TRUE(bundle.GetBitmap(wxSize(14, 14)).IsOk()) << name;
        wxScopedCharBuffer buf = svg.utf8_str();
        // The buffer is not const, so data() yields a writable pointer and picks a different
        // FromSVG overload from the call above. That overload may change the text while parsing,
        // hence the separate buffer.
        wxBitmapBundle b2 = wxBitmapBundle::FromSVG(buf.data(), wxSize(14, 14));
        EXPECT_TRUE(b2.GetBitmap(wxSize(14, 14)).IsOk()) << name << " from buffer";
        // The frame is never shown. It only supplies the scale factor by which GetBitmapFor
        // chooses a size, and it goes away at the end of each pass.
        wxFrame frame(nullptr, wxID_ANY, "x");
        EXPECT_TRUE(bundle.GetBitmapFor(&frame).IsOk()) << name << " for window";
    }
    // The hex escape ends before "P", which is not a hex digit, so this compares four characters:
    // 0x89, P, N and G, the start of the PNG signature.
    EXPECT_TRUE(getEmbeddedResource("usb.png").StartsWith("\x89PNG"));
}
