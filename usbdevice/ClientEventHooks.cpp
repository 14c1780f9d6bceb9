/*
 * Names the configuration keys of client event hooks and interprets the custom texts typed for a
 * device. hookKeys builds the keys of one device from the stem that hookStem gives. A typed text
 * first goes through classifyCustomEvent, which picks an action and fills placeholders; a text
 * classed as EditHook has the "key=command" form that parseHookDefinition checks and splits. The
 * functions keep no state, and refusals come back as values with a reason text.
 */
#include "usbdevice/ClientEventHooks.h"

namespace clienthooks {

const char* hookStem(HookKind kind)
{
    switch (kind) {
    case HookKind::BeforeBind: return "onClientBeforeBind";
    case HookKind::AfterBind: return "onClientAfterBind";
    case HookKind::BeforeUnbind: return "onClientBeforeUnbind";
    case HookKind::AfterUnbind: return "onClientAfterUnbind";
    }
    return "";
}

wxString formatEventKey(const char* stem, uint16_t idVendor, uint16_t idProduct, uint32_t address,
                        const wxString& serverPart)
{
    return wxString::Format("/Events/%s.%04x.%04x.%u.%s", stem, static_cast<unsigned>(idVendor),
                            static_cast<unsigned>(idProduct), address, serverPart);
}

// For AfterBind, ids 046d and c52b, address 12 and server part "srv" the keys are
// "/Events/onClientAfterBind.046d.c52b.12.srv", "/Events/onClientAfterBind.046d.c52b" and
// "/Events/onClientAfterBind.srv".
std::array<wxString, 3> hookKeys(HookKind kind, uint16_t idVendor, uint16_t idProduct, uint32_t address,
                                 const wxString& serverPart)
{
    const char* stem = hookStem(kind);
    return {formatEventKey(stem, idVendor, idProduct, address, serverPart),
            wxString::Format("/Events/%s.%04x.%04x", stem, static_cast<unsigned>(idVendor),
                             static_cast<unsigned>(idProduct)),
            wxString::Format("/Events/%s.%s", stem, serverPart)};
}

namespace {
bool serialFitsCommand(const wxString& serial)
{
    for (wxUniChar c : serial) {
        auto v = c.GetValue();
        bool ok = (v >= 'a' && v <= 'z') || (v >= 'A' && v <= 'Z') || (v >= '0' && v <= '9') || v == '.' || v == '-'
                  || v == '_';
        if (!ok)
            return false;
    }
    return true;
}

struct FixedText {
    const char* text;
    CustomAction action;
};
const FixedText kFixedTexts[] = {
    {"power_cycle_port", CustomAction::PowerCyclePort},
    {"claim_port", CustomAction::ClaimPort},
    {"release_port", CustomAction::ReleasePort},
    {"autoprobe_off", CustomAction::AutoprobeOff},
    {"autoprobe_on", CustomAction::AutoprobeOn},
    {"port=on", CustomAction::PortOn},
    {"port=off", CustomAction::PortOff},
};
}

CustomEventResult classifyCustomEvent(const wxString& text, uint16_t idVendor, uint16_t idProduct, uint32_t address,
                                      const wxString& serverSerial)
{
    // Fixed texts must match whole and in the same case, so "PORT=ON" is not a port command and
    // goes on as text for the server.
    for (const FixedText& fixed : kFixedTexts) {
        if (text == fixed.text)
            return {fixed.action, wxString()};
    }
    wxString result = text;
    result.Replace("$VENDOR_ID$", wxString::Format("%04x", static_cast<unsigned>(idVendor)));
    result.Replace("$PRODUCT_ID$", wxString::Format("%04x", static_cast<unsigned>(idProduct)));
    if (!text.Upper().StartsWith("ONCLIENT"))
        return {CustomAction::SendToServer, result};

    result.Replace("$ADDRESS$", wxString::Format("%u", address));
    if (result.Contains("$SERVER_SERIAL$")) {
        // The check comes before the replacement because the serial becomes part of a shell
        // command. An empty serial passes and leaves nothing in the placeholder's place.
        if (!serialFitsCommand(serverSerial))
            return {CustomAction::Drop, "the server serial holds characters that cannot go into a hook"};
        result.Replace("$SERVER_SERIAL$", serverSerial);
    }
    return {CustomAction::EditHook, result};
}

HookDefinition parseHookDefinition(const wxString& text)
{
    HookDefinition def;
    // The first "=" splits the text, so "onClientAfterBind=env A=1" gives the command "env A=1".
    int eq = text.Find('=');
    if (eq == wxNOT_FOUND) {
        def.error = "no \"=\"";
        return def;
    }
    wxString key = text.Left(eq);
    if (!key.Upper().StartsWith("ONCLIENT")) {
        def.error = "not an event hook key";
        return def;
    }
    for (wxUniChar c : key) {
        auto v = c.GetValue();
        if (v == '/' || v == '\\' || v == '[' || v == ']' || v < 0x20 || v == 0x7F) {
            def.error = "the key holds a character that is not allowed";
            return def;
        }
    }
    if (key.Contains("..")) {
        def.error = "the key holds \"..\"";
        return def;
    }
    def.valid = true;
    def.configKey = "/Events/" + key;
    def.command = text.Mid(eq + 1);
    // The comparison is exact: "remove" in lower case is stored as an ordinary command.
    def.remove = def.command == "REMOVE";
    return def;
}

}
