#pragma once
// The window of one KVM session: the capture card's video in its KVMPanel, a toolbar with
// one "Options..." tool whose menu offers every session command, the title and status
// texts, the per-target settings, the emulator dongle's state, the target's ATX dongle, the
// keep-awake jiggle (through the viewer's EmulatorInput) and the target's sound (through an
// AudioSession).
//
// Made by the adapter manager through the factory below; reports its end to the manager
// with KVMIP::onViewerClosed when its frame closes. Everything runs on the GUI thread; the
// emulator set-up waits on a timer of the frame, so nothing outlives the window.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <wx/frame.h>
#include <wx/timer.h>

#include "core/RequestPayloads.h"
#include "kvmip/input/EmulatorInput.h"
#include "kvmip/manager/KvmViewer.h"
#include "kvmip/media/VideoFormats.h"
#include "kvmip/media/audio/AudioSession.h"
#include "kvmip/viewer/KVMPanel.h"
#include "kvmip/viewer/KVMViewerMenu.h"
#include "kvmip/viewer/KVMViewerTitle.h"

class Application;
class KVMIP;
class KVMSessionStatisticsViewer;
class wxDialog;
class wxSizer;

// What a viewer is made with besides its devices; tests replace the capture devices, the
// sound system and the timings.
struct KVMViewerOptions {
    CaptureContextFactory capture = systemCaptureContextFactory();
    // The sound system's bridge; the real PulseAudio one when empty.
    std::function<std::unique_ptr<SoundBridge>()> soundBridge;
    KeepAwakeTiming jiggle;
    std::chrono::milliseconds emulatorSetupDelay {2000};
};

class KVMViewer : public wxFrame, public KvmViewer {
public:
    using Options = KVMViewerOptions;

    KVMViewer(Application& application, KVMIP* kvmip, int vhciPort, const OsDeviceBoundEventPayload& video,
              const OsDeviceBoundEventPayload& sound, const OsDeviceBoundEventPayload& emulator,
              Options options = Options());
    ~KVMViewer() override;

    // The manager's viewer factory for windows.
    static KvmViewerFactory factory(Application& application, Options options = Options());

    // KvmViewer.
    const OsDeviceBoundEventPayload& videoDevice() const override { return video; }
    const OsDeviceBoundEventPayload& emulatorDevice() const override { return emulator; }
    const OsDeviceBoundEventPayload& atxDevice() const override { return atx; }
    wxString emulatorSerial() const override { return serial; }
    void adoptEmulator(const OsDeviceBoundEventPayload& newEmulator) override;
    void destroy() override;

    // Input of the panel (the emulator's requests follow its state byte and mouse mode).
    void sendMouseReport(uint8_t buttons, int x, int y, int wheel, int doubleClick, int width, int height, bool send);
    void postKeyboardRequest(uint8_t modifiers, const EmulatorInput::Keys& keys);
    // Posts 161 for the capture card: the title follows.
    void postUpdateStatus();

    // The options menu as the tool would pop it up now; the caller owns it.
    wxMenu* buildOptionsMenu() const;

    // Read-only views (the window tests look at them).
    KVMPanel* getPanel() const { return panel; }
    EmulatorInput& getInput() { return *input; }
    AudioSession& getAudio() { return *audio; }
    KVMSessionStatisticsViewer* getStatisticsDialog() const { return statisticsDialog; }
    std::vector<VideoFormatEntry>& getFormats() { return formats; }
    const wxString& getTargetName() const { return targetName; }
    uint8_t getDongleState() const { return dongleState; }
    uint32_t getMouseMode() const { return mouseMode; }
    bool isRelativeCaptured() const { return relativeCaptured; }
    bool isAspectLocked() const { return aspectLocked; }
    bool isSoundBoundWaiting() const { return soundBoundWaiting; }
    wxString sizeKey(const char* format) const;  // a "%s" key of the capture card
    wxString audioModeKey() const;

private:
    // The panel in the frame's sizer: kept in shape and centred while the aspect is locked,
    // else filling the frame (centring means nothing to an expanded item).
    static constexpr int kPanelShaped = wxSHAPED | wxALIGN_CENTER;
    static constexpr int kPanelExpanded = wxEXPAND;

    void showOptionsMenu(wxCommandEvent& event);
    void handleClose(wxCloseEvent& event);
    void handleActivate(wxActivateEvent& event);
    void handleSize(wxSizeEvent& event);
    void handleKillFocus(wxFocusEvent& event);
    void handleEmulatorSetup(wxTimerEvent& event);
    void handleStatisticsClose(wxCloseEvent& event);

    void handleConnectionChanged(wxThreadEvent& event);
    void handleDeviceChanged(wxThreadEvent& event);
    void handleShowResolutionDialog(wxThreadEvent& event);
    void takeScreenshot(wxThreadEvent& event);
    void updateTitle(wxThreadEvent& event);
    void handleToggleJiggle(wxThreadEvent& event);
    void handleAudioMode(wxThreadEvent& event);
    void handleRelativeMouse(wxThreadEvent& event);
    void handleToggleAlwaysOnTop(wxThreadEvent& event);
    void handleDongleState(wxThreadEvent& event);
    void handleMouseModeChanged(wxThreadEvent& event);
    void handleATXDongleBound(wxThreadEvent& event);
    void handleShowStatistics(wxThreadEvent& event);
    void handleAspectRatio(wxThreadEvent& event);
    void handleSoundDeviceBound(wxThreadEvent& event);

    // A dialog or popup of the viewer runs its own loop, in which the frame could be
    // closed and deleted under it: a close asked for meanwhile ends the dialog and waits.
    void enterModal(wxDialog* dialog);
    void leaveModal();
    void bindThreadEvents(bool bind);
    void closeStatistics();
    void rename();
    void placePanel();
    void post225();
    void postForCard(int id);
    void postForPair(int id, const OsDeviceBoundEventPayload& device);
    bool isCard(uint16_t connectionId, uint32_t address) const;
    bool isEmulator(uint16_t connectionId, uint32_t address) const;
    bool isAtx(uint16_t connectionId, uint32_t address) const;
    wxString pairKey(const char* format, const OsDeviceBoundEventPayload& device) const;
    void updateDisplaySize();

    Application& app;
    KVMIP* kvmip;  // null once the manager has forgotten this viewer
    const int vhciPort;
    OsDeviceBoundEventPayload video;
    OsDeviceBoundEventPayload sound;
    OsDeviceBoundEventPayload emulator;
    OsDeviceBoundEventPayload atx;
    wxString targetName;
    wxString serial;
    std::vector<VideoFormatEntry> formats;
    uint32_t mouseMode = 0;
    bool relativeCaptured = false;
    bool relativeHotKeysWithWindows = false;
    bool aspectLocked = false;
    bool soundBoundWaiting = false;
    bool mouseModeBound = false;  // 202, bound by the first emulator set-up
    bool threadEventsBound = false;
    bool closing = false;  // closed or handed back to the manager: the frame goes soon
    int modalDepth = 0;
    wxDialog* activeModal = nullptr;
    bool closeAfterModal = false;
    uint8_t dongleState = EmulatorInput::kInitialState;

    ViewerTitleTexts titleTexts;
    ViewerMenuTexts menuTexts;

    std::unique_ptr<EmulatorInput> input;
    std::unique_ptr<AudioSession> audio;
    KVMPanel* panel = nullptr;
    wxSizer* sizer = nullptr;
    KVMSessionStatisticsViewer* statisticsDialog = nullptr;
    wxTimer emulatorSetupTimer;
    std::chrono::milliseconds emulatorSetupDelay;
};
