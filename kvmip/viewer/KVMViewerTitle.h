#pragma once
// The viewer's title: the target's name, the relative-mouse release hint while the panel
// holds the pointer, and the emulator's status. A pure function of the viewer's state.

#include <cstdint>

#include <wx/string.h>

struct ViewerTitleTexts {
    wxString lostContact;      // EMULATOR_LOST_CONTACT_STR
    wxString sleeping;         // SLEEPING_MOVE_MOUSE_STR
    wxString relativeRelease;  // RELATIVE_MOUSE_RELEASE_STR: one "%s" for "+WIN" or nothing
};

struct ViewerTitleState {
    wxString targetName;
    uint8_t dongleState = 0x20;
    uint32_t mouseMode = 0;
    bool relativeCaptured = false;
    bool relativeHotKeysWithWindows = false;
};

// The status part, with its own leading space; empty while the target is awake or nothing
// was heard yet.
wxString viewerStatusText(uint8_t dongleState, const ViewerTitleTexts& texts);
wxString viewerTitle(const ViewerTitleState& state, const ViewerTitleTexts& texts);
