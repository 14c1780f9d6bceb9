#pragma once
// An emulator dongle without a viewer acting as a plain boot keyboard: keeps its start-up
// going (asks for the dongle's state, answers state reports with the handshake step) and
// sends Ctrl+Alt+Del on request. No window; created and deleted on the main thread by the
// adapter manager.

#include <cstdint>

#include <wx/event.h>

#include "core/RequestPayloads.h"

class KeyboardPassthrough : public wxEvtHandler {
public:
    // The state a dongle has before it reported anything (port closed).
    static constexpr uint8_t kInitialDongleState = 0x20;

    explicit KeyboardPassthrough(const OsDeviceBoundEventPayload& emulator);
    ~KeyboardPassthrough() override;

    const OsDeviceBoundEventPayload& emulator() const { return emulatorDevice; }
    uint8_t state() const { return dongleState; }

    void handleDongleState(wxThreadEvent& event);
    void handleCtrlAltDelRequest(wxThreadEvent& event);
    void handlePlaceholder(wxThreadEvent& event);

private:
    OsDeviceBoundEventPayload emulatorDevice;
    uint8_t dongleState = kInitialDongleState;
};
