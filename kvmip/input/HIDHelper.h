#pragma once
// The toolkit's key codes and characters as USB HID keyboard usages (page 0x07).

#include <cstdint>

// unicode: the key event's character (0 for keys without one); keyCode: the toolkit's key
// code (WXK_*). Returns the HID usage, 0 for none (logged unless the key is a modifier
// or nothing at all).
uint8_t translateKeyCodeToHIDKey(uint32_t unicode, int keyCode);
