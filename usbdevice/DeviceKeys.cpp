/*
 * Builds the auto-use rule and saved-password keys and reads delay settings as numbers.
 */
#include "usbdevice/DeviceKeys.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace devicekeys {

// For "srv", vendor 0x046d (1133), product 0xc52b (50475) and address 12, devicePort is
// "/AutoShare/srv.50475.1133.12".
RuleKeys autoUseRuleKeys(const wxString& serverPart, uint16_t idVendor, uint16_t idProduct, uint32_t address)
{
    RuleKeys keys;
    const unsigned product = idProduct, vendor = idVendor;
    keys.devicePort = wxString::Format("/AutoShare/%s.%u.%u.%u", serverPart, product, vendor, address);
    keys.device = wxString::Format("/AutoShare/%s.%u.%u", serverPart, product, vendor);
    keys.port = wxString::Format("/AutoShare/%s.%u", serverPart, address);
    keys.server = serverRuleKey(serverPart);
    keys.all = kAutoUseAllKey;
    return keys;
}

wxString serverRuleKey(const wxString& serverPart)
{
    return "/AutoShare/" + serverPart;
}

wxString presavedPasswordKey(const wxString& serverPart, uint32_t address)
{
    return wxString::Format("%s.%u", serverPart, address);
}

long leadingNumber(const wxString& text)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    // strtol sets errno on overflow but never clears it, so an old ERANGE would otherwise turn a
    // good number into 0.
    errno = 0;
    long value = std::strtol(utf8.data(), nullptr, 10);
    if (errno == ERANGE)
        return 0;
    return value;
}

long retryDelaySeconds(const wxString& setting)
{
    long seconds = leadingNumber(setting);
    // Unreadable and out-of-range settings arrive as 0 too, so they also give 2 seconds.
    return seconds == 0 ? 2 : seconds;
}

}
