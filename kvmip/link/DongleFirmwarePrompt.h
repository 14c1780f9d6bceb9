#pragma once
#include <wx/string.h>

// The dialogs of a firmware update request: a file chooser and an error message. The
// desktop window installs one (Dongle::setFirmwarePrompt); without one no file can be
// chosen and a request ends as if cancelled.
class DongleFirmwarePrompt {
public:
    virtual ~DongleFirmwarePrompt() = default;
    // "Choose Firmware file" with the pattern as default name; false when cancelled.
    virtual bool chooseFirmwareFile(const wxString& defaultName, wxString& path) = 0;
    // A modal error message with the caption "Quorvex Client".
    virtual void showFirmwareMessage(const wxString& message) = 0;
};
