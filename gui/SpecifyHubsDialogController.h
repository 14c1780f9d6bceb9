#pragma once
// The manual servers dialog: the servers named by hand (host and port or relay-service
// addresses), added and removed through thread events, and the two reverse-listener toggles.

#include <wx/dialog.h>
#include <wx/object.h>

class wxCheckBox;
class wxCommandEvent;
class wxKeyEvent;
class wxListBox;

class Application;

class SpecifyHubsDialogController : public wxObject {
public:
    SpecifyHubsDialogController(Application* app, wxWindow* parent);
    ~SpecifyHubsDialogController() override = default;
    SpecifyHubsDialogController(const SpecifyHubsDialogController&) = delete;
    SpecifyHubsDialogController& operator=(const SpecifyHubsDialogController&) = delete;

    int run();

    void toggleReverse(wxCommandEvent& event);
    void toggleSslReverse(wxCommandEvent& event);
    void addServer(wxCommandEvent& event);
    void removeSelected(wxCommandEvent& event);
    void onCharHook(wxKeyEvent& event);

    wxDialog& getDialog() { return dialog; }
    wxListBox* getListBox() const { return listBox; }

    static const char* defaultEntryText();

private:
    void removeSelectedEntries();

    wxDialog dialog;
    wxWindow* parent;
    wxListBox* listBox = nullptr;
    wxCheckBox* reverseCheckBox = nullptr;
    wxCheckBox* sslReverseCheckBox = nullptr;
};
