#pragma once
// The viewer of the daemon, which has no window: it holds the card's companions for as
// long as the card is in use here and ends, releasing them, when the card is reported free
// or gone. It takes the ATX dongle that belongs to its card when that announces itself.

#include <wx/event.h>

#include "kvmip/manager/KvmViewer.h"

class HeadlessKvmViewer : public wxEvtHandler, public KvmViewer {
public:
    HeadlessKvmViewer(KVMIP& manager, const KvmViewerStart& start);
    ~HeadlessKvmViewer() override;

    static KvmViewer* create(KVMIP& manager, const KvmViewerStart& start);

    const OsDeviceBoundEventPayload& videoDevice() const override { return card; }
    const OsDeviceBoundEventPayload& emulatorDevice() const override { return emulator; }
    const OsDeviceBoundEventPayload& atxDevice() const override { return atx; }
    wxString emulatorSerial() const override { return serial; }
    void adoptEmulator(const OsDeviceBoundEventPayload& newEmulator) override;
    void destroy() override;

    void handleDeviceChanged(wxThreadEvent& event);
    void handleAtxDongleBound(wxThreadEvent& event);

private:
    KVMIP& manager;
    OsDeviceBoundEventPayload card;
    OsDeviceBoundEventPayload sound;
    OsDeviceBoundEventPayload emulator;
    OsDeviceBoundEventPayload atx;
    wxString serial;
    bool ending = false;
};
