#pragma once
// The video panel's side of the keyboard and mouse input: while the pointer is over the
// video it turns the panel's mouse and key events into mouse states and keyboard reports
// for the viewer's EmulatorInput. The window converts its toolkit events into the plain
// values below and calls these on the GUI thread.
//
// Held keys, modifiers and buttons are released on the target whenever the panel stops
// forwarding (pointer exit, release chord, focus loss), so nothing keeps repeating there.

#include <cstdint>
#include <functional>
#include <set>

#include <wx/event.h>

#include "kvmip/input/EmulatorInput.h"
#include "kvmip/input/MouseMath.h"

class Application;

class PanelInput : public wxEvtHandler {
public:
    enum class MouseKind { Motion, LeftDown, LeftUp, RightDown, RightUp, LeftDoubleClick, RightDoubleClick, Wheel };
    struct MouseEvent {
        MouseKind kind = MouseKind::Motion;
        int x = 0;  // logical canvas pixels
        int y = 0;
        int wheelRotation = 0;  // 120 per notch
        bool horizontal = false;
    };
    struct KeyEvent {
        uint32_t unicode = 0;  // the event's character, 0 for none
        int keyCode = 0;       // WXK_* or the character's code
        bool control = false;
        bool shift = false;
        bool alt = false;
    };
    // HID modifier bits.
    static constexpr uint8_t kLeftCtrl = 0x01, kLeftShift = 0x02, kLeftAlt = 0x04, kLeftGui = 0x08;

    // The emulator input outlives this object (the viewer owns both and the panel goes first).
    PanelInput(Application& application, EmulatorInput& emulator);
    ~PanelInput() override;

    // The canvas in physical pixels and the scale from logical pixels; the video area inside
    // it (letterboxed), or the whole canvas when it is left empty.
    void setGeometry(double contentScale, int clientWidthPx, int clientHeightPx, mousemath::VideoArea video = {});
    // Called when the panel should take the keyboard (relative mode).
    void setFocusRequest(std::function<void()> request) { focusRequest = std::move(request); }

    // Pointer entered / left the panel; the window also calls activateInput when the pointer
    // is already inside at start.
    void activateInput();
    void releaseRelativeMouse();
    // The frame lost the keyboard focus: what is held is released on the target.
    void handleFocusLost();
    bool isInputActive() const { return inputActive; }

    void handleMouse(const MouseEvent& event);
    // False when the event is not forwarded (the window lets it act locally).
    bool handleKeyDown(const KeyEvent& event);
    bool handleKeyUp(const KeyEvent& event);

    uint8_t getModifiers() const { return modifiers; }
    uint8_t getButtons() const { return buttons; }

private:
    struct SignedUsageOrder {
        bool operator()(uint8_t a, uint8_t b) const { return int8_t(a) < int8_t(b); }
    };
    struct MouseState {
        uint8_t buttons = 0;
        int x = 0, y = 0, wheel = 0, pan = 0, doubleClick = 0, width = 0, height = 0;
        bool operator==(const MouseState& o) const
        {
            return buttons == o.buttons && x == o.x && y == o.y && wheel == o.wheel && pan == o.pan &&
                   doubleClick == o.doubleClick && width == o.width && height == o.height;
        }
    };

    bool handleKey(const KeyEvent& event, bool down);
    void sendMouseState(int x, int y, int doubleClick, int wheel, int pan = 0);
    void sendKeyboardReport();
    void releaseHeld();
    void handleCtrlAltDelRequest(wxThreadEvent& event);
    void handleIgnored(wxThreadEvent& event);
    void bindActive(bool bind);

    EmulatorInput& emulator;
    const bool relativeHotKeysWithWindows;
    std::function<void()> focusRequest;

    double scale = 1.0;
    int clientWidthPx = 0;
    int clientHeightPx = 0;
    mousemath::VideoArea video;

    bool inputActive = false;
    uint8_t buttons = 0;
    MouseState lastSent;
    std::set<uint8_t, SignedUsageOrder> pressedKeys;
    uint8_t modifiers = 0;
};
