#pragma once
// The payloads of the KVM thread events. Each names one device of one server by its
// (connectionId, address) pair first; every handler compares that pair with its own and
// passes the event on either way.

#include <array>
#include <cstdint>

#include <wx/object.h>
#include <wx/string.h>

#include "core/EventBus.h"

// One request to a keyboard/mouse emulator dongle (mouse, keyboard, consumer or mode).
class KVMIPEmulatorRequestPayload : public wxObject {
public:
    QX_PAYLOAD_CLASS(KVMIPEmulatorRequestPayload)
    KVMIPEmulatorRequestPayload() = default;
    KVMIPEmulatorRequestPayload(uint16_t connId, uint32_t addr) : connectionId(connId), address(addr) {}
    uint16_t connectionId = 0;
    uint32_t address = 0;
    uint8_t buttons = 0;
    int16_t x = 0;
    int16_t y = 0;
    int8_t wheel = 0;
    int8_t pan = 0;
    uint8_t doubleClick = 0;
    // bit 0 left Ctrl, 1 left Shift, 2 left Alt, 3 left GUI, 4-7 the right keys
    uint8_t modifiers = 0;
    // HID usages; a consumer request keeps its 16-bit usage in the first two bytes
    std::array<uint8_t, 6> keys {};
    uint32_t mouseMode = 0;  // 0 absolute, non-zero relative
};

class KVMIPEmulatorMouseModePayload : public wxObject {
public:
    QX_PAYLOAD_CLASS(KVMIPEmulatorMouseModePayload)
    KVMIPEmulatorMouseModePayload() = default;
    KVMIPEmulatorMouseModePayload(uint16_t connId, uint32_t addr, uint32_t mode)
        : connectionId(connId), address(addr), mouseMode(mode) {}
    uint16_t connectionId = 0;
    uint32_t address = 0;
    uint32_t mouseMode = 0;
};

class KVMIPDongleStatePayload : public wxObject {
public:
    QX_PAYLOAD_CLASS(KVMIPDongleStatePayload)
    KVMIPDongleStatePayload() = default;
    KVMIPDongleStatePayload(uint16_t connId, uint32_t addr, uint8_t s) : connectionId(connId), address(addr), state(s) {}
    uint16_t connectionId = 0;
    uint32_t address = 0;
    uint8_t state = 0;
};

class KVMIPDongleRequestPayload : public wxObject {
public:
    QX_PAYLOAD_CLASS(KVMIPDongleRequestPayload)
    KVMIPDongleRequestPayload() = default;
    KVMIPDongleRequestPayload(uint16_t connId, uint32_t addr, uint32_t v = 0, const wxString& t = wxString())
        : connectionId(connId), address(addr), value(v), text(t) {}
    uint16_t connectionId = 0;
    uint32_t address = 0;
    uint32_t value = 0;
    wxString text;
};

class KVMIPATXGPIORequestPayload : public wxObject {
public:
    QX_PAYLOAD_CLASS(KVMIPATXGPIORequestPayload)
    KVMIPATXGPIORequestPayload() = default;
    KVMIPATXGPIORequestPayload(uint16_t connId, uint32_t addr) : connectionId(connId), address(addr) {}
    uint16_t connectionId = 0;
    uint32_t address = 0;
};

class KVMIPATXGPIOResponsePayload : public wxObject {
public:
    QX_PAYLOAD_CLASS(KVMIPATXGPIOResponsePayload)
    KVMIPATXGPIOResponsePayload() = default;
    KVMIPATXGPIOResponsePayload(uint16_t connId, uint32_t addr, uint32_t v) : connectionId(connId), address(addr), value(v) {}
    uint16_t connectionId = 0;
    uint32_t address = 0;
    uint32_t value = 0;
};

// formatKey: frames per second in the high 32 bits, the format's index in the low 32 bits.
class KVMIPSetResolutionPayload : public wxObject {
public:
    QX_PAYLOAD_CLASS(KVMIPSetResolutionPayload)
    KVMIPSetResolutionPayload() = default;
    KVMIPSetResolutionPayload(uint16_t connId, uint32_t addr, uint64_t key) : connectionId(connId), address(addr), formatKey(key) {}
    uint16_t connectionId = 0;
    uint32_t address = 0;
    uint64_t formatKey = 0;
};

class KVMIPTakeScreenshotEventPayload : public wxObject {
public:
    QX_PAYLOAD_CLASS(KVMIPTakeScreenshotEventPayload)
    KVMIPTakeScreenshotEventPayload() = default;
    KVMIPTakeScreenshotEventPayload(uint16_t connId, uint32_t addr, const wxString& file)
        : connectionId(connId), address(addr), fileName(file) {}
    uint16_t connectionId = 0;
    uint32_t address = 0;
    wxString fileName;
};
