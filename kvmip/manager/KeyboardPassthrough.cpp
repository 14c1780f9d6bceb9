/*
 * Drives one bound emulator without a viewer. From construction to destruction it listens on the
 * application, asks the emulator for its state, posts a further request when that state calls for
 * it, and turns each Ctrl+Alt+Del request into keyboard reports.
 */
#include "kvmip/manager/KeyboardPassthrough.h"

#include "core/EventBus.h"
#include "core/Events.h"
#include "kvmip/link/KVMPayloads.h"

namespace {
// Bits of the HID modifier byte: 0x01 is left Ctrl and 0x04 is left Alt.
constexpr uint8_t kLeftCtrlLeftAlt = 0x05;
constexpr uint8_t kHidDelete = 0x4C;
}  // namespace

KeyboardPassthrough::KeyboardPassthrough(const OsDeviceBoundEventPayload& emulator) : emulatorDevice(emulator)
{
    wxAppConsole* app = wxAppConsole::GetInstance();
    app->Bind(wxEVT_THREAD, &KeyboardPassthrough::handleDongleState, this, EVT_KVM_DONGLE_STATE_191);
    app->Bind(wxEVT_THREAD, &KeyboardPassthrough::handleDongleState, this, EVT_KVM_DONGLE_STATE_193);
    app->Bind(wxEVT_THREAD, &KeyboardPassthrough::handlePlaceholder, this, EVT_KVM_PLACEHOLDER_220);
    app->Bind(wxEVT_THREAD, &KeyboardPassthrough::handlePlaceholder, this, EVT_KVM_PLACEHOLDER_221);
    app->Bind(wxEVT_THREAD, &KeyboardPassthrough::handleCtrlAltDelRequest, this, EVT_KVM_CTRL_ALT_DEL_REQUEST);
    // Posted after the handlers are bound, so that no answer can be missed.
    postEvent(EVT_KVM_DONGLE_REQUEST_192, KVMIPDongleRequestPayload(emulator.connectionId, emulator.address));
    postEvent(EVT_KVM_EMULATOR_REQUEST_200, KVMIPEmulatorRequestPayload(emulator.connectionId, emulator.address));
}

KeyboardPassthrough::~KeyboardPassthrough()
{
    wxAppConsole* app = wxAppConsole::GetInstance();
    // At shutdown the application object may already be gone, and with it the bindings.
    if (!app)
        return;
    app->Unbind(wxEVT_THREAD, &KeyboardPassthrough::handleDongleState, this, EVT_KVM_DONGLE_STATE_191);
    app->Unbind(wxEVT_THREAD, &KeyboardPassthrough::handleDongleState, this, EVT_KVM_DONGLE_STATE_193);
    app->Unbind(wxEVT_THREAD, &KeyboardPassthrough::handlePlaceholder, this, EVT_KVM_PLACEHOLDER_220);
    app->Unbind(wxEVT_THREAD, &KeyboardPassthrough::handlePlaceholder, this, EVT_KVM_PLACEHOLDER_221);
    app->Unbind(wxEVT_THREAD, &KeyboardPassthrough::handleCtrlAltDelRequest, this, EVT_KVM_CTRL_ALT_DEL_REQUEST);
}

void KeyboardPassthrough::handleDongleState(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<KVMIPDongleStatePayload>(event);
    if (!p || p->connectionId != emulatorDevice.connectionId || p->address != emulatorDevice.address)
        return;
    // Repeated reports of the same state stop here, so the handshake request goes out once per
    // change and not once per report.
    if (p->state == dongleState)
        return;
    dongleState = p->state;
    // Initialised (bits 0 and 1) but not yet taking input (bit 2): the handshake step makes
    // the emulator present itself to the target.
    if ((dongleState & 0x01) && (dongleState & 0x06) == 0x02) {
        postEvent(EVT_KVM_EMULATOR_REQUEST_206,
                  KVMIPEmulatorRequestPayload(emulatorDevice.connectionId, emulatorDevice.address));
    }
}

void KeyboardPassthrough::handleCtrlAltDelRequest(wxThreadEvent& event)
{
    event.Skip();
    // The event's own content is not read; the keys go to this object's emulator.
    KVMIPEmulatorRequestPayload press(emulatorDevice.connectionId, emulatorDevice.address);
    press.modifiers = kLeftCtrlLeftAlt;
    press.keys[0] = kHidDelete;
    postEvent(EVT_KVM_EMULATOR_KEYBOARD_REPORT, press);
    // A report describes the keys held at that moment. This second one sets no keys and so
    // releases them; without it the target would see the combination held down.
    postEvent(EVT_KVM_EMULATOR_KEYBOARD_REPORT,
              KVMIPEmulatorRequestPayload(emulatorDevice.connectionId, emulatorDevice.address));
}

void KeyboardPassthrough::handlePlaceholder(wxThreadEvent& event)
{
    // These two events need no action and are just passed on.
    event.Skip();
}
