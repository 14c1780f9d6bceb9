/*
 * Turns pointer and key input into request events for one emulator dongle, and nudges the pointer
 * after a quiet spell. The mouse, keyboard and jiggle paths take reportLock, check the emulator
 * pair and the state bits, and then post a report, drop the input or ask for a release of all
 * keys. State and mouse mode arrive as events whose handlers update what those paths read. What
 * was sent last is remembered to suppress repeated key reports and to choose a jiggle step, and it
 * is forgotten whenever the dongle may no longer match it.
 */
#include "kvmip/input/EmulatorInput.h"

#include <algorithm>

#include <wx/app.h>

#include "core/Application.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "core/ServerKeys.h"
#include "kvmip/input/InputSettingsKeys.h"
#include "kvmip/input/MouseMath.h"
#include "kvmip/link/KVMPayloads.h"

namespace {
constexpr uint8_t kAcceptsInput = 0x04;
// Two bits are compared as one value. State 0x0C has the input bit 0x04, and masked it gives 0x08,
// so reports go out. State 0x1C masks to 0x18 and 0x04 to 0: both accept input but only get the
// release request.
constexpr uint8_t kActiveAwakeMask = 0x18;
constexpr uint8_t kActiveAwake = 0x08;
// Modifier bits of a USB HID keyboard report: left Ctrl (0x01) plus left Alt (0x04).
constexpr uint8_t kCtrlAlt = 0x05;
constexpr uint8_t kDeleteForward = 0x4C;
// A sleeping target gets one release-all request per motion window, not one per event.
constexpr auto kReleaseAllInterval = std::chrono::milliseconds(40);

bool inRange(int v)
{
    return v >= 0 && v <= mousemath::kAbsoluteMax;
}
}

EmulatorInput::EmulatorInput(Application& app, const OsDeviceBoundEventPayload& emulator, JiggleTiming jiggleTiming)
    : application(app), timing(jiggleTiming), jiggle(jiggleTiming.period)
{
    // The pair is set before the handlers are bound, as they compare incoming events with it. The
    // jiggle timer does not start here but in loadJiggleSetting.
    setEmulator(emulator);
    bindEvents(true);
}

EmulatorInput::~EmulatorInput()
{
    // The timer stops first because its callback uses this object.
    jiggle.stop();
    bindEvents(false);
}

void EmulatorInput::bindEvents(bool bind)
{
    wxAppConsole* app = wxAppConsole::GetInstance();
    if (!app)
        return;
    // One table serves Bind and Unbind, so both always name the same handlers and ids.
    const struct {
        int id;
        void (EmulatorInput::*handler)(wxThreadEvent&);
    } rows[] = {
        {EVT_KVM_SEND_CTRL_ALT_DEL, &EmulatorInput::handleSendCtrlAltDel},
        {EVT_KVM_SET_MOUSE_MODE_1, &EmulatorInput::handleSetMouseMode},
        {EVT_KVM_SET_MOUSE_MODE_0, &EmulatorInput::handleSetMouseMode},
        {EVT_KVM_TOGGLE_JIGGLE, &EmulatorInput::handleToggleJiggle},
        {EVT_KVM_DONGLE_STATE_191, &EmulatorInput::handleDongleState},
        {EVT_KVM_DONGLE_STATE_193, &EmulatorInput::handleDongleState},
        {EVT_KVM_EMULATOR_MOUSE_MODE_CHANGED, &EmulatorInput::handleMouseModeChanged},
        {EVT_KVM_EMULATOR_MOUSE_MODE, &EmulatorInput::handleMouseModeChanged},
    };
    for (const auto& row : rows) {
        if (bind)
            app->Bind(wxEVT_THREAD, row.handler, this, row.id);
        else
            app->Unbind(wxEVT_THREAD, row.handler, this, row.id);
    }
}

void EmulatorInput::setEmulator(const OsDeviceBoundEventPayload& emulator)
{
    std::lock_guard<std::mutex> guard(reportLock);
    emulatorDevice = emulator;
    pair = {emulator.connectionId, emulator.address};
    // Nothing is known about this dongle until it reports its state.
    dongleState = kInitialState;
    // Otherwise the first key report to a new dongle could be dropped as a repeat of what the
    // previous one was sent.
    lastKeyboard.reset();
    lastAbsoluteX.reset();
    hasReference = false;
}

bool EmulatorInput::hasEmulator() const
{
    std::lock_guard<std::mutex> guard(reportLock);
    return pair.valid();
}

std::pair<uint16_t, uint32_t> EmulatorInput::emulatorPair() const
{
    std::lock_guard<std::mutex> guard(reportLock);
    return {pair.connectionId, pair.address};
}

void EmulatorInput::setDisplaySize(int width, int height)
{
    std::lock_guard<std::mutex> guard(reportLock);
    displayWidth = width;
    displayHeight = height;
}

// The next position then only sets the reference. Without this, a pointer that left the panel at
// 100 and came back at 400 would send the whole gap as movement.
void EmulatorInput::resetRelativeReference()
{
    std::lock_guard<std::mutex> guard(reportLock);
    hasReference = false;
}

// The caller must hold reportLock. With a 40 ms window, calls at 0, 10 and 45 ms post at 0 and 45.
// A report sent in between clears the time, so the next request goes out at once.
void EmulatorInput::postReleaseAll()
{
    const auto now = Clock::now();
    if (lastReleaseAll && now - *lastReleaseAll < kReleaseAllInterval)
        return;
    postEvent(EVT_KVM_EMULATOR_REQUEST_199, KVMIPEmulatorRequestPayload(pair.connectionId, pair.address));
    lastReleaseAll = now;
    // After a release the dongle holds no keys, so even an unchanged key state has to be sent
    // again.
    lastKeyboard.reset();
}

void EmulatorInput::sendMouseReport(uint8_t buttons, int x, int y, int wheel, int doubleClick, int width, int height,
                                    bool send, int pan)
{
    std::lock_guard<std::mutex> guard(reportLock);
    // Stored before any check, so that the jiggle knows the pointer position even if this report
    // is dropped.
    lastMouse = {width, height, x, y};
    const uint8_t state = dongleState;
    if (!pair.valid() || !(state & kAcceptsInput))
        return;
    if ((state & kActiveAwakeMask) != kActiveAwake) {
        postReleaseAll();
        return;
    }
    KVMIPEmulatorRequestPayload request(pair.connectionId, pair.address);
    request.buttons = buttons;
    // Clamped before narrowing: a wheel value of 300 cast straight to int8_t would wrap to 44.
    request.wheel = static_cast<int8_t>(std::clamp(wheel, -mousemath::kRelativeMax, mousemath::kRelativeMax));
    request.pan = static_cast<int8_t>(std::clamp(pan, -mousemath::kRelativeMax, mousemath::kRelativeMax));
    request.doubleClick = doubleClick ? 1 : 0;
    switch (mouseMode.load()) {
    case 0:
        if (send) {
            request.x = mousemath::absoluteAxis(x, width);
            request.y = mousemath::absoluteAxis(y, height);
            postEvent(EVT_KVM_EMULATOR_ABSOLUTE_MOUSE_REPORT, request);
            lastAbsoluteX = request.x;
            lastReleaseAll.reset();
        }
        // Also set when send is false: activity in the panel puts off the jiggle even if nothing
        // was posted.
        lastReportTime = Clock::now();
        break;
    case 1:
        // No area (a minimised or not yet sized panel) gives no scale: nothing to send.
        if (width <= 0 || height <= 0)
            return;
        if (!hasReference) {
            // The first position is only the reference; a press or wheel step that comes
            // with it still goes out, without movement.
            hasReference = true;
            previousX = x;
            previousY = y;
            if (send && (buttons != 0 || request.wheel != 0 || request.pan != 0 || request.doubleClick != 0)) {
                postEvent(EVT_KVM_EMULATOR_RELATIVE_MOUSE_REPORT, request);
                lastReleaseAll.reset();
                lastReportTime = Clock::now();
            }
            return;
        }
        // The distance from the previous position is scaled by a factor taken from the display
        // size and the panel size, separately for each axis.
        request.x = mousemath::relativeDelta(previousX, x, mousemath::relativeFactor(displayWidth, width));
        request.y = mousemath::relativeDelta(previousY, y, mousemath::relativeFactor(displayHeight, height));
        if (send) {
            postEvent(EVT_KVM_EMULATOR_RELATIVE_MOUSE_REPORT, request);
            lastReleaseAll.reset();
        }
        lastReportTime = Clock::now();
        // Moved on even when send is false, so movement made while not sending is not added to the
        // next report.
        previousX = x;
        previousY = y;
        break;
    default:
        break;
    }
}

// The caller must hold reportLock. It records what it posts, which is what postKeyboardRequest
// compares with.
void EmulatorInput::postKeyboard(uint8_t modifiers, const Keys& keys)
{
    KVMIPEmulatorRequestPayload request(pair.connectionId, pair.address);
    request.modifiers = modifiers;
    request.keys = keys;
    postEvent(EVT_KVM_EMULATOR_KEYBOARD_REPORT, request);
    lastKeyboard = std::make_pair(modifiers, keys);
    lastReleaseAll.reset();
}

void EmulatorInput::postKeyboardRequest(uint8_t modifiers, const Keys& keys)
{
    std::lock_guard<std::mutex> guard(reportLock);
    const uint8_t state = dongleState;
    if (!pair.valid() || !(state & kAcceptsInput))
        return;
    if ((state & kActiveAwakeMask) != kActiveAwake) {
        postReleaseAll();
        return;
    }
    // A held key that repeats gives the same modifiers and keys each time; one report is enough,
    // as the key stays down until a different report follows.
    if (lastKeyboard && lastKeyboard->first == modifiers && lastKeyboard->second == keys)
        return;
    postKeyboard(modifiers, keys);
}

// Checks the pair but not the state bits, so it is also posted while the target is not awake. The
// empty second report must follow, or the three keys would stay pressed.
void EmulatorInput::sendCtrlAltDel()
{
    std::lock_guard<std::mutex> guard(reportLock);
    if (!pair.valid())
        return;
    postKeyboard(kCtrlAlt, Keys {kDeleteForward, 0, 0, 0, 0, 0});
    postKeyboard(0, Keys {});
}

// Built from connection name and serial, so the choice stays with the dongle when its address
// changes.
wxString EmulatorInput::jiggleKey() const
{
    return wxString::Format(kKvmEmulatorJiggleKey, devicekeys::escapeKeyPart(emulatorDevice.connectionName),
                            devicekeys::escapeKeyPart(emulatorDevice.deviceSerial));
}

void EmulatorInput::loadJiggleSetting()
{
    if (!hasEmulator())
        return;
    jiggleEnabled = application.configReadBool(jiggleKey(), false);
    // Another emulator taken over keeps its own choice: a jiggle left running for the one
    // before ends here.
    if (jiggleEnabled)
        jiggle.start([this] { jiggleTick(); });
    else
        jiggle.stop();
}

// Call without holding reportLock: hasEmulator takes it, and the mutex is not recursive. The
// choice is stored before the timer changes, and the callback runs last so that it sees the new
// value.
void EmulatorInput::setJiggleEnabled(bool enabled)
{
    if (!hasEmulator())
        return;
    jiggleEnabled = enabled;
    application.configWriteBool(jiggleKey(), enabled);
    if (enabled)
        jiggle.start([this] { jiggleTick(); });
    else
        jiggle.stop();
    notifyChanged();
}

// Keeps the target awake after a quiet spell: one pointer step, alternately forwards and
// back, so that the emulator (which drops a report that changes nothing) passes it on and
// the pointer stays where it was.
void EmulatorInput::jiggleTick()
{
    std::lock_guard<std::mutex> guard(reportLock);
    const auto now = Clock::now();
    // Real reports and earlier jiggle steps both set lastReportTime, so a step needs a full idle
    // period after either.
    if (now - lastReportTime < timing.idle || !pair.valid())
        return;
    const uint8_t state = dongleState;
    if (!(state & kAcceptsInput))
        return;
    if ((state & kActiveAwakeMask) != kActiveAwake) {
        postReleaseAll();
        return;
    }
    KVMIPEmulatorRequestPayload request(pair.connectionId, pair.address);
    const int sign = jiggleSign;
    switch (mouseMode.load()) {
    case 0: {
        // One unit beside the pointer, never the x just sent (the dongle would drop it); at
        // an edge the step alternates with the edge itself.
        const int base = mousemath::absoluteAxis(lastMouse.x, lastMouse.width);
        int step = base;
        // With base 100 and 100 sent last, sign +1 gives 101; the next tick has sign -1 and gives
        // 99. At the left edge, base 0 first gives 1; then -1 is out of range, 1 was just sent,
        // and 0 is taken.
        for (const int candidate : {base + sign, base - sign, base}) {
            if (inRange(candidate) && (!lastAbsoluteX || candidate != *lastAbsoluteX)) {
                step = candidate;
                break;
            }
        }
        request.x = static_cast<int16_t>(step);
        request.y = mousemath::absoluteAxis(lastMouse.y, lastMouse.height);
        postEvent(EVT_KVM_EMULATOR_ABSOLUTE_MOUSE_REPORT, request);
        lastAbsoluteX = request.x;
        break;
    }
    case 1:
        request.x = static_cast<int16_t>(sign);
        postEvent(EVT_KVM_EMULATOR_RELATIVE_MOUSE_REPORT, request);
        break;
    default:
        return;
    }
    // Flipped only after a step was posted, so in relative mode +1 and -1 cancel out.
    jiggleSign = -sign;
    lastReportTime = now;
    lastReleaseAll.reset();
}

void EmulatorInput::notifyChanged()
{
    if (changed)
        changed();
}

// Skips the event so that other handlers see it too. The lock is released on return, which callers
// rely on because they go on to functions that take it again.
bool EmulatorInput::isOurs(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<QualifiedAddressPayload>(event);
    std::lock_guard<std::mutex> guard(reportLock);
    return p && pair.is(p->connectionId, p->address);
}

void EmulatorInput::handleSendCtrlAltDel(wxThreadEvent& event)
{
    if (isOurs(event))
        sendCtrlAltDel();
}

void EmulatorInput::handleSetMouseMode(wxThreadEvent& event)
{
    if (!isOurs(event))
        return;
    // Only a request: mouseMode itself changes when the dongle reports its mode and
    // handleMouseModeChanged runs.
    KVMIPEmulatorRequestPayload request(emulatorDevice.connectionId, emulatorDevice.address);
    request.mouseMode = event.GetId() == EVT_KVM_SET_MOUSE_MODE_1 ? 1 : 0;
    postEvent(EVT_KVM_EMULATOR_SET_MOUSE_MODE, request);
}

void EmulatorInput::handleToggleJiggle(wxThreadEvent& event)
{
    if (isOurs(event))
        setJiggleEnabled(!jiggleEnabled);
}

void EmulatorInput::handleDongleState(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<KVMIPDongleStatePayload>(event);
    std::lock_guard<std::mutex> guard(reportLock);
    // A repeated report of the same state returns here and so keeps the key memory.
    if (!p || !pair.is(p->connectionId, p->address) || p->state == dongleState)
        return;
    dongleState = p->state;
    // A restarted or re-woken dongle may hold other keys than we last told it.
    lastKeyboard.reset();
}

void EmulatorInput::handleMouseModeChanged(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<KVMIPEmulatorMouseModePayload>(event);
    {
        std::lock_guard<std::mutex> guard(reportLock);
        if (!p || !pair.is(p->connectionId, p->address))
            return;
        // exchange stores the new mode and returns the old one. If they are equal the reference
        // point survives and nobody is notified.
        if (mouseMode.exchange(p->mouseMode) == p->mouseMode)
            return;
        // The reference and the last x belong to the old mode, so the new mode starts without
        // them.
        hasReference = false;
        lastAbsoluteX.reset();
        jiggleSign = 1;
    }
    // Called after the block has released the lock, so the callback may use methods that take it.
    notifyChanged();
}
