/*
 * Drives an emulator dongle from events bound on wxTheApp. The first serial device reported as
 * bound creates the dongle; the states that follow are printed, and some are answered with posted
 * requests carrying the same connection id and address. States that come while there is no dongle
 * are ignored. Both handlers skip the event, so other handlers can still receive it.
 */
#include "tests/e2e/guest/KvmRole.h"

#include <cstdio>

#include <wx/app.h>

#include "core/Events.h"
#include "core/RequestPayloads.h"
#include "kvmip/link/EmulatorDongle.h"
#include "kvmip/link/KVMPayloads.h"

KvmRole::KvmRole()
{
    wxTheApp->Bind(wxEVT_THREAD, &KvmRole::onBound, this, EVT_OS_SERIAL_DEVICE_BOUND);
    wxTheApp->Bind(wxEVT_THREAD, &KvmRole::onState, this, EVT_KVM_DONGLE_STATE_191);
}

KvmRole::~KvmRole()
{
    dongle.reset();
    wxTheApp->Unbind(wxEVT_THREAD, &KvmRole::onBound, this, EVT_OS_SERIAL_DEVICE_BOUND);
    wxTheApp->Unbind(wxEVT_THREAD, &KvmRole::onState, this, EVT_KVM_DONGLE_STATE_191);
}

void KvmRole::onBound(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<OsDeviceBoundEventPayload>(event);
    if (!p || dongle)
        return;
    dongle = Dongle::create<EmulatorDongle>(settings, *p);
    std::printf("dongle opened %s: %s\n", p->osDevice.utf8_str().data(), dongle->isRunning() ? "yes" : "no");
    std::fflush(stdout);
}

void KvmRole::onState(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<KVMIPDongleStatePayload>(event);
    if (!p || !dongle)
        return;
    std::printf("dongle state 0x%02x\n", p->state);
    std::fflush(stdout);
    KVMIPEmulatorRequestPayload request(p->connectionId, p->address);
    // Only the low three bits count, so 0x0B (0x0B & 0x07 = 0x03) is answered like 0x03, while
    // 0x07 and 0x0F go on to the branches below.
    if ((p->state & 0x07) == 0x03) {
        postEvent(EVT_KVM_EMULATOR_REQUEST_206, request);
    } else if (p->state == 0x07 && !keySent) {
        // A repeated 0x07 must not type again; the second report, with the key zeroed, releases
        // it.
        keySent = true;
        request.keys[0] = 0x04;  // "a"
        postEvent(EVT_KVM_EMULATOR_KEYBOARD_REPORT, request);
        request.keys[0] = 0;
        postEvent(EVT_KVM_EMULATOR_KEYBOARD_REPORT, request);
    } else if (p->state == 0x0F) {
        std::printf("emulator set up\n");
        std::fflush(stdout);
    }
}
