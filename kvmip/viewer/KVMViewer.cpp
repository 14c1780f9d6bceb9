/*
 * Runs the window of one capture card: it builds the panel, input and sound, and turns menu picks
 * into posted events that carry a device's address. Handlers bound on the application pick such
 * events up and compare the address with the viewer's own records. A close can start in the
 * toolkit (handleClose) or in the manager (destroy); kvmip, closing and modalDepth are shared
 * between them, so that the manager is told once and the frame is not deleted under a nested event
 * loop. The destructor then takes the parts down in a fixed order.
 */
#include "kvmip/viewer/KVMViewer.h"

#include <cstdlib>
#include <ctime>
#include <utility>

#include <wx/app.h>
#include <wx/bmpbndl.h>
#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/toolbar.h>

#include "core/Application.h"
#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "core/EmbeddedResource.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "core/ServerKeys.h"
#include "core/Translation.h"
#include "gui/EmbeddedBitmap.h"
#include "kvmip/input/InputSettingsKeys.h"
#include "kvmip/link/KVMPayloads.h"
#include "kvmip/link/KvmSettingsKeys.h"
#include "kvmip/manager/KVMIP.h"
#include "kvmip/media/audio/AudioBridge.h"
#include "kvmip/media/audio/PulseEnvironment.h"
#include "kvmip/viewer/KVMSessionStatisticsViewer.h"
#include "kvmip/viewer/KVMSettings.h"
#include "kvmip/viewer/KVMViewerKeys.h"

namespace {
constexpr long kToolbarStyle = wxTB_NOICONS;                    // 0x80: text only

// Half an address is no address: connection 3 with address 0 counts as empty, and so does
// connection 0 with any address.
bool isEmpty(const OsDeviceBoundEventPayload& p)
{
    return p.connectionId == 0 || p.address == 0;
}

void audioLog(AudioLogLevel level, const std::string& line)
{
    // The line goes to the log as an argument of "%s", so a percent sign in it is not read as a
    // format.
    const wxString text = wxString::FromUTF8(line.c_str());
    if (level == AudioLogLevel::Error)
        wxLogError("%s", text);
    else
        wxLogMessage("%s", text);
}

// One row of the table in bindThreadEvents; several ids may share a handler.
struct ThreadBinding {
    int id;
    void (KVMViewer::*handler)(wxThreadEvent&);
};
}  // namespace

// The order of the body matters: the input exists before the panel that takes a reference to it,
// and the size, focus and thread handlers are bound last, when all they touch is in place.
KVMViewer::KVMViewer(Application& application, KVMIP* manager, int port, const OsDeviceBoundEventPayload& videoIn,
                     const OsDeviceBoundEventPayload& soundIn, const OsDeviceBoundEventPayload& emulatorIn,
                     Options options)
    : wxFrame(nullptr, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE, "frame"),
      app(application), kvmip(manager), vhciPort(port), video(videoIn), sound(soundIn), emulator(emulatorIn),
      emulatorSetupTimer(this), emulatorSetupDelay(options.emulatorSetupDelay)
{
    // Texts and settings.
    titleTexts.lostContact = KVMIP::getText("EMULATOR_LOST_CONTACT_STR");
    titleTexts.sleeping = KVMIP::getText("SLEEPING_MOVE_MOUSE_STR");
    titleTexts.relativeRelease = KVMIP::getText("RELATIVE_MOUSE_RELEASE_STR");
    menuTexts.resolution = KVMIP::getText("RESOLUTION_LABEL");
    menuTexts.lockAspect = KVMIP::getText("LOCK_ASPECT_RATIO_LABEL");
    menuTexts.alwaysOnTop = translate("ALWAYS_ON_TOP_MENU_ITEM");
    menuTexts.rename = KVMIP::getText("RENAME_MENU_ITEM");
    menuTexts.screenshot = KVMIP::getText("TAKE_SCREENSHOT_MENU_ITEM");
    menuTexts.ctrlAltDel = KVMIP::getText("SEND_CTRLALTDEL_STR");
    menuTexts.jiggle = KVMIP::getText("JIGGLE_STR");
    menuTexts.mouseMode = KVMIP::getText("MOUSE_MODE_STR");
    menuTexts.absolute = KVMIP::getText("MOUSE_MODE_ABSOLUTE_STR");
    menuTexts.relative = KVMIP::getText("MOUSE_MODE_RELATIVE_STR");
    menuTexts.audio = KVMIP::getText("AUDIO_MENU_ITEM");
    menuTexts.audioOff = KVMIP::getText("AUDIO_OFF_MENU_ITEM");
    menuTexts.audioWhenActive = KVMIP::getText("AUDIO_WHEN_ACTIVE_MENU_ITEM");
    menuTexts.audioAlways = KVMIP::getText("AUDIO_ALWAYS_MENU_ITEM");
    // Without a manager the name stays empty.
    if (kvmip)
        targetName = kvmip->groupName(video.connectionId, video.address);
    relativeHotKeysWithWindows = app.configReadBool(kKvmRelativeHotKeysWithWindowsKey, false);
    aspectLocked = app.configReadBool(pairKey(kKvmLockAspectRatioKey, video), false);

    Bind(wxEVT_MENU, &KVMViewer::showOptionsMenu, this);
    Bind(wxEVT_CLOSE_WINDOW, &KVMViewer::handleClose, this);
    Bind(wxEVT_ACTIVATE, &KVMViewer::handleActivate, this);
    Bind(wxEVT_TIMER, &KVMViewer::handleEmulatorSetup, this, emulatorSetupTimer.GetId());

    // The panel and its input. The input outlives the panel (see the destructor).
    input = std::make_unique<EmulatorInput>(app, emulator, options.jiggle);
    sizer = new wxBoxSizer(wxVERTICAL);
    // The frame owns the panel as its child window. Only the capture factory is moved out of the
    // options; the sound bridge is still read further down.
    panel = new KVMPanel(this, app, vhciPort, video, formats, *input, std::move(options.capture));
    sizer->Add(panel, 1, aspectLocked ? kPanelShaped : kPanelExpanded, 0);
    SetBackgroundColour(*wxBLACK);
    SetSizer(sizer);
    wxIcon icon = getEmbeddedBitmap("usb.png");
    if (icon.IsOk())
        SetIcon(icon);

    postUpdateStatus();

    wxToolBar* toolbar = CreateToolBar(kToolbarStyle, wxID_ANY, "toolbar");
    const wxString svg = getEmbeddedResource("kvm_display.svg");
    wxBitmapBundle bitmap = wxBitmapBundle::FromSVG(svg.utf8_str(), wxSize(16, 16));
    toolbar->AddTool(ID_KVM_OPTIONS_TOOL, "Options...", bitmap, wxString(), wxITEM_NORMAL);
    toolbar->Realize();

    // With no emulator the timer stays idle until adoptEmulator starts it.
    if (!isEmpty(emulator))
        emulatorSetupTimer.StartOnce(int(emulatorSetupDelay.count()));

    // Sound: the environment is set here, on the GUI thread, before any start.
    setPulseAudioEnvironment(audioLog);
    std::unique_ptr<SoundBridge> bridge =
        options.soundBridge ? options.soundBridge() : std::make_unique<AudioBridge>(audioLog);
    // The stored mode is applied at construction; a card without a stored mode gets the one for 0.
    audio = std::make_unique<AudioSession>(std::move(bridge), audioLog,
                                           audioModeFromSetting(app.configReadInt(audioModeKey(), 0)));
    if (!isEmpty(sound)) {
        audio->setSoundDevice(sound.osDevice.ToStdString(), sound.deviceSerial.ToStdString());
    } else {
        // The flag records that this handler is bound on the application, so the destructor
        // unbinds it only in that case.
        soundBoundWaiting = true;
        wxTheApp->Bind(wxEVT_THREAD, &KVMViewer::handleSoundDeviceBound, this, EVT_OS_SOUND_DEVICE_BOUND);
    }

    // handleSize is bound further down, so a size event sent during this call does not write the
    // size back to the configuration.
    SetSize(int(app.configReadLong(sizeKey(kKvmFrameWidthKey), kKvmDefaultFrameWidth)),
            int(app.configReadLong(sizeKey(kKvmFrameHeightKey), kKvmDefaultFrameHeight)));
    const long x = app.configReadLong(sizeKey(kKvmFrameXKey), 0);
    const long y = app.configReadLong(sizeKey(kKvmFrameYKey), 0);
    // The saved position counts only if both coordinates are at least 1 and the point lies on a
    // connected display. With nothing saved both are 0 and the window is centred; a saved x of
    // 2500 on a second monitor that is now unplugged gives wxNOT_FOUND and is centred too.
    if (x >= 1 && y >= 1 && wxDisplay::GetFromPoint(wxPoint(int(x), int(y))) != wxNOT_FOUND)
        Move(int(x), int(y));
    else
        Centre();
    Show();
    // Done after the move, because the display is looked up from where the window is.
    updateDisplaySize();

    // The pointer may already rest on the panel when the window appears, so the input is activated
    // without waiting for it to move in.
    if (panel->GetScreenRect().Contains(wxGetMousePosition()))
        panel->activateInput();

    Bind(wxEVT_SIZE, &KVMViewer::handleSize, this);
    Bind(wxEVT_KILL_FOCUS, &KVMViewer::handleKillFocus, this);
    bindThreadEvents(true);

    // Posted after bindThreadEvents, so handleATXDongleBound is already listening when a dongle is
    // announced.
    postEvent(EVT_KVM_ATX_QUERY);
    if (kvmip)
        kvmip->useAtxForVideo(video);
}

KVMViewer::~KVMViewer()
{
    // Set first, because the manager's call back into destroy() returns early on this flag.
    closing = true;
    // Destroyed without a close (the toolkit ending): the manager must not keep a dangling
    // viewer. It calls destroy(), which does nothing now.
    if (KVMIP* manager = kvmip) {
        // Cleared before the call, so a nested call finds no manager. After a normal close it is
        // null already and the manager is not told a second time.
        kvmip = nullptr;
        manager->onViewerClosed(this);
    }
    emulatorSetupTimer.Stop();
    Unbind(wxEVT_MENU, &KVMViewer::showOptionsMenu, this);
    Unbind(wxEVT_CLOSE_WINDOW, &KVMViewer::handleClose, this);
    Unbind(wxEVT_ACTIVATE, &KVMViewer::handleActivate, this);
    // The dialog's close event is bound to this object and its title callback captures it, so it
    // is closed while the viewer is still whole.
    closeStatistics();
    // The jiggle ends with the input (its thread is joined there); the stored choice stays.
    emulator = OsDeviceBoundEventPayload();
    // Bound only once an emulator set-up has run, and outside the table of bindThreadEvents, so it
    // needs its own unbinding.
    if (mouseModeBound)
        wxTheApp->Unbind(wxEVT_THREAD, &KVMViewer::handleMouseModeChanged, this, EVT_KVM_EMULATOR_MOUSE_MODE);
    // The record is emptied before the post, so atxDevice() names no dongle by the time 225 goes
    // out.
    if (!isEmpty(atx)) {
        atx = OsDeviceBoundEventPayload();
        post225();
    }
    if (soundBoundWaiting)
        wxTheApp->Unbind(wxEVT_THREAD, &KVMViewer::handleSoundDeviceBound, this, EVT_OS_SOUND_DEVICE_BOUND);
    // Stops the sound and waits for its worker.
    audio.reset();
    // The panel goes before the input it feeds (the frame's own clean-up would be too late).
    delete panel;
    panel = nullptr;
    bindThreadEvents(false);
    input.reset();
}

// The lambda keeps its own copy of the options and each viewer receives another, so a constructor
// that moves the capture factory out does not empty it for the next viewer. The application is
// held by reference and must outlive the factory.
KvmViewerFactory KVMViewer::factory(Application& application, Options options)
{
    return [&application, options](KVMIP& manager, const KvmViewerStart& start) -> KvmViewer* {
        return new KVMViewer(application, &manager, start.port, start.card, start.sound, start.emulator, options);
    };
}

// Binds or unbinds the whole table on the application object, where the posted events arrive. Both
// directions walk the same rows, so a handler added to the table is also removed at the end.
void KVMViewer::bindThreadEvents(bool bind)
{
    static const ThreadBinding kBindings[] = {
        {EVT_CONNECTION_CHANGED, &KVMViewer::handleConnectionChanged},
        {EVT_DEVICE_CHANGED, &KVMViewer::handleDeviceChanged},
        {EVT_KVM_SHOW_RESOLUTION_DIALOG, &KVMViewer::handleShowResolutionDialog},
        {EVT_KVM_SAVE_SCREENSHOT, &KVMViewer::takeScreenshot},
        {EVT_KVM_UPDATE_STATUS, &KVMViewer::updateTitle},
        {EVT_KVM_TOGGLE_JIGGLE, &KVMViewer::handleToggleJiggle},
        {EVT_KVM_AUDIO_OFF, &KVMViewer::handleAudioMode},
        {EVT_KVM_AUDIO_WHEN_ACTIVE, &KVMViewer::handleAudioMode},
        {EVT_KVM_AUDIO_ALWAYS, &KVMViewer::handleAudioMode},
        {EVT_KVM_RELATIVE_MOUSE_CAPTURED, &KVMViewer::handleRelativeMouse},
        {EVT_KVM_RELATIVE_MOUSE_RELEASED, &KVMViewer::handleRelativeMouse},
        {EVT_KVM_TOGGLE_ALWAYS_ON_TOP, &KVMViewer::handleToggleAlwaysOnTop},
        {EVT_KVM_DONGLE_STATE_191, &KVMViewer::handleDongleState},
        {EVT_KVM_DONGLE_STATE_193, &KVMViewer::handleDongleState},
        {EVT_KVM_EMULATOR_MOUSE_MODE_CHANGED, &KVMViewer::handleMouseModeChanged},
        {EVT_KVM_ATX_DONGLE_BOUND, &KVMViewer::handleATXDongleBound},
        {EVT_KVM_SHOW_STATISTICS, &KVMViewer::handleShowStatistics},
        {EVT_KVM_LOCK_ASPECT_RATIO_ON, &KVMViewer::handleAspectRatio},
        {EVT_KVM_LOCK_ASPECT_RATIO_OFF, &KVMViewer::handleAspectRatio},
    };
    // The instance can be null while the toolkit is shutting down. The flag makes a repeated call
    // with the same argument do nothing, so no handler is bound twice.
    wxAppConsole* application = wxAppConsole::GetInstance();
    if (!application || bind == threadEventsBound)
        return;
    threadEventsBound = bind;
    for (const ThreadBinding& b : kBindings) {
        if (bind)
            application->Bind(wxEVT_THREAD, b.handler, this, b.id);
        else
            application->Unbind(wxEVT_THREAD, b.handler, this, b.id);
    }
}

// ---- the manager's side ------------------------------------------------------------------

void KVMViewer::adoptEmulator(const OsDeviceBoundEventPayload& newEmulator)
{
    // The manager hands the card's viewer an empty record when the card is bound again with
    // no emulator known; that must not take the emulator the viewer has.
    if (isEmpty(newEmulator) || closing)
        return;
    emulator = newEmulator;
    // What was known of the previous dongle says nothing about the new one, so the state starts
    // over.
    dongleState = EmulatorInput::kInitialState;
    input->setEmulator(newEmulator);
    // Starting a running timer restarts it: two emulators adopted one second apart lead to one
    // set-up, for the second, counted from its own arrival.
    emulatorSetupTimer.StartOnce(int(emulatorSetupDelay.count()));
}

void KVMViewer::enterModal(wxDialog* dialog)
{
    // The depth counts nested loops. The dialog is null for a popup menu, which has nothing to end
    // with EndModal.
    ++modalDepth;
    activeModal = dialog;
}

void KVMViewer::leaveModal()
{
    activeModal = nullptr;
    // Only the outermost loop carries out a waiting close: from depth 2 the first call returns at
    // 1, and the second reaches 0 and goes on.
    if (--modalDepth > 0 || !closeAfterModal)
        return;
    closeAfterModal = false;
    // Runs handleClose again, this time at depth 0, so the position is saved and the manager, if
    // still known, is told as in any other close.
    Close(true);
}

// The manager's request to end the viewer. It drops the manager pointer first, so the close that
// follows does not report back to it.
void KVMViewer::destroy()
{
    kvmip = nullptr;
    if (modalDepth > 0) {
        closeAfterModal = true;
        // The pointer is cleared before EndModal, so a second close request during the same loop
        // does not end the dialog twice.
        if (activeModal)
            std::exchange(activeModal, nullptr)->EndModal(wxID_CANCEL);
        return;
    }
    // The frame is already on its way out through handleClose or the destructor, which finish the
    // job themselves.
    if (closing)
        return;
    closing = true;
    // Destroy() only queues a top-level window for deletion, so the render thread is stopped now
    // and not left drawing until then.
    if (panel)
        panel->stopRenderThread();
    Destroy();
}

// Runs on the GUI thread 2 s after an emulator arrived (a timer of the frame: a viewer
// closed meanwhile is never touched).
void KVMViewer::handleEmulatorSetup(wxTimerEvent&)
{
    if (closing || isEmpty(emulator))
        return;
    // Set only here, so emulatorSerial() is empty until the first set-up and keeps the previous
    // serial until the set-up of a newly adopted emulator.
    serial = emulator.deviceSerial;
    // The set-up runs again for each adopted emulator; a second binding would call the handler
    // twice for one event.
    if (!mouseModeBound) {
        wxTheApp->Bind(wxEVT_THREAD, &KVMViewer::handleMouseModeChanged, this, EVT_KVM_EMULATOR_MOUSE_MODE);
        mouseModeBound = true;
    }
    postEvent(EVT_KVM_DONGLE_REQUEST_192, KVMIPDongleRequestPayload(emulator.connectionId, emulator.address, 0, ""));
    postEvent(EVT_KVM_EMULATOR_REQUEST_200, KVMIPEmulatorRequestPayload(emulator.connectionId, emulator.address));
    input->loadJiggleSetting();
    post225();
}

// ---- helpers ------------------------------------------------------------------------------

wxString KVMViewer::pairKey(const char* format, const OsDeviceBoundEventPayload& device) const
{
    // The connection name is part of the key, so the same card reached through another connection
    // has its own aspect and audio settings.
    return wxString::Format(format, devicekeys::escapeKeyPart(device.connectionName),
                            devicekeys::escapeKeyPart(device.deviceSerial));
}

wxString KVMViewer::sizeKey(const char* format) const
{
    // The serial alone makes the key, so size and position follow the card across connections.
    return wxString::Format(format, devicekeys::escapeKeyPart(video.deviceSerial));
}

wxString KVMViewer::audioModeKey() const
{
    return pairKey(kKvmAudioModeKey, video);
}

bool KVMViewer::isCard(uint16_t connectionId, uint32_t address) const
{
    return !isEmpty(video) && connectionId == video.connectionId && address == video.address;
}

bool KVMViewer::isEmulator(uint16_t connectionId, uint32_t address) const
{
    // The emulator record may be empty, and without the first test a payload of zeros would match
    // it.
    return !isEmpty(emulator) && connectionId == emulator.connectionId && address == emulator.address;
}

bool KVMViewer::isAtx(uint16_t connectionId, uint32_t address) const
{
    return !isEmpty(atx) && connectionId == atx.connectionId && address == atx.address;
}

void KVMViewer::postForPair(int id, const OsDeviceBoundEventPayload& device)
{
    // The payload takes the address first and the connection second, the reverse of isCard and its
    // siblings. Both are plain integers, so a swap would still compile.
    postEvent(id, QualifiedAddressPayload(device.address, device.connectionId));
}

void KVMViewer::postForCard(int id)
{
    postForPair(id, video);
}

void KVMViewer::post225()
{
    postForCard(EVT_KVM_VIEWER_225);
}

void KVMViewer::postUpdateStatus()
{
    postForCard(EVT_KVM_UPDATE_STATUS);
}

void KVMViewer::updateDisplaySize()
{
    const int index = wxDisplay::GetFromWindow(this);
    // A window that lies on no display is measured against display 0.
    const wxRect screen = wxDisplay(index == wxNOT_FOUND ? 0u : unsigned(index)).GetGeometry();
    input->setDisplaySize(screen.width, screen.height);
}

void KVMViewer::sendMouseReport(uint8_t buttons, int x, int y, int wheel, int doubleClick, int width, int height,
                                bool send)
{
    input->sendMouseReport(buttons, x, y, wheel, doubleClick, width, height, send);
}

void KVMViewer::postKeyboardRequest(uint8_t modifiers, const EmulatorInput::Keys& keys)
{
    input->postKeyboardRequest(modifiers, keys);
}

// ---- the options menu -----------------------------------------------------------------------

wxMenu* KVMViewer::buildOptionsMenu() const
{
    // The state is collected afresh for each menu. Always-on-top is read from the window style,
    // and the audio mode and the always-relative choice from the configuration, so the ticks show
    // what is in force or stored at that moment.
    ViewerMenuState state;
    state.hasEmulator = !isEmpty(emulator);
    state.hasAtx = !isEmpty(atx);
    state.aspectLocked = aspectLocked;
    state.alwaysOnTop = (GetWindowStyleFlag() & wxSTAY_ON_TOP) != 0;
    state.jiggleEnabled = input->isJiggleEnabled();
    state.mouseMode = mouseMode;
    state.mouseAlwaysRelative = app.configReadBool(kKvmMouseAlwaysRelativeKey, false);
    state.audioMode = app.configReadInt(audioModeKey(), 0);
    return buildViewerOptionsMenu(state, menuTexts);
}

// Handles both the toolbar tool and the picks of the menu it opens, since a tool click is a
// wxEVT_MENU as well. Most picks only post an event for the card, the emulator or the ATX dongle,
// and the work is done where that event is handled.
void KVMViewer::showOptionsMenu(wxCommandEvent& event)
{
    switch (event.GetId()) {
    case ID_KVM_OPTIONS_TOOL: {
        std::unique_ptr<wxMenu> menu(buildOptionsMenu());
        // The popup runs its own loop, and a close asked for meanwhile waits for leaveModal. The
        // menu is freed after that, at the end of the block.
        enterModal(nullptr);
        PopupMenu(menu.get());
        leaveModal();
        break;
    }
    case ID_KVM_RESOLUTION: postForCard(EVT_KVM_SHOW_RESOLUTION_DIALOG); break;
    case ID_KVM_LOCK_ASPECT:
        // Posts the opposite of the present state; the flag itself is not changed here.
        postForCard(aspectLocked ? EVT_KVM_LOCK_ASPECT_RATIO_OFF : EVT_KVM_LOCK_ASPECT_RATIO_ON);
        break;
    case ID_KVM_ALWAYS_ON_TOP: postForCard(EVT_KVM_TOGGLE_ALWAYS_ON_TOP); break;
    case ID_KVM_RENAME: rename(); break;
    case ID_KVM_SCREENSHOT: postForCard(EVT_KVM_SAVE_SCREENSHOT); break;
    case ID_KVM_CTRL_ALT_DEL: postForPair(EVT_KVM_SEND_CTRL_ALT_DEL, emulator); break;
    case ID_KVM_JIGGLE: postForPair(EVT_KVM_TOGGLE_JIGGLE, emulator); break;
    case ID_KVM_MOUSE_ABSOLUTE: postForPair(EVT_KVM_SET_MOUSE_MODE_0, emulator); break;
    case ID_KVM_MOUSE_RELATIVE: postForPair(EVT_KVM_SET_MOUSE_MODE_1, emulator); break;
    case ID_KVM_AUDIO_OFF: postForCard(EVT_KVM_AUDIO_OFF); break;
    case ID_KVM_AUDIO_WHEN_ACTIVE: postForCard(EVT_KVM_AUDIO_WHEN_ACTIVE); break;
    case ID_KVM_AUDIO_ALWAYS: postForCard(EVT_KVM_AUDIO_ALWAYS); break;
    case ID_KVM_ATX_RESET: postForPair(EVT_KVM_ATX_PRESS_RESET, atx); break;
    case ID_KVM_ATX_POWER_SHORT: postForPair(EVT_KVM_ATX_PRESS_POWER_SHORT, atx); break;
    case ID_KVM_ATX_POWER_LONG: postForPair(EVT_KVM_ATX_PRESS_POWER_LONG, atx); break;
    default: event.Skip(); break;
    }
}

void KVMViewer::rename()
{
    // The manager's present name is preferred to the viewer's copy, which serves once the manager
    // is gone.
    wxString name = kvmip ? kvmip->groupName(video.connectionId, video.address) : targetName;
    if (name.empty()) {
        // A target without a name is offered one such as "unnamed_target_12345" as the initial
        // text. Nothing is stored here: the event only asks for the nickname dialog.
        std::srand(unsigned(std::time(nullptr)));
        name = wxString::Format("unnamed_target_%u", unsigned(std::rand()));
    }
    DisplayNicknameChangeDialogPayload payload;
    payload.initialText = name;
    payload.prompt = KVMIP::getText("PLEASE_ENTER_TARGET_NICKNAME");
    payload.connectionId = video.connectionId;
    payload.address = video.address;
    payload.idVendor = video.idVendor;
    payload.idProduct = video.idProduct;
    payload.deviceSerial = video.deviceSerial;
    payload.byAddressOnly = 0;
    payload.parent = this;
    postEvent(EVT_DISPLAY_NICKNAME_CHANGE_DIALOG, payload);
}

// ---- frame events --------------------------------------------------------------------------

void KVMViewer::handleSize(wxSizeEvent& event)
{
    app.configWriteInt(sizeKey(kKvmFrameWidthKey), event.GetSize().GetWidth(), false);
    app.configWriteInt(sizeKey(kKvmFrameHeightKey), event.GetSize().GetHeight(), false);
    // A resize may come with the window now on another display, so the input's screen size is
    // refreshed as well.
    if (input)
        updateDisplaySize();
    event.Skip();
}

void KVMViewer::handleClose(wxCloseEvent& event)
{
    // While a dialog or popup runs, the close is only noted and the dialog ended; leaveModal
    // closes the frame later.
    if (modalDepth > 0) {
        closeAfterModal = true;
        if (activeModal)
            std::exchange(activeModal, nullptr)->EndModal(wxID_CANCEL);
        // A forced close cannot be vetoed. Returning without Skip() keeps the default handler from
        // destroying the frame in that case too.
        if (event.CanVeto())
            event.Veto();
        return;
    }
    const wxPoint position = GetPosition();
    app.configWriteInt(sizeKey(kKvmFrameXKey), position.x, false);
    app.configWriteInt(sizeKey(kKvmFrameYKey), position.y, false);
    // The thread ends before the manager is told and before the toolkit begins to destroy the
    // panel's window.
    if (panel)
        panel->stopRenderThread();
    closing = true;
    emulatorSetupTimer.Stop();
    // The manager releases the companions and forgets this viewer; the toolkit then
    // destroys the frame (destroy() leaves that to it now).
    if (KVMIP* manager = kvmip) {
        // Cleared first, so neither a nested call nor the destructor reports this viewer again.
        kvmip = nullptr;
        manager->onViewerClosed(this);
    }
    // Skipping passes the event to the default handler, which destroys the frame.
    event.Skip();
}

void KVMViewer::handleKillFocus(wxFocusEvent& event)
{
    // Losing the focus ends the relative capture as far as the viewer's state goes, and the posted
    // status event lets the title follow.
    relativeCaptured = false;
    postUpdateStatus();
    event.Skip();
}

void KVMViewer::handleActivate(wxActivateEvent& event)
{
    // The handler is bound early in the constructor, before the audio session is made, so an
    // activation can arrive while the pointer is still null.
    if (audio && !closing)
        audio->setActive(event.GetActive());
    postObjectEvent(EVT_SET_RAISE_WINDOW, this);
}

// ---- statistics ---------------------------------------------------------------------------

void KVMViewer::closeStatistics()
{
    if (!statisticsDialog)
        return;
    // Unbound first, so a close event the dialog still receives does not lead back here.
    statisticsDialog->Unbind(wxEVT_CLOSE_WINDOW, &KVMViewer::handleStatisticsClose, this);
    // Deferred: the dialog's own close handling may still run after this.
    statisticsDialog->Destroy();
    statisticsDialog = nullptr;
    // Reached only if a dialog was open; a call without one returns above and posts nothing.
    post225();
}

void KVMViewer::handleStatisticsClose(wxCloseEvent& event)
{
    closeStatistics();
    // Lets the dialog's own close handler run next; the object is still there because its deletion
    // is deferred.
    event.Skip();
}

void KVMViewer::handleShowStatistics(wxThreadEvent& event)
{
    // Every viewer binds this handler on the same application object, so the event is passed on
    // before the address test for the others to see.
    event.Skip();
    auto p = payloadOf<QualifiedAddressPayload>(event);
    if (!p || !isCard(p->connectionId, p->address) || closing)
        return;
    // The event works as a toggle: with the graph open it closes it, and the next one opens a new
    // dialog.
    if (statisticsDialog) {
        closeStatistics();
        return;
    }
    // The callback reads the name when it is called, so a later rename shows in the title. It
    // captures this viewer, which is why the destructor closes the dialog.
    statisticsDialog = new KVMSessionStatisticsViewer(this, app, video, [this] { return targetName; });
    statisticsDialog->Bind(wxEVT_CLOSE_WINDOW, &KVMViewer::handleStatisticsClose, this);
    statisticsDialog->Show();
}
