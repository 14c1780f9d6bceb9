#pragma once
// The About dialog: name and version, description, ownership notice, web link, the licence
// terms and a button that opens the statistics viewer once the dialog has closed.

#include <wx/dialog.h>
#include <wx/object.h>

class wxCommandEvent;

class AboutController : public wxObject {
public:
    explicit AboutController(wxWindow* parent);
    ~AboutController() override = default;
    AboutController(const AboutController&) = delete;
    AboutController& operator=(const AboutController&) = delete;

    int run();
    void requestStatistics(wxCommandEvent& event);

    wxDialog& getDialog() { return dialog; }
    bool isStatisticsRequested() const { return statisticsRequested; }

private:
    wxDialog dialog;
    bool statisticsRequested = false;
};
