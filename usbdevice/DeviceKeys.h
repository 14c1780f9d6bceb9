#pragma once
// Configuration keys of the device-use logic: the auto-use rule keys and the keys of the
// saved-password list, all named by the escaped server part of core/ServerKeys.h.

#include <cstdint>

#include <wx/string.h>

#include "core/ServerKeys.h"

namespace devicekeys {

// The five auto-use rules of one device. The product id comes before the vendor id and
// both are unsigned decimal: stored rules rely on this form.
struct RuleKeys {
    wxString devicePort;  // "/AutoShare/<server>.<product>.<vendor>.<address>"
    wxString device;      // "/AutoShare/<server>.<product>.<vendor>"
    wxString port;        // "/AutoShare/<server>.<address>"
    wxString server;      // "/AutoShare/<server>"
    wxString all;         // "/AutoShare/All"
};
RuleKeys autoUseRuleKeys(const wxString& serverPart, uint16_t idVendor, uint16_t idProduct, uint32_t address);
wxString serverRuleKey(const wxString& serverPart);
inline constexpr const char* kAutoUseAllKey = "/AutoShare/All";

// The key of a device in "/General/PresavedPasswords": "<server>.<address>".
wxString presavedPasswordKey(const wxString& serverPart, uint32_t address);

// A rule is on only when its entry reads exactly "1".
inline bool ruleIsOn(const wxString& value) { return value == "1"; }

// Leading decimal number of a setting text, as the delay settings are read: "5" -> 5,
// "-1" -> -1, "abc" and "" -> 0, "7s" -> 7.
long leadingNumber(const wxString& text);
// Seconds before an auto-used device whose bind failed is requested again
// ("/General/RetryAutoUseDelaySec"): 0 becomes 2; a negative value means at once.
long retryDelaySeconds(const wxString& setting);

}
