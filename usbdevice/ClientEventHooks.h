#pragma once
// Client event hooks: the keys under "/Events/" that hold the shell commands run around
// using and releasing a device, and the custom device texts a user types for a device
// (port commands, hook definitions, or text for the server).

#include <array>
#include <cstdint>

#include <wx/string.h>

namespace clienthooks {

enum class HookKind { BeforeBind, AfterBind, BeforeUnbind, AfterUnbind };

// "onClientBeforeBind" and so on; lookups use exactly these stems.
const char* hookStem(HookKind kind);
// Before-bind runs every hook of the device that exists; the other kinds only the first.
inline bool runsEveryHook(HookKind kind) { return kind == HookKind::BeforeBind; }

// The first hook key of a device for a stem:
// "/Events/<stem>.<vendor %04x>.<product %04x>.<address>.<server part>".
wxString formatEventKey(const char* stem, uint16_t idVendor, uint16_t idProduct, uint32_t address,
                        const wxString& serverPart);
// The three keys of a device in the order they are tried: device-and-server,
// vendor/product, server. serverPart must already be escaped (qualifyServerName).
std::array<wxString, 3> hookKeys(HookKind kind, uint16_t idVendor, uint16_t idProduct, uint32_t address,
                                 const wxString& serverPart);

// What a custom device text asks for.
enum class CustomAction {
    PowerCyclePort,  // EVT_POWER_CYCLE_PORT
    ClaimPort,       // EVT_CLAIM_PORT
    ReleasePort,     // EVT_RELEASE_PORT
    AutoprobeOff,    // EVT_AUTOPROBE_OFF
    AutoprobeOn,     // EVT_AUTOPROBE_ON
    PortOn,          // EVT_PORT_POWER_CONTROL, on 1
    PortOff,         // EVT_PORT_POWER_CONTROL, on 0
    EditHook,        // EVT_EDIT_CLIENT_EVENT_HOOK with text
    SendToServer,    // EVT_SEND_CUSTOM_EVENT with text
    Drop,            // nothing is posted (the reason is in text, for the log)
};

struct CustomEventResult {
    CustomAction action = CustomAction::Drop;
    wxString text;
};

// Sorts a custom device text and fills its placeholders for the device: "$VENDOR_ID$" and
// "$PRODUCT_ID$" ("%04x") everywhere; "$ADDRESS$" and "$SERVER_SERIAL$" only in hook
// definitions, the serial only when it is made of ASCII letters, digits, ".", "-" and "_"
// (a definition that needs any other serial is dropped: it would end up as shell text).
CustomEventResult classifyCustomEvent(const wxString& text, uint16_t idVendor, uint16_t idProduct, uint32_t address,
                                      const wxString& serverSerial);

// A hook definition "key=command" turned into the configuration change it asks for.
struct HookDefinition {
    bool valid = false;
    wxString configKey;  // "/Events/<key as typed>"
    wxString command;
    bool remove = false;  // the command was exactly "REMOVE"
    wxString error;       // why an invalid definition was refused
};

// Only keys whose upper-cased text begins with "ONCLIENT" are accepted, and only as one
// entry inside "/Events/": a key that would reach another group or setting is refused.
HookDefinition parseHookDefinition(const wxString& text);

}
