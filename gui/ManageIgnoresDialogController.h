#pragma once
// The ignored devices of one server, with Unignore. The list lives on the server; it is
// read and changed through thread events.

#include <cstdint>

#include <wx/dialog.h>
#include <wx/object.h>

class wxCommandEvent;
class wxListBox;
class wxThreadEvent;

// "0x%04x       0x%04x       %s" of a token "vendor/product[/serial]"; false when the
// vendor or product is not hexadecimal.
bool formatIgnoredDeviceLine(const wxString& token, wxString& line);

class ManageIgnoresDialogController : public wxObject {
public:
    ManageIgnoresDialogController(wxWindow* parent, uint16_t connectionId);
    ~ManageIgnoresDialogController() override;
    ManageIgnoresDialogController(const ManageIgnoresDialogController&) = delete;
    ManageIgnoresDialogController& operator=(const ManageIgnoresDialogController&) = delete;

    int run();

    void handleListAck(wxThreadEvent& event);
    void unignore(wxCommandEvent& event);
    void close(wxCommandEvent& event);

    wxDialog& getDialog() { return dialog; }
    wxListBox* getListBox() const { return listBox; }

private:
    void unbindList();

    wxDialog dialog;
    wxWindow* parent;
    wxListBox* listBox = nullptr;
    uint16_t connectionId;
    bool listBound = false;
};
