#pragma once
// The viewer's video format dialog: the capture card's formats in a choice; a pick restarts
// the stream at once (event 160) and closing the window remembers the last pick for this
// card when the box is ticked. Escape or Enter close without remembering.

#include <cstdint>
#include <vector>

#include <wx/dialog.h>

#include "core/RequestPayloads.h"
#include "kvmip/media/VideoFormats.h"

class Application;

class KVMSettings : public wxEvtHandler {
public:
    // Loads and fills the dialog (parent: the viewer frame); showModal runs it.
    KVMSettings(Application& application, wxWindow* viewer, uint64_t activeFormatKey,
                const std::vector<VideoFormatEntry>& formats, const OsDeviceBoundEventPayload& captureDevice);
    ~KVMSettings() override;

    int showModal();
    wxDialog* getDialog() const { return dialog; }

private:
    Application& application;
    OsDeviceBoundEventPayload captureDevice;
    wxDialog* dialog = nullptr;
};
