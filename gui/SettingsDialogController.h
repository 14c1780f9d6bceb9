#pragma once
// The advanced settings dialog: language, TLS files and port, auto-use qualification and
// delays, ping, compression and lookup timings, on notebook pages; Save writes every
// setting and restarts the client, Restore defaults restarts it with an empty configuration.

#include <functional>
#include <vector>

#include <wx/dialog.h>
#include <wx/object.h>

class LocalApplication;
class wxCommandEvent;

class SettingsDialogController : public wxObject {
public:
    enum Result { kCancelled = 0, kSave = 1, kRestoreDefaults = 2 };

    SettingsDialogController(LocalApplication* app, wxWindow* parent);
    ~SettingsDialogController() override = default;
    SettingsDialogController(const SettingsDialogController&) = delete;
    SettingsDialogController& operator=(const SettingsDialogController&) = delete;

    // Shows the dialog and acts on its result; returns the result.
    int run();

    void handleSave(wxCommandEvent& event);
    void browseClientCertificate(wxCommandEvent& event);
    void browseCaFile(wxCommandEvent& event);
    void restoreDefaults(wxCommandEvent& event);

    wxDialog& getDialog() { return dialog; }

    // The numeric fields: text control name, key, lower bound (INT_MIN: none).
    struct IntField {
        const char* control;
        const char* key;
        int def;
        int lowerBound;
    };
    static const std::vector<IntField>& intFields();
    // True when the text is a whole number that fits 32 bits (blanks around it allowed).
    static bool parseWholeNumber(const wxString& text, long& value);

private:
    struct Values {
        wxString language, clientCert, caFile, sslPort, autoUseDelay, retryDelay;
        bool qualifyByName = false, qualifyByInterface = false;
        std::vector<wxString> ints;
        bool operator==(const Values& o) const;
    };
    Values readControls();
    void saveValues(const Values& values);
    void browse(const char* control, const wxString& message, const wxString& wildcard);
    // The label of the first field holding something else than a number, empty when all do.
    wxString firstBadNumber();

    LocalApplication* app;
    wxDialog dialog;
    Values shown;
};
