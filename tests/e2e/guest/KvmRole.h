#pragma once
// For the kvm scenario of qx-driver-probe: when the kernel device monitor's serial node is
// bound to the used device, an emulator dongle object opens it; the role then plays the
// viewer's part (the handshake step on state 0x03, a key once the dongle is set up) and
// prints each state the dongle reports ("dongle state 0x..").

#include <memory>

#include <wx/event.h>

#include "tests/support/MemorySettingsApplication.h"

class EmulatorDongle;

class KvmRole : public wxEvtHandler {
public:
    KvmRole();
    ~KvmRole() override;

private:
    void onBound(wxThreadEvent& event);
    void onState(wxThreadEvent& event);

    MemorySettingsApplication settings;
    std::unique_ptr<EmulatorDongle> dongle;
    bool keySent = false;
};
