#include "kvmip/viewer/KVMViewerTitle.h"

wxString viewerStatusText(uint8_t s, const ViewerTitleTexts& texts)
{
    if (s == 0x40)
        return " " + texts.lostContact;
    if (s == 0x80)
        return " - The Quorvex Emulator has disconnected...";
    if (s == 0x20 || (s & 0x18) == 0x08)
        return wxString();
    return " " + texts.sleeping;
}

wxString viewerTitle(const ViewerTitleState& state, const ViewerTitleTexts& texts)
{
    wxString mouse;
    if (state.mouseMode == 1 && state.relativeCaptured) {
        // Filled by hand, not as a printf format: a translation may carry no "%s" at all.
        mouse = texts.relativeRelease;
        mouse.Replace("%s", state.relativeHotKeysWithWindows ? "+WIN" : "", false);
    }
    return state.targetName + mouse + viewerStatusText(state.dongleState, texts);
}
