#pragma once
// The auto-use rules of one request, read from the settings once: a document of thousands
// of devices asks for each device's rule without a settings read (and its lock) per
// device. Gives the same answers as reading each device's keys (ReplyTexts'
// autoUseRuleName), the store's key names comparing without case.

#include <string>
#include <unordered_set>

#include <wx/string.h>

#include "core/Application.h"
#include "core/DeviceEvent.h"

class AutoUseLookup {
public:
    // Reads "/AutoShare/All" and every rule of "/AutoShare" that is on.
    explicit AutoUseLookup(Application& settings);

    // False when the store cannot list its rules: every question then reads the store.
    bool listed() const { return isListed; }
    // The server whose devices follow (its escaped key, as the rules are written).
    void selectServer(const wxString& serverKey);
    // The rule that applies to a device of the selected server (AutoUseRules::name()).
    const char* ruleName(const DeviceEvent& device);

private:
    bool on(const std::string& lowerKey) const { return onKeys.count(lowerKey) != 0; }

    Application& settings;
    bool all = false;
    bool isListed = false;
    // Lower-case UTF-8 full keys ("/autoshare/...") whose value is "1".
    std::unordered_set<std::string> onKeys;
    // The selected server.
    wxString key;
    bool serverOn = false;
    bool anyDeviceRule = false;
    std::string prefix;  // lower-case "/autoshare/<key>."
    std::string scratch;
};
