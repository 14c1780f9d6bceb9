/*
 * Turns a snapshot of the viewer's state into a new menu, leaving out the emulator and ATX parts
 * when those devices are absent. Check marks and enabled states are set once while building, so a
 * later change shows only in the next menu built. Each submenu belongs to the menu it is appended
 * to, so deleting the top menu frees them all.
 */
#include "kvmip/viewer/KVMViewerMenu.h"

wxMenu* buildViewerOptionsMenu(const ViewerMenuState& state, const ViewerMenuTexts& texts)
{
    auto* menu = new wxMenu;
    menu->Append(ID_KVM_RESOLUTION, texts.resolution);
    menu->AppendCheckItem(ID_KVM_LOCK_ASPECT, texts.lockAspect)->Check(state.aspectLocked);
    menu->AppendCheckItem(ID_KVM_ALWAYS_ON_TOP, texts.alwaysOnTop)->Check(state.alwaysOnTop);
    menu->Append(ID_KVM_RENAME, texts.rename);
    menu->Append(ID_KVM_SCREENSHOT, texts.screenshot);
    if (state.hasEmulator) {
        menu->Append(ID_KVM_CTRL_ALT_DEL, texts.ctrlAltDel);
        menu->AppendCheckItem(ID_KVM_JIGGLE, texts.jiggle)->Check(state.jiggleEnabled);
        auto* mouse = new wxMenu;
        wxMenuItem* absolute = mouse->AppendCheckItem(ID_KVM_MOUSE_ABSOLUTE, texts.absolute);
        wxMenuItem* relative = mouse->AppendCheckItem(ID_KVM_MOUSE_RELATIVE, texts.relative);
        // Any mode other than 1 counts as absolute, so exactly one of the two items is ticked.
        absolute->Check(state.mouseMode != 1);
        relative->Check(state.mouseMode == 1);
        absolute->Enable(!state.mouseAlwaysRelative);
        relative->Enable(!state.mouseAlwaysRelative);
        menu->Append(ID_KVM_MOUSE_MODE, texts.mouseMode, mouse);
    }
    auto* audio = new wxMenu;
    // A mode outside 0 to 2 leaves all three items unticked.
    audio->AppendCheckItem(ID_KVM_AUDIO_OFF, texts.audioOff)->Check(state.audioMode == 0);
    audio->AppendCheckItem(ID_KVM_AUDIO_WHEN_ACTIVE, texts.audioWhenActive)->Check(state.audioMode == 1);
    audio->AppendCheckItem(ID_KVM_AUDIO_ALWAYS, texts.audioAlways)->Check(state.audioMode == 2);
    menu->Append(ID_KVM_AUDIO, texts.audio, audio);
    if (state.hasAtx) {
        auto* atx = new wxMenu;
        atx->Append(ID_KVM_ATX_RESET, "Short Press Reset Button");
        atx->Append(ID_KVM_ATX_POWER_SHORT, "Short Press Power Button");
        atx->Append(ID_KVM_ATX_POWER_LONG, "Long Press Power Button");
        menu->Append(ID_KVM_ATX, "ATX", atx);
    }
    return menu;
}
