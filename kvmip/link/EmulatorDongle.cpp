/*
 * Links the application's keyboard and mouse events to one emulator dongle. Incoming frames reach
 * handleFrame, which answers descriptor requests from the current mode; outgoing requests arrive
 * as thread events, pass requestFor and are queued as frames. Mouse motion takes a detour:
 * mouseReport collects it in mouseRecord, and a short-lived thread sends it when its wait is over
 * or flushPendingMouse hurries it. mouseLock guards that record and its two flags, and queueing
 * under it keeps the mouse frames in order.
 */
#include "kvmip/link/EmulatorDongle.h"

#include <wx/app.h>
#include <wx/log.h>

#include "core/Application.h"
#include "core/Events.h"
#include "core/ServerKeys.h"
#include "kvmip/link/KVMPayloads.h"
#include "kvmip/link/KvmSettingsKeys.h"

namespace {
enum : uint8_t {
    kIdHandshake = 4,
    kIdAbsoluteMouse = 5,
    kIdRelativeMouse = 6,
    kIdKeyboard = 7,
    kIdReleaseAll = 8,
    kIdDeviceDescriptorRequest = 15,
    kIdDescriptorAnswer = 16,
    kIdConfigurationRequest = 17,
    kIdReportDescriptorRequest = 18,
    kIdStringsRequest = 19,
    kIdMouseModeChanged = 20,
    kIdGetUserSettingsAck = 23,
    kIdSetUserSettingsAck = 25,
    kIdConsumer = 27,
    kIdHidReportIssue = 28,
};

// Axes lie low byte first; the cast restores the sign, so FE FF reads as -2.
int16_t storedAxis(const std::array<uint8_t, 9>& record, size_t at)
{
    return static_cast<int16_t>(record[at] | (record[at + 1] << 8));
}

void storeAxis(std::array<uint8_t, 9>& record, size_t at, int16_t value)
{
    record[at] = static_cast<uint8_t>(value);
    record[at + 1] = static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8);
}

// What a dongle sends as text goes into a log line: printable characters only.
wxString printable(const std::vector<uint8_t>& bytes)
{
    wxString text;
    for (uint8_t b : bytes) {
        if (b == 0)
            break;
        text += (b >= 0x20 && b < 0x7F) ? wxUniChar(b) : wxUniChar('?');
    }
    return text;
}
}

EmulatorDongle::EmulatorDongle(Application& app, const OsDeviceBoundEventPayload& bound)
    : Dongle(bound), application(app),
      vendorId(static_cast<uint16_t>(app.configReadLong(kKvmVendorIdKey, kKvmVendorIdDefault))),
      manufacturer(app.configReadString(kKvmManufacturerKey, kKvmManufacturerDefault))
{
    // The always-relative setting wins over the mode stored for this device; with neither set the
    // mouse starts absolute.
    relativeMouse = app.configReadBool(kKvmMouseAlwaysRelativeKey, false) || app.configReadInt(mouseModeKey(), 0) != 0;
    keyboardPassthrough = app.configReadBool(kKvmKeyboardPassthroughKey, false);
    bindEvents(true);
}

EmulatorDongle::~EmulatorDongle()
{
    // A pending motion record goes out before the link stops.
    {
        std::unique_lock<std::mutex> lock(mouseLock);
        flushPendingMouse(lock);
    }
    // A flush thread that ran out its wait has finished but is still joinable, and destroying a
    // joinable std::thread terminates the program. After a forced flush the member is empty and
    // this is skipped.
    if (mouseFlushThread.joinable())
        mouseFlushThread.join();
    shutdown();
    bindEvents(false);
}

void EmulatorDongle::bindEvents(bool bind)
{
    wxAppConsole* app = wxAppConsole::GetInstance();
    if (!app)
        return;
    // One table serves both directions, because Unbind finds a binding only by the same event
    // type, handler, object and id.
    const struct {
        int id;
        void (EmulatorDongle::*handler)(wxThreadEvent&);
    } rows[] = {
        {EVT_KVM_EMULATOR_REQUEST_200, &EmulatorDongle::handleMouseModeQuery},
        {EVT_KVM_EMULATOR_SET_MOUSE_MODE, &EmulatorDongle::handleMouseModeChange},
        {EVT_KVM_EMULATOR_REQUEST_199, &EmulatorDongle::handleReleaseAll},
        {EVT_KVM_EMULATOR_ABSOLUTE_MOUSE_REPORT, &EmulatorDongle::handleAbsoluteMouse},
        {EVT_KVM_EMULATOR_RELATIVE_MOUSE_REPORT, &EmulatorDongle::handleRelativeMouse},
        {EVT_KVM_EMULATOR_REQUEST_206, &EmulatorDongle::handleHandshakeStep},
        {EVT_KVM_EMULATOR_KEYBOARD_REPORT, &EmulatorDongle::handleKeyboardReport},
        {EVT_KVM_EMULATOR_REQUEST_208, &EmulatorDongle::handleConsumerReport},
    };
    for (const auto& row : rows) {
        if (bind)
            app->Bind(wxEVT_THREAD, row.handler, this, row.id);
        else
            app->Unbind(wxEVT_THREAD, row.handler, this, row.id);
    }
}

wxString EmulatorDongle::mouseModeKey() const
{
    return wxString::Format(kKvmEmulatorMouseModeKey, devicekeys::escapeKeyPart(boundDevice.connectionName),
                            devicekeys::escapeKeyPart(boundDevice.deviceSerial));
}

// Passthrough overrides the mouse mode: the target is then offered a keyboard alone, and
// requestFor drops mouse requests to match.
EmulatorMode EmulatorDongle::mode() const
{
    if (keyboardPassthrough)
        return EmulatorMode::KeyboardOnly;
    return relativeMouse ? EmulatorMode::Relative : EmulatorMode::Absolute;
}

void EmulatorDongle::handleFrame(const DongleFrame& frame)
{
    std::vector<uint8_t> answer;
    switch (frame.id) {
    case kIdDeviceDescriptorRequest:
        answer = emulator_descriptors::device(vendorId, getFirmwareVersion());
        break;
    case kIdConfigurationRequest:
        answer = emulator_descriptors::configuration(mode());
        break;
    case kIdReportDescriptorRequest:
        answer = emulator_descriptors::hidReport(mode());
        break;
    case kIdStringsRequest:
        answer = emulator_descriptors::strings(manufacturer, boundDevice.deviceSerial);
        break;
    case kIdGetUserSettingsAck:
        wxLogMessage("Get User Settings Ack = %s", printable(frame.payload));
        return;
    case kIdSetUserSettingsAck:
        handleSetUserSettingsAck(frame);
        return;
    case kIdHidReportIssue:
        handleHidReportIssue(frame);
        return;
    default:
        return;
    }
    // The four descriptor requests share this one answer id; the other cases have already
    // returned.
    queueFrame(kIdDescriptorAnswer, answer.data(), answer.size());
}

void EmulatorDongle::handleSetUserSettingsAck(const DongleFrame& frame)
{
    if (!frame.payload.empty())
        wxLogMessage("Set user settings ack = %d", int(frame.payload[0]));
}

void EmulatorDongle::handleHidReportIssue(const DongleFrame&)
{
    wxLogError("handleHidReportIssue");
}

// Skips the event before the checks, so that other dongles bound to the same events see it too.
// Mouse requests, including the mode query and change, give nothing while keyboard passthrough is
// on.
std::optional<KVMIPEmulatorRequestPayload> EmulatorDongle::requestFor(wxThreadEvent& event, bool mouse)
{
    event.Skip();
    auto p = payloadOf<KVMIPEmulatorRequestPayload>(event);
    if (!p || !matches(p->connectionId, p->address) || (mouse && keyboardPassthrough))
        return std::nullopt;
    return p;
}

void EmulatorDongle::handleReleaseAll(wxThreadEvent& event)
{
    if (requestFor(event, false))
        queueFrame(kIdReleaseAll);
}

void EmulatorDongle::handleHandshakeStep(wxThreadEvent& event)
{
    if (requestFor(event, false))
        queueFrame(kIdHandshake);
}

void EmulatorDongle::handleKeyboardReport(wxThreadEvent& event)
{
    auto p = requestFor(event, false);
    if (!p)
        return;
    // A fixed first byte, the modifiers and six key slots: left Shift with usage 0x04 goes out as
    // 01 02 04 00 00 00 00 00.
    const uint8_t record[8] = {0x01, p->modifiers, p->keys[0], p->keys[1], p->keys[2], p->keys[3], p->keys[4], p->keys[5]};
    queueFrame(kIdKeyboard, record, sizeof record);
}

void EmulatorDongle::handleConsumerReport(wxThreadEvent& event)
{
    auto p = requestFor(event, false);
    if (!p)
        return;
    // The initialiser sets four bytes and the language zeroes the other fourteen.
    uint8_t record[18] = {0x02, 0x00, p->keys[0], p->keys[1]};
    queueFrame(kIdConsumer, record, sizeof record);
}

void EmulatorDongle::handleMouseModeQuery(wxThreadEvent& event)
{
    if (auto p = requestFor(event, true))
        postEvent(EVT_KVM_EMULATOR_MOUSE_MODE_CHANGED,
                  KVMIPEmulatorMouseModePayload(p->connectionId, p->address, relativeMouse ? 1 : 0));
}

void EmulatorDongle::handleMouseModeChange(wxThreadEvent& event)
{
    auto p = requestFor(event, true);
    // With always-relative set a request changes nothing, not even the stored mode.
    if (!p || application.configReadBool(kKvmMouseAlwaysRelativeKey, false))
        return;
    {
        std::unique_lock<std::mutex> lock(mouseLock);
        // The flush thread picks its frame id from relativeMouse, so pending motion has to leave
        // before the mode changes.
        flushPendingMouse(lock);
        // An absolute position left here would enter the relative range check in mouseReport as if
        // it were a movement.
        mouseRecord.fill(0);
        relativeMouse = p->mouseMode != 0;
    }
    application.configWriteInt(mouseModeKey(), static_cast<int>(p->mouseMode), true);
    queueFrame(kIdMouseModeChanged);
    postEvent(EVT_KVM_EMULATOR_MOUSE_MODE, KVMIPEmulatorMouseModePayload(p->connectionId, p->address, p->mouseMode));
}

void EmulatorDongle::handleAbsoluteMouse(wxThreadEvent& event)
{
    if (auto p = requestFor(event, true))
        mouseReport(*p, false);
}

void EmulatorDongle::handleRelativeMouse(wxThreadEvent& event)
{
    if (auto p = requestFor(event, true))
        mouseReport(*p, true);
}

// Drops a report, merges it into the pending record or sends it at once. The lock is held
// throughout, except while flushPendingMouse waits for the flush thread.
void EmulatorDongle::mouseReport(const KVMIPEmulatorRequestPayload& request, bool relative)
{
    std::unique_lock<std::mutex> lock(mouseLock);
    // Wheel and pan are compared as bytes, the way the record holds them: -1 matches 0xFF.
    const bool sameKeys = mouseRecord[1] == request.buttons && mouseRecord[6] == static_cast<uint8_t>(request.wheel) &&
                          mouseRecord[7] == static_cast<uint8_t>(request.pan) && mouseRecord[8] == request.doubleClick;
    int16_t x = request.x;
    int16_t y = request.y;
    if (relative) {
        x = static_cast<int8_t>(static_cast<uint8_t>(request.x));
        y = static_cast<int8_t>(static_cast<uint8_t>(request.y));
    }
    const int16_t storedX = storedAxis(mouseRecord, 2);
    const int16_t storedY = storedAxis(mouseRecord, 4);

    if (sameKeys && !relative) {
        if (x == storedX && y == storedY)
            return;
        storeAxis(mouseRecord, 2, x);
        storeAxis(mouseRecord, 4, y);
        // A newer position replaces the pending one, so 100, 150 and 200 within one wait send 200
        // alone. The running thread is not restarted, so steady motion cannot put off its
        // deadline.
        if (!mousePending)
            startFlushThread();
        return;
    }
    if (sameKeys && relative) {
        const int sumX = storedX + x;
        const int sumY = storedY + y;
        // Movements add up to at most 127 either way: a pending 50 and a new 60 become 110, but a
        // further 20 would make 130, so 110 is flushed and 20 goes out on its own.
        if (sumX >= -127 && sumX <= 127 && sumY >= -127 && sumY <= 127) {
            if (x == 0 && y == 0)
                return;
            if (mousePending) {
                storeAxis(mouseRecord, 2, static_cast<int8_t>(sumX));
                storeAxis(mouseRecord, 4, static_cast<int8_t>(sumY));
            } else {
                // The stored movement has already been sent, so the new one replaces it instead of
                // adding to it.
                storeAxis(mouseRecord, 2, x);
                storeAxis(mouseRecord, 4, y);
                startFlushThread();
            }
            return;
        }
    }
    // A change of buttons, wheel, pan or double-click (or a relative sum out of range)
    // goes out at once, after any pending motion.
    flushPendingMouse(lock);
    mouseRecord = {0x03, request.buttons, 0, 0, 0, 0, static_cast<uint8_t>(request.wheel),
                   static_cast<uint8_t>(request.pan), request.doubleClick};
    storeAxis(mouseRecord, 2, x);
    storeAxis(mouseRecord, 4, y);
    // The record stays after sending, as what the next report is compared with.
    queueFrame(relative ? kIdRelativeMouse : kIdAbsoluteMouse, mouseRecord.data(), mouseRecord.size());
}

void EmulatorDongle::startFlushThread()
{
    // Called with mouseLock held and nothing pending: a previous flush thread has cleared
    // its record and only returns, so joining it here cannot wait for the lock.
    mouseRecord[0] = 0x03;
    mousePending = true;
    // If this were still set, the new thread's wait would end at once.
    flushNow = false;
    if (mouseFlushThread.joinable())
        mouseFlushThread.join();
    mouseFlushThread = std::thread(&EmulatorDongle::mouseFlushThreadRoutine, this);
}

// Needs the lock held and returns with it held, but gives it up in between, so guarded fields read
// before the call may have changed.
void EmulatorDongle::flushPendingMouse(std::unique_lock<std::mutex>& lock)
{
    if (!mousePending)
        return;
    flushNow = true;
    std::thread flusher = std::move(mouseFlushThread);
    // The thread needs mouseLock to wake up and queue its record; joining it with the lock held
    // would never end.
    lock.unlock();
    mouseWake.notify_all();
    flusher.join();
    lock.lock();
    flushNow = false;
}

void EmulatorDongle::mouseFlushThreadRoutine()
{
    std::unique_lock<std::mutex> lock(mouseLock);
    const auto deadline = std::chrono::steady_clock::now() + kMouseCoalesce;
    // The flag is checked before waiting and after each wake-up, so a notification that comes
    // before the wait is not lost and a spurious wake-up does not cut the time short.
    mouseWake.wait_until(lock, deadline, [this] { return flushNow; });
    if (!mousePending)
        return;
    // Queued under the lock, so that a record sent at once by a handler cannot overtake it.
    queueFrame(relativeMouse ? kIdRelativeMouse : kIdAbsoluteMouse, mouseRecord.data(), mouseRecord.size());
    mousePending = false;
}
