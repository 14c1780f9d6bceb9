#pragma once
// The viewer's side of the keyboard and mouse input: turns the panel's mouse states and
// keyboard reports into requests for the emulator dongle (thread events 199, 204, 205,
// 207), following the dongle's state byte and mouse mode; sends Ctrl+Alt+Del, switches
// the mouse mode on request and keeps the target awake with a jiggle.
//
// Runs on the GUI thread, except the jiggle, whose thread reads the last pointer state and
// posts its own reports; what both touch is held under one small lock.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include <wx/event.h>

#include "core/RequestPayloads.h"
#include "kvmip/input/JiggleThread.h"

class Application;

struct KeepAwakeTiming {
    std::chrono::milliseconds period {30000};  // how often the jiggle looks
    std::chrono::milliseconds idle {30000};    // quiet time before it moves the pointer
};

class EmulatorInput : public wxEvtHandler {
public:
    using Keys = std::array<uint8_t, 6>;
    using Clock = std::chrono::steady_clock;

    using JiggleTiming = KeepAwakeTiming;

    // The emulator record may be empty (connectionId or address 0): no emulator, nothing sent.
    EmulatorInput(Application& application, const OsDeviceBoundEventPayload& emulator, JiggleTiming timing = KeepAwakeTiming());
    ~EmulatorInput() override;

    // Another emulator took over (the viewer adopted it): the state is unknown until it reports.
    void setEmulator(const OsDeviceBoundEventPayload& emulator);
    bool hasEmulator() const;
    // The emulator's (connectionId, address); zeros without one.
    std::pair<uint16_t, uint32_t> emulatorPair() const;
    // The display the viewer is on, in physical pixels (relative-mode scaling).
    void setDisplaySize(int width, int height);

    // One mouse state over the video: position inside an area of width x height physical
    // pixels. Remembered always; sent according to the dongle's state and mouse mode.
    void sendMouseReport(uint8_t buttons, int x, int y, int wheel, int doubleClick, int width, int height, bool send,
                         int pan = 0);
    // One keyboard report; an unchanged report (a key's auto-repeat) is not sent twice.
    void postKeyboardRequest(uint8_t modifiers, const Keys& keys);
    // Ctrl+Alt+Delete pressed and released on the target, whatever the state byte says.
    void sendCtrlAltDel();
    // The next relative movement only takes its reference position.
    void resetRelativeReference();

    // Keep-awake: the emulator set-up reads the stored choice and starts or ends the jiggle;
    // toggling stores the new choice.
    void loadJiggleSetting();
    void setJiggleEnabled(bool enabled);
    bool isJiggleEnabled() const { return jiggleEnabled; }
    bool isJiggleRunning() const { return jiggle.isRunning(); }

    uint32_t getMouseMode() const { return mouseMode.load(); }
    uint8_t getDongleState() const { return dongleState.load(); }
    // Called on the GUI thread after a change the viewer shows (jiggle, mouse mode, state).
    void setChangedCallback(std::function<void()> callback) { changed = std::move(callback); }

    static constexpr uint8_t kInitialState = 0x20;

private:
    struct Pair {
        uint16_t connectionId = 0;
        uint32_t address = 0;
        bool valid() const { return connectionId != 0 && address != 0; }
        bool is(uint16_t c, uint32_t a) const { return valid() && c == connectionId && a == address; }
    };

    void handleSendCtrlAltDel(wxThreadEvent& event);
    void handleSetMouseMode(wxThreadEvent& event);
    void handleToggleJiggle(wxThreadEvent& event);
    void handleDongleState(wxThreadEvent& event);
    void handleMouseModeChanged(wxThreadEvent& event);
    void bindEvents(bool bind);
    bool isOurs(wxThreadEvent& event);

    // Under reportLock.
    void postReleaseAll();
    void postKeyboard(uint8_t modifiers, const Keys& keys);
    void jiggleTick();
    wxString jiggleKey() const;
    void notifyChanged();

    Application& application;
    OsDeviceBoundEventPayload emulatorDevice;
    std::atomic<uint8_t> dongleState {kInitialState};
    std::atomic<uint32_t> mouseMode {0};
    bool jiggleEnabled = false;
    std::function<void()> changed;

    mutable std::mutex reportLock;
    Pair pair;
    int displayWidth = 0;
    int displayHeight = 0;
    struct {
        int width = 0, height = 0, x = 0, y = 0;
    } lastMouse;
    bool hasReference = false;
    int previousX = 0;
    int previousY = 0;
    Clock::time_point lastReportTime {};
    std::optional<int16_t> lastAbsoluteX;  // the x of the last absolute report
    int jiggleSign = 1;
    std::optional<std::pair<uint8_t, Keys>> lastKeyboard;  // what the target holds, when known
    std::optional<Clock::time_point> lastReleaseAll;        // the last 199, unless something followed

    const JiggleTiming timing;
    JiggleThread jiggle;
};
