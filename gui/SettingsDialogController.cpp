/*
 * Shows the stored settings in a dialog loaded from XRC and writes them back when the user saves a
 * change. The constructor reads the configuration into a snapshot and fills the controls from it;
 * run() shows the dialog, reads the controls into a second snapshot and compares the two. Numbers
 * are checked before the dialog closes with Save, so the writing step relies on text that already
 * parses. A confirmed save and a confirmed restore of defaults both end in an exit request with
 * the restart flag set.
 */
#include "gui/SettingsDialogController.h"

#include <climits>
#include <cstdlib>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "core/AppPayloads.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Globals.h"
#include "core/LocalApplication.h"
#include "core/Translation.h"

namespace {
// The key is translated for display, while the code is what the configuration stores and what the
// constructor compares to preselect an entry. Changing a code would leave settings already stored
// under it without a match.
struct Language {
    const char* key;
    const char* code;
};
const Language kLanguages[] = {
    {"ENGLISH_LANGUAGE", "EN-US"}, {"CHINESE_LANGUAGE", "ZH-CN"}, {"FRENCH_LANGUAGE", "FR-FR"},
    {"RUSSIAN_LANGUAGE", "RU-RU"}, {"GERMAN_LANGUAGE", "DE-DE"},  {"ITALIAN_LANGUAGE", "IT-IT"},
    {"SPANISH_LANGUAGE", "ES-AR"}, {"JAPANESE_LANGUAGE", "JP-JP"}, {"KOREAN_LANGUAGE", "KO-KO"},
    {"BULGARIAN_LANGUAGE", "BG-BG"},
};
// Zero-based, so it names the seventh notebook page; inserting a page before it in the XRC layout
// means changing this number.
constexpr int kRdpModePage = 6;

template <class T>
T* control(wxDialog& dialog, const char* name)
{
    // Yields null both when no window has that name and when it is of another class, so callers
    // test the result before use.
    return dynamic_cast<T*>(dialog.FindWindow(XRCID(name)));
}

wxString textOf(wxDialog& dialog, const char* name)
{
    auto* ctrl = control<wxTextCtrl>(dialog, name);
    return ctrl ? ctrl->GetValue() : wxString();
}

void setText(wxDialog& dialog, const char* name, const wxString& text)
{
    if (auto* ctrl = control<wxTextCtrl>(dialog, name))
        ctrl->ChangeValue(text);
}

bool checked(wxDialog& dialog, const char* name)
{
    auto* box = control<wxCheckBox>(dialog, name);
    return box && box->GetValue();
}
}

// The order of this table ties three places together: entry i describes ints[i] in both snapshots
// and in the writing loop. Adding a row is enough to have a setting loaded, checked, compared and
// saved, provided the dialog has a text control of that name.
const std::vector<SettingsDialogController::IntField>& SettingsDialogController::intFields()
{
    static const std::vector<IntField> fields = {
        {"serverPingPeriodTextCtrl", "/Transport/PingInterval", 3, 2},
        {"serverPingTimeoutTextCtrl", "/Transport/PingTimeout", 10, 1},
        {"compressionThresholdTextCtrl", "/Transport/CompressionLimit", 384, INT_MIN},
        {"settingsLookupPeriodTextCtrl", "/General/AutoRefreshLookupPeriod", 30, 10},
        {"settingsLookupWaitTextCtrl", "/General/BonjourLookupTimeout", 4, 2},
        {"settingsLookupResolutionTextCtrl", "/General/BonjourResolverTimeout", 2, 2},
    };
    return fields;
}

bool SettingsDialogController::parseWholeNumber(const wxString& text, long& value)
{
    // Trims a copy, so the caller's text keeps its blanks. " 42 " gives 42, while "", "12a" and
    // "3000000000" are refused, the last because it exceeds INT_MAX.
    wxString trimmed = text;
    trimmed.Trim(true).Trim(false);
    if (trimmed.empty())
        return false;
    return trimmed.ToLong(&value, 10) && value >= INT_MIN && value <= INT_MAX;
}

bool SettingsDialogController::Values::operator==(const Values& o) const
{
    // Compares the numbers as text, not as values: "3" edited to "03" counts as a change and leads
    // to the restart question. A new member of Values must be added here, or a change to it alone
    // would be taken for no change.
    return language == o.language && clientCert == o.clientCert && caFile == o.caFile && sslPort == o.sslPort &&
           autoUseDelay == o.autoUseDelay && retryDelay == o.retryDelay && qualifyByName == o.qualifyByName &&
           qualifyByInterface == o.qualifyByInterface && ints == o.ints;
}

SettingsDialogController::SettingsDialogController(LocalApplication* application, wxWindow* parent)
    : app(application)
{
    wxXmlResource::Get()->LoadDialog(&dialog, parent, "settingsDialog");
    // The snapshot is filled before the controls because it serves twice: as their initial content
    // here and as the baseline for the comparison in run(). The two qualify flags come from the
    // application's live members, the others from the configuration.
    shown.language = app->configReadString("/General/Language", "EN-US");
    shown.clientCert = app->configReadString("/General/SSLClientCert", "");
    shown.caFile = app->configReadString("/General/SSLCAFile", "");
    shown.sslPort = app->configReadString("/General/SSLPort", "7574");
    shown.qualifyByName = app->qualifyByName;
    shown.qualifyByInterface = app->qualifyByInterface;
    shown.autoUseDelay = app->configReadString("/General/AutoUseDelaySec", "0");
    shown.retryDelay = app->configReadString("/General/RetryAutoUseDelaySec", "2");
    for (const IntField& field : intFields())
        shown.ints.push_back(wxString::Format("%ld", app->configReadLong(field.key, field.def)));

    if (auto* choice = control<wxChoice>(dialog, "languageChoice")) {
        choice->Clear();
        for (const Language& language : kLanguages) {
            // The choice owns the client data object and deletes it with the item. It carries the
            // language code, so readControls() need not map a translated label back.
            int index = choice->Append(translate(language.key), new wxStringClientData(language.code));
            if (shown.language == language.code)
                choice->SetSelection(index);
        }
    }
    setText(dialog, "clientCertFileTextCtrl", shown.clientCert);
    setText(dialog, "caAuthFileTextCtrl", shown.caFile);
    setText(dialog, "sslPortTextCtrl", shown.sslPort);
    if (auto* box = control<wxCheckBox>(dialog, "autoUseQualifyNameCheckBox"))
        box->SetValue(shown.qualifyByName);
    if (auto* box = control<wxCheckBox>(dialog, "autoUseQualifyInterfaceCheckBox"))
        box->SetValue(shown.qualifyByInterface);
    setText(dialog, "settingsAutoUseDelayTextCtrl", shown.autoUseDelay);
    setText(dialog, "settingsAutoUseRetryDelayTextCtrl", shown.retryDelay);
    for (size_t i = 0; i < intFields().size(); ++i)
        setText(dialog, intFields()[i].control, shown.ints[i]);

    if (auto* button = control<wxButton>(dialog, "settingsSaveButton"))
        button->Bind(wxEVT_BUTTON, &SettingsDialogController::handleSave, this);
    if (auto* button = control<wxButton>(dialog, "settingsCancelButton"))
        button->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { dialog.EndModal(kCancelled); });
    if (auto* button = control<wxButton>(dialog, "clientCertBrowseButton"))
        button->Bind(wxEVT_BUTTON, &SettingsDialogController::browseClientCertificate, this);
    if (auto* button = control<wxButton>(dialog, "caAuthFileButton"))
        button->Bind(wxEVT_BUTTON, &SettingsDialogController::browseCaFile, this);
    if (auto* button = control<wxButton>(dialog, "settingsDefaultsButton"))
        button->Bind(wxEVT_BUTTON, &SettingsDialogController::restoreDefaults, this);
    // The RDP page is kept out of sight; its window stays a child of the dialog.
    if (auto* notebook = control<wxNotebook>(dialog, "ID_NOTEBOOK"))
        if (notebook->GetPageCount() > size_t(kRdpModePage)) {
            // The page is fetched before its removal, since afterwards the same index would name
            // the next page or none. RemovePage detaches the window without destroying it, so it
            // has to be hidden separately.
            wxWindow* page = notebook->GetPage(kRdpModePage);
            notebook->RemovePage(kRdpModePage);
            page->Hide();
        }
    dialog.SetSize(600, 300);
    dialog.Layout();
}

// Only kSave leads on to writing; restoreDefaults() has already done its work before its result
// arrives here. The return value tells which way the dialog was closed, not whether anything was
// written: kSave also comes back for unchanged settings and for a declined restart.
int SettingsDialogController::run()
{
    dialog.Centre(wxBOTH);
    int result = dialog.ShowModal();
    if (result != kSave)
        return result;
    // EndModal only hides the dialog, which is a member of this object, so its controls can still
    // be read here.
    Values now = readControls();
    if (now == shown)
        return result;
    // The question hangs on the dialog's parent because the dialog itself is already hidden. Any
    // answer but Yes discards the edits.
    if (wxMessageBox(translate("SAVE_SETTINGS_RESTART_QUESTION"), kDisplayName, wxYES_NO | wxICON_QUESTION,
                     dialog.GetParent()) != wxYES)
        return result;
    // Settings are written and the restart flag is set before the exit request is posted, so its
    // handler cannot run ahead of either.
    saveValues(now);
    app->restartOnExit = true;
    postEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(0));
    return result;
}

// Returns the control's name rather than its label, which lets handleSave() find the control again
// and focus it. The three delay and port fields are checked here too, although they are stored as
// text. An empty field counts as bad, and the first bad one in list order wins.
wxString SettingsDialogController::firstBadNumber()
{
    long value = 0;
    std::vector<const char*> names = {"sslPortTextCtrl", "settingsAutoUseDelayTextCtrl",
                                      "settingsAutoUseRetryDelayTextCtrl"};
    for (const IntField& field : intFields())
        names.push_back(field.control);
    for (const char* name : names)
        if (!parseWholeNumber(textOf(dialog, name), value))
            return name;
    return wxString();
}

void SettingsDialogController::handleSave(wxCommandEvent&)
{
    // A field that is not a number would be stored as a bound or as text the client cannot
    // use: say so and keep the dialog open with nothing written.
    wxString bad = firstBadNumber();
    if (!bad.empty()) {
        if (auto* ctrl = control<wxTextCtrl>(dialog, bad.utf8_str()))
            ctrl->SetFocus();
        wxMessageBox(translate("SETTINGS_NOT_A_NUMBER"), kDisplayName, wxOK | wxICON_ERROR, &dialog);
        return;
    }
    dialog.EndModal(kSave);
}

SettingsDialogController::Values SettingsDialogController::readControls()
{
    Values values;
    if (auto* choice = control<wxChoice>(dialog, "languageChoice")) {
        int selected = choice->GetSelection();
        // Without a selection there is no client object to ask for, and the language stays empty.
        if (selected != wxNOT_FOUND)
            if (auto* data = dynamic_cast<wxStringClientData*>(choice->GetClientObject(selected)))
                values.language = data->GetData();
    }
    values.clientCert = textOf(dialog, "clientCertFileTextCtrl");
    values.caFile = textOf(dialog, "caAuthFileTextCtrl");
    values.sslPort = textOf(dialog, "sslPortTextCtrl");
    values.qualifyByName = checked(dialog, "autoUseQualifyNameCheckBox");
    values.qualifyByInterface = checked(dialog, "autoUseQualifyInterfaceCheckBox");
    values.autoUseDelay = textOf(dialog, "settingsAutoUseDelayTextCtrl");
    values.retryDelay = textOf(dialog, "settingsAutoUseRetryDelayTextCtrl");
    for (const IntField& field : intFields())
        values.ints.push_back(textOf(dialog, field.control));
    return values;
}

void SettingsDialogController::saveValues(const Values& values)
{
    app->configWriteString("/General/SSLClientCert", values.clientCert);
    app->configWriteString("/General/SSLCAFile", values.caFile);
    app->configWriteBool("/General/QualifyByName", values.qualifyByName);
    app->configWriteBool("/General/QualifyByInterface", values.qualifyByInterface);
    // Blanks around a number pass the check in parseWholeNumber(), so they are taken off before
    // the text is stored.
    app->configWriteString("/General/AutoUseDelaySec", values.autoUseDelay.Strip(wxString::both));
    app->configWriteString("/General/RetryAutoUseDelaySec", values.retryDelay.Strip(wxString::both));
    for (size_t i = 0; i < intFields().size(); ++i) {
        long value = 0;
        // The result can be ignored because handleSave() lets the dialog end with kSave only once
        // these same texts have parsed. The range check there also makes the later cast to int
        // lossless.
        parseWholeNumber(values.ints[i], value);
        const IntField& field = intFields()[i];
        // A value that is too small is raised without a message: a ping interval of 1 is stored as
        // 2. Fields marked INT_MIN, such as the compression limit, keep what was typed, negative
        // numbers included.
        if (field.lowerBound != INT_MIN && value < field.lowerBound)
            value = field.lowerBound;
        app->configWriteInt(field.key, int(value), true);
    }
    app->configWriteString("/General/Language", values.language);
    app->configWriteString("/General/SSLPort", values.sslPort.Strip(wxString::both));
}

void SettingsDialogController::browse(const char* name, const wxString& message, const wxString& wildcard)
{
    // Opens as a child of the settings dialog and accepts existing files only. The chosen path
    // goes into the text control alone; the configuration changes only through Save.
    wxFileDialog picker(&dialog, message, "", "", wildcard, wxFD_OPEN | wxFD_FILE_MUST_EXIST, wxDefaultPosition,
                        wxDefaultSize, "filedlg");
    if (picker.ShowModal() == wxID_CANCEL)
        return;
    // A picker closed without a file leaves what was there.
    const wxString path = picker.GetPath();
    if (!path.empty())
        setText(dialog, name, path);
}

void SettingsDialogController::browseClientCertificate(wxCommandEvent&)
{
    browse("clientCertFileTextCtrl", "Certificate file", "Certificate files (*.pem)|*.pem");
}

void SettingsDialogController::browseCaFile(wxCommandEvent&)
{
    browse("caAuthFileTextCtrl", "CA Certificate file", "CA Certificate files (*.pem)|*.pem");
}

void SettingsDialogController::restoreDefaults(wxCommandEvent&)
{
    if (wxMessageBox(translate("CLEAR_SETTINGS_TO_DEFAULTS_QUESTION"), kDisplayName, wxYES_NO | wxICON_QUESTION,
                     &dialog) != wxYES)
        return;
    // Nothing is erased here: the flag asks for the configuration to be deleted on exit. Both
    // flags are set before the request is posted, and the dialog then closes with a result that
    // makes run() skip saving.
    app->restartOnExit = true;
    app->deleteConfigOnExit = true;
    postEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(0));
    dialog.EndModal(kRestoreDefaults);
}
