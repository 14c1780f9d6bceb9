/*
 * Turns one key event into a USB keyboard usage by way of two tables, one looked up by character
 * and one by toolkit key code. The public function at the end picks the table: a nonzero character
 * decides alone, and the key code counts only when there is none. Nothing is kept between calls. A
 * key that neither table knows is logged and gives 0, which the panel input takes as no key to
 * report.
 */
#include "kvmip/input/HIDHelper.h"

#include <wx/defs.h>
#include <wx/log.h>

namespace {
// The numbers the table below is written against.
static_assert(WXK_CLEAR == 305 && WXK_SHIFT == 306 && WXK_CONTROL == 308 && WXK_MENU == 309);
// byKeyCode computes usages by offset within a run of codes, so F1 to F24 must stay consecutive,
// 340 to 363. A toolkit that numbers them otherwise stops the build here.
static_assert(WXK_SNAPSHOT == 321 && WXK_NUMPAD0 == 324 && WXK_F1 == 340 && WXK_F24 == 363);
static_assert(WXK_NUMLOCK == 364 && WXK_NUMPAD_SPACE == 368 && WXK_NUMPAD_F1 == 371 && WXK_NUMPAD_HOME == 375);
static_assert(WXK_NUMPAD_BEGIN == 383 && WXK_NUMPAD_DIVIDE == 392 && WXK_WINDOWS_LEFT == 393 && WXK_WINDOWS_MENU == 395);

uint8_t byCharacter(uint32_t u)
{
    // 'A' is 65 and gives 4, 'Z' is 90 and gives 29. Only capitals match; a lowercase letter falls
    // through to the log and returns 0.
    if (u >= 'A' && u <= 'Z')
        return static_cast<uint8_t>(u - 61);
    // '1' is 49 and gives 0x1E, '9' gives 0x26. Zero follows nine in the usage table, not in the
    // character set, so it has its own case below.
    if (u >= '1' && u <= '9')
        return static_cast<uint8_t>(u - 19);
    switch (u) {
    case '0': return 0x27;
    case 13: return 0x28;
    case 27: return 0x29;
    case 8:
    case 127: return 0x2A;  // Delete as Backspace, as the dongle's users know it
    case 9: return 0x2B;
    case ' ': return 0x2C;
    case '-': return 0x2D;
    case '=': return 0x2E;
    case '[': return 0x2F;
    case ']': return 0x30;
    case '\\': return 0x31;
    case ';': return 0x33;
    case '\'': return 0x34;
    case '`': return 0x35;
    case ',': return 0x36;
    case '.': return 0x37;
    case '/': return 0x38;
    default: break;
    }
    wxLogMessage("unhandled unicodekey = %d", static_cast<int>(u));
    return 0;
}

uint8_t byKeyCode(int k)
{
    if (k >= WXK_NUMPAD1 && k <= WXK_NUMPAD9)
        return static_cast<uint8_t>(0x59 + (k - WXK_NUMPAD1));
    if (k >= WXK_F1 && k <= WXK_F12)
        return static_cast<uint8_t>(0x3A + (k - WXK_F1));
    // F13 does not continue from F12, which ends at 0x45, so the upper function keys need a base
    // of their own.
    if (k >= WXK_F13 && k <= WXK_F24)
        return static_cast<uint8_t>(0x68 + (k - WXK_F13));
    switch (k) {
    case 0:
    case WXK_SHIFT:
    case WXK_ALT:
    case WXK_CONTROL: return 0;  // the modifier bits carry these
    case WXK_DELETE: return 0x2A;
    case WXK_CLEAR: return 0x9C;
    case WXK_MENU: return 0x76;
    case WXK_PAUSE: return 0x48;
    case WXK_CAPITAL: return 0x39;
    case WXK_END: return 0x4D;
    case WXK_HOME: return 0x4A;
    case WXK_LEFT: return 0x50;
    case WXK_UP: return 0x52;
    case WXK_RIGHT: return 0x4F;
    case WXK_DOWN: return 0x51;
    case WXK_SELECT: return 0x77;
    case WXK_PRINT: return 0x46;
    case WXK_EXECUTE: return 0x74;
    case WXK_INSERT: return 0x49;
    case WXK_HELP: return 0x75;
    case WXK_NUMPAD0: return 0x62;
    case WXK_MULTIPLY: return 0x55;
    case WXK_ADD: return 0x57;
    case WXK_SUBTRACT: return 0x56;
    case WXK_DECIMAL: return 0x63;
    case WXK_DIVIDE: return 0x54;
    case WXK_NUMLOCK: return 0x53;
    case WXK_SCROLL: return 0x47;
    case WXK_PAGEUP: return 0x4B;
    case WXK_PAGEDOWN: return 0x4E;
    case WXK_NUMPAD_SPACE: return 0xCD;
    case WXK_NUMPAD_TAB: return 0xBA;
    case WXK_NUMPAD_ENTER: return 0x58;
    // A usage names the physical key, so the keypad's navigation codes repeat those of its digits:
    // Home and 7 (0x59 + 6) both give 0x5F.
    case WXK_NUMPAD_HOME: return 0x5F;
    case WXK_NUMPAD_LEFT: return 0x5C;
    case WXK_NUMPAD_UP: return 0x60;
    case WXK_NUMPAD_RIGHT: return 0x5E;
    case WXK_NUMPAD_DOWN: return 0x5A;
    case WXK_NUMPAD_PAGEUP: return 0x61;
    case WXK_NUMPAD_PAGEDOWN: return 0x5B;
    case WXK_NUMPAD_END: return 0x59;
    case WXK_NUMPAD_INSERT: return 0x62;
    case WXK_NUMPAD_DELETE: return 0x63;
    case WXK_NUMPAD_EQUAL: return 0x67;
    case WXK_NUMPAD_MULTIPLY: return 0x55;
    case WXK_NUMPAD_ADD: return 0x57;
    case WXK_NUMPAD_SUBTRACT: return 0x56;
    case WXK_NUMPAD_DECIMAL: return 0x63;
    case WXK_NUMPAD_DIVIDE: return 0x54;
    default: break;
    }
    wxLogMessage("unhandled keycode = %d", k);
    return 0;
}
}

uint8_t translateKeyCodeToHIDKey(uint32_t unicode, int keyCode)
{
    // There is no second try: a character that byCharacter does not know returns 0 even if
    // byKeyCode has an entry for the key code.
    return unicode != 0 ? byCharacter(unicode) : byKeyCode(keyCode);
}
