#pragma once
// The viewer's video format dialog: the capture card's formats in a choice; a pick restarts
// the stream at once (event 160) and closing the window remembers the last pick for this
// card when the box is ticked. Escape or Enter close without remembering.
//
// The constructor builds and fills the dialog; showModal runs it (kept apart so that the
// window tests can drive a built dialog). One showing per object.

#include <cstdint>
#include <vector>

#include <wx/dialog.h>
#include <wx/weakref.h>

#include "core/RequestPayloads.h"
#include "kvmip/media/VideoFormats.h"

class Application;
class wxCheckBox;
class wxChoice;
class wxCloseEvent;
class wxCommandEvent;
class wxKeyEvent;

class KVMSettings : public wxEvtHandler {
public:
    // What showModal returns when the window is closed (the OK id); Escape and Enter give 0.
    static constexpr int kClosedResult = 5100;

    // Loads and fills the dialog (parent: the viewer frame); showModal runs it.
    KVMSettings(Application& application, wxWindow* viewer, uint64_t activeFormatKey,
                const std::vector<VideoFormatEntry>& formats, const OsDeviceBoundEventPayload& captureDevice);
    ~KVMSettings() override;

    // 0 as well when the dialog could not be loaded.
    int showModal();
    wxDialog* getDialog() const { return dialog.get(); }

    void handleFormatChoice(wxCommandEvent& event);
    void handleOK(wxCloseEvent& event);
    void handleCharHook(wxKeyEvent& event);

    // The configuration key that remembers the card's format.
    static wxString rememberedFormatKey(const OsDeviceBoundEventPayload& captureDevice);
    // "%dx%d x %dfps".
    static wxString formatLabel(const VideoFormatEntry& entry);

private:
    // The key of the selected item; false when nothing is selected.
    bool selectedKey(uint64_t& key) const;
    void endModal(int result);

    Application& application;
    OsDeviceBoundEventPayload captureDevice;
    // The viewer may go first and take its child dialog with it.
    wxWeakRef<wxDialog> dialog;
    wxChoice* formatChoice = nullptr;
    wxCheckBox* rememberCheckBox = nullptr;
};
