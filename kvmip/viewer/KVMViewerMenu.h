#pragma once
// The viewer's options menu, built anew from the viewer's state at each click on its tool.

#include <cstdint>

#include <wx/menu.h>
#include <wx/string.h>

enum KvmViewerMenuId {
    ID_KVM_RESOLUTION = 10100,
    ID_KVM_SCREENSHOT = 10102,
    ID_KVM_MOUSE_MODE = 10104,
    ID_KVM_MOUSE_ABSOLUTE = 10105,
    ID_KVM_MOUSE_RELATIVE = 10106,
    ID_KVM_AUDIO = 10107,
    ID_KVM_AUDIO_OFF = 10108,
    ID_KVM_AUDIO_WHEN_ACTIVE = 10109,
    ID_KVM_AUDIO_ALWAYS = 10110,
    ID_KVM_RENAME = 10111,
    ID_KVM_CTRL_ALT_DEL = 10112,
    ID_KVM_JIGGLE = 10113,
    ID_KVM_OPTIONS_TOOL = 10114,
    ID_KVM_ATX = 10115,
    ID_KVM_ATX_RESET = 10116,
    ID_KVM_ATX_POWER_SHORT = 10117,
    ID_KVM_ATX_POWER_LONG = 10118,
    ID_KVM_LOCK_ASPECT = 10120,
    ID_KVM_ALWAYS_ON_TOP = 10121,
};

struct ViewerMenuTexts {
    wxString resolution, lockAspect, alwaysOnTop, rename, screenshot;
    wxString ctrlAltDel, jiggle, mouseMode, absolute, relative;
    wxString audio, audioOff, audioWhenActive, audioAlways;
};

struct ViewerMenuState {
    bool hasEmulator = false;
    bool hasAtx = false;
    bool aspectLocked = false;
    bool alwaysOnTop = false;
    bool jiggleEnabled = false;
    uint32_t mouseMode = 0;
    bool mouseAlwaysRelative = false;  // both mouse-mode items disabled
    long audioMode = 0;
};

// The menu (the caller owns it), in the fixed order: resolution, aspect lock, always on
// top, rename, screenshot; with an emulator Ctrl+Alt+Del, jiggle and the mouse-mode
// submenu; the audio submenu; with an ATX dongle the ATX submenu.
wxMenu* buildViewerOptionsMenu(const ViewerMenuState& state, const ViewerMenuTexts& texts);
