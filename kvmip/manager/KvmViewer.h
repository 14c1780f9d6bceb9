#pragma once
// What the adapter manager needs of a viewer of one capture card. The viewer window
// implements it; the daemon uses HeadlessKvmViewer. A viewer reports its end with
// KVMIP::onViewerClosed, which releases its devices and then calls destroy().

#include <cstdint>
#include <functional>

#include <wx/string.h>

#include "core/RequestPayloads.h"

class KVMIP;

class KvmViewer {
public:
    virtual ~KvmViewer() = default;
    virtual const OsDeviceBoundEventPayload& videoDevice() const = 0;
    // All fields 0 when the viewer has none.
    virtual const OsDeviceBoundEventPayload& emulatorDevice() const = 0;
    virtual const OsDeviceBoundEventPayload& atxDevice() const = 0;
    // The emulator's serial as of its last set-up; empty when it never had one.
    virtual wxString emulatorSerial() const = 0;
    // Takes a new emulator and starts its set-up again.
    virtual void adoptEmulator(const OsDeviceBoundEventPayload& emulator) = 0;
    // Ends the viewer; the manager has already forgotten it. A window destroys itself later.
    virtual void destroy() = 0;
};

// What a new viewer starts with: the card's local port and its three devices (sound and
// emulator all 0 when missing).
struct KvmViewerStart {
    uint16_t port = 0;
    OsDeviceBoundEventPayload card;
    OsDeviceBoundEventPayload sound;
    OsDeviceBoundEventPayload emulator;
};

// Makes the viewer (null: none could be made). The viewer keeps the manager to report its
// end and to ask for its ATX dongle (KVMIP::useAtxForVideo).
using KvmViewerFactory = std::function<KvmViewer*(KVMIP& manager, const KvmViewerStart& start)>;
