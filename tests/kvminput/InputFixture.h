/*
 * Builds an EmulatorInput and a PanelInput on in-memory settings and lets a test drive them with
 * made-up key and mouse events. State and mode changes are posted as events under one fixed
 * connection and address, the same pair the emulator's record carries. What the two objects post
 * in return collects in the sink, and the report helpers read it back as plain values. A test
 * calls make() first, since both pointers are null until then.
 */
#pragma once
// The viewer's two input objects for one emulator, with the requests they post recorded.

#include <memory>
#include <vector>

#include <wx/defs.h>

#include "core/Events.h"
#include "core/Payloads.h"
#include "kvmip/input/EmulatorInput.h"
#include "kvmip/input/PanelInput.h"
#include "kvmip/link/KVMPayloads.h"
#include "tests/support/EventSink.h"
#include "tests/support/MemorySettingsApplication.h"
#include "tests/support/WxTestEnvironment.h"

inline constexpr uint16_t kEmuConn = 3;
inline constexpr uint32_t kEmuAddr = 0x10007;

// The connection name and serial end up in the settings key the jiggle test reads,
// "/KVM/Emulator_Jiggle.server-1.EMU0000000000001", so changing either here breaks that test.
inline OsDeviceBoundEventPayload emulatorRecord(const std::string& port = "/nonexistent/port")
{
    OsDeviceBoundEventPayload p;
    p.connectionId = kEmuConn;
    p.address = kEmuAddr;
    p.idVendor = 0x1209;
    p.idProduct = 1;
    p.deviceSerial = "EMU0000000000001";
    p.osDevice = wxString::FromUTF8(port);
    p.connectionName = "server-1";
    return p;
}

using KeyReport = std::pair<uint8_t, EmulatorInput::Keys>;

// Keeps no state between calls: a test holding Shift must pass shift again with each later key.
// Keys without a character pass unicode 0.
inline PanelInput::KeyEvent key(uint32_t unicode, int keyCode, bool control = false, bool shift = false, bool alt = false)
{
    PanelInput::KeyEvent e;
    e.unicode = unicode;
    e.keyCode = keyCode;
    e.control = control;
    e.shift = shift;
    e.alt = alt;
    return e;
}

inline PanelInput::MouseEvent mouse(PanelInput::MouseKind kind, int x, int y, int rotation = 0, bool horizontal = false)
{
    PanelInput::MouseEvent e;
    e.kind = kind;
    e.x = x;
    e.y = y;
    e.wheelRotation = rotation;
    e.horizontal = horizontal;
    return e;
}

class InputFixture : public WxLoopTest {
protected:
    // Undoes make() in reverse, as the panel was built on the emulator. Events still queued are
    // then handled before the base class tears down.
    void TearDown() override
    {
        panel.reset();
        emulator.reset();
        pumpPending();
        WxLoopTest::TearDown();
    }
    void make(EmulatorInput::JiggleTiming timing = {})
    {
        emulator = std::make_unique<EmulatorInput>(settings, emulatorRecord(), timing);
        panel = std::make_unique<PanelInput>(settings, *emulator);
        // With this size and scale 1.0, the point 500, 250 is the middle and is reported as 16383,
        // 16383 in absolute mode.
        panel->setGeometry(1.0, 1000, 500);
    }
    void setState(uint8_t state)
    {
        postEvent(EVT_KVM_DONGLE_STATE_193, KVMIPDongleStatePayload(kEmuConn, kEmuAddr, state));
        // Pumped here so the new state has been delivered before the test sends its next input.
        pumpPending();
    }
    // In the tests mode 1 gives relative mouse reports and mode 0 absolute ones.
    void setMode(uint32_t mode)
    {
        postEvent(EVT_KVM_EMULATOR_MOUSE_MODE_CHANGED, KVMIPEmulatorMouseModePayload(kEmuConn, kEmuAddr, mode));
        pumpPending();
    }
    // Reads without clearing, so a second call returns the earlier reports again; call
    // sink.clear() to start a new count.
    std::vector<KeyReport> keyReports()
    {
        pumpPending();
        std::vector<KeyReport> out;
        for (size_t i = 0; i < sink.count(EVT_KVM_EMULATOR_KEYBOARD_REPORT); ++i) {
            auto p = sink.payload<KVMIPEmulatorRequestPayload>(EVT_KVM_EMULATOR_KEYBOARD_REPORT, i);
            out.emplace_back(p.modifiers, p.keys);
        }
        return out;
    }
    // The id picks the kind of report, absolute or relative; the whole payload is returned because
    // tests look at different fields.
    std::vector<KVMIPEmulatorRequestPayload> mouseReports(int id)
    {
        pumpPending();
        std::vector<KVMIPEmulatorRequestPayload> out;
        for (size_t i = 0; i < sink.count(id); ++i)
            out.push_back(sink.payload<KVMIPEmulatorRequestPayload>(id, i));
        return out;
    }

    // Declared before the two input objects, so settings and sink are destroyed after them.
    MemorySettingsApplication settings;
    EventSink sink {{EVT_KVM_EMULATOR_KEYBOARD_REPORT, EVT_KVM_EMULATOR_ABSOLUTE_MOUSE_REPORT,
                     EVT_KVM_EMULATOR_RELATIVE_MOUSE_REPORT, EVT_KVM_EMULATOR_REQUEST_199, EVT_KVM_RELATIVE_MOUSE_CAPTURED,
                     EVT_KVM_RELATIVE_MOUSE_RELEASED, EVT_KVM_SEND_CTRL_ALT_DEL, EVT_KVM_EMULATOR_SET_MOUSE_MODE}};
    std::unique_ptr<EmulatorInput> emulator;
    std::unique_ptr<PanelInput> panel;
};
