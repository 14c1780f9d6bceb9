#pragma once
// The reverse clients of one server: the clients the server itself connects to. The list
// lives on the server; it is read and changed through thread events.

#include <wx/dialog.h>
#include <wx/object.h>

class wxCommandEvent;
class wxListBox;
class wxThreadEvent;

class ReverseClientsDialogController : public wxObject {
public:
    ReverseClientsDialogController(wxWindow* parent, const wxString& serverSerial, bool secure);
    ~ReverseClientsDialogController() override;
    ReverseClientsDialogController(const ReverseClientsDialogController&) = delete;
    ReverseClientsDialogController& operator=(const ReverseClientsDialogController&) = delete;

    int run();

    void addClient(wxCommandEvent& event);
    void removeClient(wxCommandEvent& event);
    void handleListAck(wxThreadEvent& event);
    void close(wxCommandEvent& event);

    wxDialog& getDialog() { return dialog; }
    wxListBox* getListBox() const { return listBox; }

private:
    void unbindList();

    wxDialog dialog;
    wxWindow* parent;
    wxString serverSerial;
    bool secure;
    wxListBox* listBox = nullptr;
    bool listBound = false;
};
