// The viewer's thread-event handlers: device and connection changes, the emulator's state
// and mouse mode, the ATX dongle, aspect lock, always on top, dialogs and sound modes. Each
// compares the payload's pair with the device it follows and passes the event on.

#include <wx/app.h>
#include <wx/datetime.h>
#include <wx/filedlg.h>
#include <wx/sizer.h>
#include <wx/stdpaths.h>

#include "core/Application.h"
#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "kvmip/link/KVMPayloads.h"
#include "kvmip/manager/KVMIP.h"
#include "kvmip/viewer/KVMSettings.h"
#include "kvmip/viewer/KVMViewer.h"
#include "kvmip/viewer/KVMViewerKeys.h"

namespace {
// Gone, or present and no longer in use here.
bool isGoneOrFree(uint8_t state)
{
    // The low two bits must be exactly 01 to count as free: 0x01 and 0x05 qualify, 0x02 and 0x03
    // do not.
    return state == 0 || (state & 0x03) == 0x01;
}
}  // namespace

void KVMViewer::handleConnectionChanged(wxThreadEvent& event)
{
    // Skipped first, so other handlers of the same event still get it even when this one returns
    // early.
    event.Skip();
    auto p = payloadOf<ConnectionEvent>(event);
    if (p && p->connectionId == video.connectionId && p->state == kConnectionClosed && !closing)
        Close(false);
}

// The card is tested first, then the emulator, then the ATX dongle. Losing the card or the
// emulator closes the viewer, while losing the dongle only empties its slot.
void KVMViewer::handleDeviceChanged(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<DeviceEvent>(event);
    if (!p || closing)
        return;
    const DeviceEvent& e = *p;
    if (isCard(e.connectionId, e.address)) {
        if (isGoneOrFree(e.state)) {
            Close(false);
            return;
        }
        // A card without a nickname goes by its product name. An unchanged name ends here, so a
        // change of state alone causes no renames.
        const wxString name = !e.nickname.empty() ? e.nickname : e.product;
        if (name == targetName)
            return;
        // Stored before the companions are renamed, so that an ATX change reporting the new name
        // already matches targetName below and keeps the dongle.
        targetName = name;
        postUpdateStatus();
        // The companions carry the target's name.
        for (const OsDeviceBoundEventPayload* companion : {&emulator, &atx}) {
            if (companion->address == 0)
                continue;
            postEvent(EVT_SET_DEVICE_NICKNAME,
                      SetDeviceNicknamePayload(companion->address, companion->connectionId, companion->idVendor,
                                               companion->idProduct, companion->deviceSerial, name));
        }
        return;
    }
    if (isEmulator(e.connectionId, e.address)) {
        if (isGoneOrFree(e.state))
            Close(false);
        return;
    }
    if (isAtx(e.connectionId, e.address)) {
        // An empty nickname alone does not release the dongle, while a non-empty one that differs
        // from the target's name does.
        if (isGoneOrFree(e.state) || (!e.nickname.empty() && e.nickname != targetName)) {
            atx = OsDeviceBoundEventPayload();
            post225();
        }
    }
}

void KVMViewer::handleATXDongleBound(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<OsDeviceBoundEventPayload>(event);
    // A dongle once adopted stays until its slot is emptied, as handleDeviceChanged does; others
    // that turn up meanwhile are ignored.
    if (!p || !kvmip || closing || atx.connectionId != 0 || atx.address != 0)
        return;
    if (p->connectionId == 0 || p->address == 0)
        return;
    const wxString name = kvmip->groupName(p->connectionId, p->address);
    // A nameless dongle only when it is the single one behind the card's hub; a named one
    // only when it carries the target's (non-empty) name on the card's server.
    bool adopt = false;
    if (name.empty())
        adopt = kvmip->isMatchingATXDongle(video, *p) && kvmip->countMatchingATXDongles(video) == 1;
    else
        adopt = name == targetName && p->connectionId == video.connectionId;
    if (!adopt)
        return;
    atx = *p;
    post225();
}

void KVMViewer::handleDongleState(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<KVMIPDongleStatePayload>(event);
    if (!p || !isEmulator(p->connectionId, p->address) || p->state == dongleState)
        return;
    // Repeats of a state are dropped above, so staying in the handshake state asks only once. 0x03
    // asks; 0x01 and 0x07 do not.
    dongleState = p->state;
    // Bit 0 set and bits 1-2 exactly 01: the emulator waits for its handshake step.
    if ((dongleState & 0x01) && (dongleState & 0x06) == 0x02)
        postEvent(EVT_KVM_EMULATOR_REQUEST_206, KVMIPEmulatorRequestPayload(emulator.connectionId, emulator.address));
    postUpdateStatus();
    post225();
}

void KVMViewer::handleMouseModeChanged(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<KVMIPEmulatorMouseModePayload>(event);
    if (!p || !isEmulator(p->connectionId, p->address))
        return;
    mouseMode = p->mouseMode;
    postUpdateStatus();
    post225();
}

void KVMViewer::handleToggleJiggle(wxThreadEvent& event)
{
    // The input toggles the jiggle itself (same event); the viewer only tells.
    event.Skip();
    auto p = payloadOf<QualifiedAddressPayload>(event);
    if (p && isEmulator(p->connectionId, p->address))
        post225();
}

void KVMViewer::handleRelativeMouse(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<QualifiedAddressPayload>(event);
    if (!p || !isEmulator(p->connectionId, p->address))
        return;
    // One handler serves both ends of a capture: the captured event sets the flag, and any other
    // id it is bound to clears it.
    relativeCaptured = event.GetId() == EVT_KVM_RELATIVE_MOUSE_CAPTURED;
    postUpdateStatus();
}

void KVMViewer::updateTitle(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<QualifiedAddressPayload>(event);
    if (!p || !isCard(p->connectionId, p->address) || closing)
        return;
    // The title depends on nothing but this copy and titleTexts. Mouse mode 1 with the pointer
    // captured adds the release hint; dongle state 0x20 gives no status part.
    ViewerTitleState state;
    state.targetName = targetName;
    state.dongleState = dongleState;
    state.mouseMode = mouseMode;
    state.relativeCaptured = relativeCaptured;
    state.relativeHotKeysWithWindows = relativeHotKeysWithWindows;
    SetTitle(viewerTitle(state, titleTexts));
}

void KVMViewer::handleToggleAlwaysOnTop(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<QualifiedAddressPayload>(event);
    if (!p || !isCard(p->connectionId, p->address) || closing)
        return;
    // The exclusive or flips this one style bit and leaves the window's other styles as they are.
    SetWindowStyleFlag(GetWindowStyleFlag() ^ wxSTAY_ON_TOP);
    post225();
}

// Takes the panel out of the sizer, without destroying it, and adds it again with the flags that
// suit aspectLocked, so that field must be set before the call.
void KVMViewer::placePanel()
{
    sizer->Detach(panel);
    if (aspectLocked) {
        const VideoFormatEntry* entry = findVideoFormat(formats, panel->getActiveFormatKey());
        // An unknown format or a zero side gives no usable ratio, so size and ratio are then left
        // alone. A 1920 by 1080 entry gives 16:9.
        const bool known = entry && entry->width > 0 && entry->height > 0;
        if (known)
            panel->SetSize(int(entry->width), int(entry->height));
        wxSizerItem* item = sizer->Add(panel, 1, kPanelShaped, 0);
        // The shape follows the video, not whatever size the panel had.
        if (known)
            item->SetRatio(int(entry->width), int(entry->height));
    } else {
        sizer->Add(panel, 1, kPanelExpanded, 0);
    }
    Layout();
}

void KVMViewer::handleAspectRatio(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<QualifiedAddressPayload>(event);
    if (!p || !isCard(p->connectionId, p->address) || closing)
        return;
    // The same handler turns the lock on and off, told apart by the event id. The choice is saved
    // under the card's own key, and placePanel then reads the field.
    aspectLocked = event.GetId() == EVT_KVM_LOCK_ASPECT_RATIO_ON;
    app.configWriteBool(pairKey(kKvmLockAspectRatioKey, video), aspectLocked);
    placePanel();
    post225();
}

void KVMViewer::handleShowResolutionDialog(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<QualifiedAddressPayload>(event);
    if (!p || !isCard(p->connectionId, p->address) || closing)
        return;
    // Events keep running while the dialog is modal, so it works on a copy that a change to
    // formats cannot touch.
    const std::vector<VideoFormatEntry> copy = formats;
    KVMSettings settings(app, this, panel->getActiveFormatKey(), copy, video);
    enterModal(settings.getDialog());
    settings.showModal();
    leaveModal();
}

void KVMViewer::takeScreenshot(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<QualifiedAddressPayload>(event);
    if (!p || !isCard(p->connectionId, p->address) || closing)
        return;
    // Only a proposal, with underscores because some file systems refuse colons: a shot at
    // 14:07:09 ends in _14_07_09.png.
    const wxString file = wxDateTime::Now().Format("%y_%m_%d_%H_%M_%S") + ".png";
    wxFileDialog dialog(this, KVMIP::getText("SAVE_SCREENSHOT"), wxStandardPaths::Get().GetDocumentsDir(), file,
                        "PNG files (*.png)|*.png", wxFD_SAVE | wxFD_OVERWRITE_PROMPT, wxDefaultPosition,
                        wxDefaultSize, "filedlg");
    enterModal(&dialog);
    const int answer = dialog.ShowModal();
    leaveModal();
    // closing is tested again because the viewer may have begun to close while the dialog's own
    // event loop ran.
    if (answer == wxID_CANCEL || closing)
        return;
    KVMIPTakeScreenshotEventPayload request;
    request.connectionId = video.connectionId;
    request.address = video.address;
    request.fileName = dialog.GetPath();
    postEvent(EVT_KVM_TAKE_SCREENSHOT, request);
}

// ---- sound -------------------------------------------------------------------------------

void KVMViewer::handleAudioMode(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<QualifiedAddressPayload>(event);
    if (!p || !isCard(p->connectionId, p->address) || closing)
        return;
    AudioMode mode = AudioMode::Off;
    if (event.GetId() == EVT_KVM_AUDIO_WHEN_ACTIVE)
        mode = AudioMode::WhenActive;
    else if (event.GetId() == EVT_KVM_AUDIO_ALWAYS)
        mode = AudioMode::Always;
    audio->setMode(mode);
    // Saved as a number, so reordering the values of AudioMode would change the meaning of
    // settings already stored.
    app.configWriteInt(audioModeKey(), int(mode), true);
    post225();
}

void KVMViewer::handleSoundDeviceBound(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<OsDeviceBoundEventPayload>(event);
    if (!p || !isCard(p->connectionId, p->address) || closing)
        return;
    // The pair in the payload is the card's, which ties the sound device to the picture shown. The
    // whole payload is kept, and audio gets its osDevice and serial.
    sound = *p;
    audio->setSoundDevice(sound.osDevice.ToStdString(), sound.deviceSerial.ToStdString());
    post225();
}
