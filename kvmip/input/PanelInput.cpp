/*
 * Follows which keys, modifiers and buttons are held while the panel is active, and passes each
 * change on to the emulator input as a complete state. activateInput opens a session and binds the
 * application's events; releaseRelativeMouse ends it, undoes the bindings and lets go of what is
 * held. Mouse events go through sendMouseState, which drops repeats by comparing with the last
 * state sent. Key events go through handleKey to sendKeyboardReport, which can itself end the
 * session when it sees the release chord.
 */
#include "kvmip/input/PanelInput.h"

#include <cmath>

#include <wx/app.h>
#include <wx/defs.h>
#include <wx/log.h>

#include "core/Application.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "kvmip/input/HIDHelper.h"
#include "kvmip/input/InputSettingsKeys.h"

namespace {
constexpr uint8_t kLeftButton = 0x01;
constexpr uint8_t kRightButton = 0x02;
constexpr size_t kReportKeys = 6;

void postForEmulator(int id, const EmulatorInput& emulator)
{
    // The pair is read at each call, so the event names the emulator in use at that moment.
    // Without one, nothing is posted.
    const auto [connectionId, address] = emulator.emulatorPair();
    if (connectionId != 0 && address != 0)
        postEvent(id, QualifiedAddressPayload(address, connectionId));
}
}

// The chord setting is read once; a later change to the configuration has no effect on this
// object.
PanelInput::PanelInput(Application& app, EmulatorInput& emulatorInput)
    : emulator(emulatorInput),
      relativeHotKeysWithWindows(app.configReadBool(kKvmRelativeHotKeysWithWindowsKey, false))
{
}

PanelInput::~PanelInput()
{
    // Only the bindings are undone here. Held keys are not released and no released event is
    // posted; that takes an earlier releaseRelativeMouse.
    if (inputActive)
        bindActive(false);
}

void PanelInput::setGeometry(double contentScale, int widthPx, int heightPx, mousemath::VideoArea area)
{
    // A scale of zero or less would collapse or mirror every position, so it counts as 1.
    scale = contentScale > 0 ? contentScale : 1.0;
    clientWidthPx = widthPx;
    clientHeightPx = heightPx;
    video = area;
}

void PanelInput::bindActive(bool bind)
{
    wxAppConsole* app = wxAppConsole::GetInstance();
    if (!app)
        return;
    if (bind) {
        app->Bind(wxEVT_THREAD, &PanelInput::handleCtrlAltDelRequest, this, EVT_KVM_CTRL_ALT_DEL_REQUEST);
        app->Bind(wxEVT_THREAD, &PanelInput::handleIgnored, this, EVT_KVM_PLACEHOLDER_220);
        app->Bind(wxEVT_THREAD, &PanelInput::handleIgnored, this, EVT_KVM_PLACEHOLDER_221);
    } else {
        // Unbind finds a binding only by the same event type, method, object and id, so this list
        // must mirror the one above.
        app->Unbind(wxEVT_THREAD, &PanelInput::handleCtrlAltDelRequest, this, EVT_KVM_CTRL_ALT_DEL_REQUEST);
        app->Unbind(wxEVT_THREAD, &PanelInput::handleIgnored, this, EVT_KVM_PLACEHOLDER_220);
        app->Unbind(wxEVT_THREAD, &PanelInput::handleIgnored, this, EVT_KVM_PLACEHOLDER_221);
    }
}

void PanelInput::activateInput()
{
    // May be called while already active: the bindings are not doubled, but the rest below runs
    // again, including the captured event.
    if (!inputActive)
        bindActive(true);
    inputActive = true;
    buttons = 0;
    // Where the pointer re-enters says nothing about where the target's pointer is.
    emulator.resetRelativeReference();
    if (emulator.getMouseMode() == 1 && focusRequest)
        focusRequest();
    postForEmulator(EVT_KVM_RELATIVE_MOUSE_CAPTURED, emulator);
}

void PanelInput::releaseRelativeMouse()
{
    // A second call does nothing, so the chord followed by the pointer leaving posts one released
    // event.
    if (!inputActive)
        return;
    inputActive = false;
    bindActive(false);
    releaseHeld();
    buttons = 0;
    postForEmulator(EVT_KVM_RELATIVE_MOUSE_RELEASED, emulator);
}

void PanelInput::handleFocusLost()
{
    // The session stays active and bound, so forwarding goes on without the pointer having to
    // enter again.
    releaseHeld();
}

// Keys, modifiers and buttons held on the target are let go: their releases would arrive
// where this panel no longer forwards them, and the target would repeat the keys meanwhile.
void PanelInput::releaseHeld()
{
    if (!pressedKeys.empty() || modifiers != 0) {
        pressedKeys.clear();
        modifiers = 0;
        emulator.postKeyboardRequest(0, EmulatorInput::Keys {});
    }
    buttons = 0;
    // Judged by what was last sent, not by the local buttons, which activateInput and the double
    // clicks clear without telling the target.
    if (lastSent.buttons != 0) {
        // The release repeats the last position and area, so letting go of a button does not also
        // move the pointer.
        MouseState released = lastSent;
        released.buttons = 0;
        released.wheel = released.pan = released.doubleClick = 0;
        emulator.sendMouseReport(0, released.x, released.y, 0, 0, released.width, released.height, true);
        lastSent = released;
    }
}

void PanelInput::handleMouse(const MouseEvent& event)
{
    if (event.kind == MouseKind::Wheel) {
        const int steps = mousemath::wheelSteps(event.wheelRotation);
        if (steps == 0)
            return;
        // A wheel step is a movement, not a state: the zero that follows lets the next
        // step of the same size through (an unchanged report is dropped on the way).
        if (event.horizontal)
            sendMouseState(event.x, event.y, 0, 0, steps);
        else
            sendMouseState(event.x, event.y, 0, steps);
        sendMouseState(event.x, event.y, 0, 0);
        return;
    }
    // Tested after the wheel branch, so wheel steps are sent without an active session as well.
    if (!inputActive)
        return;
    switch (event.kind) {
    case MouseKind::Motion:
        sendMouseState(event.x, event.y, 0, 0);
        break;
    case MouseKind::LeftDown:
        buttons |= kLeftButton;
        sendMouseState(event.x, event.y, 0, 0);
        break;
    case MouseKind::LeftUp:
        buttons &= ~kLeftButton;
        sendMouseState(event.x, event.y, 0, 0);
        break;
    case MouseKind::RightDown:
        buttons |= kRightButton;
        sendMouseState(event.x, event.y, 0, 0);
        break;
    case MouseKind::RightUp:
        buttons &= ~kRightButton;
        sendMouseState(event.x, event.y, 0, 0);
        break;
    case MouseKind::LeftDoubleClick:
        buttons |= kLeftButton;
        sendMouseState(event.x, event.y, 1, 0);
        // Cleared locally without a report. The next state sent, usually from the button-up, then
        // carries no buttons and releases them on the target.
        buttons = 0;
        break;
    case MouseKind::RightDoubleClick:
        buttons |= kRightButton;
        sendMouseState(event.x, event.y, 1, 0);
        buttons = 0;
        break;
    case MouseKind::Wheel:
        break;
    }
}

void PanelInput::sendMouseState(int x, int y, int doubleClick, int wheel, int pan)
{
    MouseState now;
    now.buttons = buttons;
    // Logical to physical pixels first, then relative to the video. With scale 1.5 and a video
    // starting at 240, x 400 becomes 600 and then 360; x 100 becomes -90, so positions over the
    // black bars lie outside the area.
    now.x = static_cast<int>(x * scale);
    now.y = static_cast<int>(y * scale);
    now.width = clientWidthPx;
    now.height = clientHeightPx;
    if (video.width > 0 && video.height > 0) {
        now.x -= video.x;
        now.y -= video.y;
        now.width = video.width;
        now.height = video.height;
    }
    now.wheel = wheel;
    now.pan = pan;
    now.doubleClick = doubleClick;
    // The area's size is part of the comparison, so after a resize the same position is sent
    // again.
    if (now == lastSent)
        return;
    emulator.sendMouseReport(now.buttons, now.x, now.y, now.wheel, now.doubleClick, now.width, now.height, true, now.pan);
    lastSent = now;
}

bool PanelInput::handleKeyDown(const KeyEvent& event)
{
    return handleKey(event, true);
}

bool PanelInput::handleKeyUp(const KeyEvent& event)
{
    return handleKey(event, false);
}

bool PanelInput::handleKey(const KeyEvent& event, bool down)
{
    if (!inputActive)
        return false;
    bool control = event.control, shift = event.shift, alt = event.alt;
    switch (event.keyCode) {
    case WXK_WINDOWS_LEFT:
    case WXK_WINDOWS_RIGHT:
        // The Windows key is a modifier on the target, not a usage.
        modifiers = static_cast<uint8_t>(down ? modifiers | kLeftGui : modifiers & ~kLeftGui);
        break;
    default: {
        // A modifier key's own event counts with its new state, whatever the platform reports.
        if (event.keyCode == WXK_CONTROL)
            control = down;
        else if (event.keyCode == WXK_SHIFT)
            shift = down;
        else if (event.keyCode == WXK_ALT)
            alt = down;
        // Press and release must translate to the same usage, or the key stays in pressedKeys
        // until releaseHeld empties it. Auto-repeat inserts a usage already there and changes
        // nothing.
        const uint8_t usage = translateKeyCodeToHIDKey(event.unicode, event.keyCode);
        if (usage != 0) {
            if (down)
                pressedKeys.insert(usage);
            else
                pressedKeys.erase(usage);
        }
        break;
    }
    }
    // Only the Windows bit is carried over, since key events do not report it. Ctrl, Shift and Alt
    // are taken afresh each time, so a missed release is corrected by the next key. Windows with
    // Ctrl and Alt gives 0x08 + 0x01 + 0x04 = 0x0D.
    uint8_t next = modifiers & kLeftGui;
    next |= control ? kLeftCtrl : 0;
    next |= shift ? kLeftShift : 0;
    next |= alt ? kLeftAlt : 0;
    modifiers = next;
    sendKeyboardReport();
    return true;
}

void PanelInput::sendKeyboardReport()
{
    // The release chord hands the pointer back in relative mode: Ctrl+Alt (+Windows when so
    // configured) with no other key held.
    if (emulator.getMouseMode() == 1 && (modifiers & (kLeftCtrl | kLeftAlt)) == (kLeftCtrl | kLeftAlt) &&
        (!relativeHotKeysWithWindows || (modifiers & kLeftGui)) && pressedKeys.empty()) {
        // Cleared before the session ends, so that releaseHeld finds no keys and does not post the
        // empty keyboard report again; it still releases buttons.
        modifiers = 0;
        pressedKeys.clear();
        emulator.postKeyboardRequest(0, EmulatorInput::Keys {});
        releaseRelativeMouse();
        return;
    }
    EmulatorInput::Keys keys {};
    size_t n = 0;
    // The set is ordered by signed value, so usages from 0x80 up come first: 0x9C counts as -100
    // and precedes 0x04. With seven keys held the last in this order is left out, and it moves
    // into the report once another is released.
    for (uint8_t usage : pressedKeys) {
        if (n == kReportKeys)
            break;
        keys[n++] = usage;
    }
    if (pressedKeys.size() > kReportKeys)
        wxLogMessage("Too many keys to send at once, max 6 simultaneous keys");
    emulator.postKeyboardRequest(modifiers, keys);
}

void PanelInput::handleCtrlAltDelRequest(wxThreadEvent& event)
{
    // Skipped so that other handlers of the same request still see it. Being bound only during a
    // session, this one answers for the active panel's emulator.
    event.Skip();
    postForEmulator(EVT_KVM_SEND_CTRL_ALT_DEL, emulator);
}

void PanelInput::handleIgnored(wxThreadEvent& event)
{
    event.Skip();
}
