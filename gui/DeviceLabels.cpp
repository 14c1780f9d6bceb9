/*
 * Derives the icon, label text, bold state and sort order of a tree node from its device record,
 * without touching the tree. makeDeviceLabel gets the in-use part and the bold flag from inUseText
 * and puts the port, name and suffix around it. Nicknames, product names, client names and OS
 * device names pass through labelSafe on the way, so one record cannot break or flood a line.
 */
#include "gui/DeviceLabels.h"

#include <arpa/inet.h>

#include "core/Translation.h"

// The position is the TreeImage value, so both lists must change together: a name inserted in the
// middle shifts every later icon, and a missing one leaves a null pointer at the end.
const char* const kTreeImageNames[kTreeImageCount] = {
    "bullet_red.svg", "bullet_orange.svg", "bullet_green.svg", "lock_yellow.svg", "star.svg",
    "webcam.svg", "iphone.svg", "mass_storage.svg", "printer.svg", "bluetooth.svg",
    "keyboard.svg", "mouse.svg", "connect.svg", "audio.svg", "monitor_link.svg",
    "smartcard.svg", "serial.svg", "wheel.svg", "ilok.svg", "kvm_display.svg",
    "kvm_key_mouse.svg", "kvm_atx.svg", "kvm_atx_red.svg", "kvm_atx_green.svg", "hub.svg",
};

int chooseDeviceIcon(const DeviceEvent& record)
{
    // Product names are tested before the interface class, and the first match wins: "Bluetooth
    // Wheel" gets the Bluetooth icon. Upper-casing makes the tests ignore case.
    wxString name = record.product.Upper();
    if (name.Contains("IPHONE") || name.Contains("IPOD") || name.Contains("IPAD"))
        return kImageHandheld;
    if (name.Contains("BLUETOOTH"))
        return kImageBluetooth;
    if (name.Contains("CP210") || name.Contains("FTDI"))
        return kImageSerial;
    if (name.Contains("WHEEL"))
        return kImageWheel;
    if (name.Contains("ILOK"))
        return kImageIlok;
    // The first interface is taken as typical of the device just when there is exactly one
    // configuration.
    if (record.numConfigurations != 1)
        return kImageDevice;
    switch (record.firstInterfaceClass) {
    case 1: return kImageAudio;
    case 2: return kImageSerial;
    case 3:
        // For HID interfaces the protocol tells mouse (2) from keyboard (1); other input devices
        // keep the general icon.
        if (record.firstInterfaceProtocol == 2)
            return kImageMouse;
        return record.firstInterfaceProtocol == 1 ? kImageKeyboard : kImageDevice;
    case 7: return kImagePrinter;
    case 8: return kImageMassStorage;
    case 9: return kImageHub;
    case 11: return kImageSmartcard;
    case 14: return kImageWebcam;
    default: return kImageDevice;
    }
}

TreeTexts TreeTexts::translated()
{
    TreeTexts t;
    t.inUseByYou = translate("IN_USE_BY_YOU");
    t.inUseElsewhere = translate("IN_USE_ELSEWHERE");
    t.inUseByAt = translate("IN_USE_BY_AT");
    t.portText = translate("PORT_TEXT");
    t.connecting = translate("CONNECTING_HUB");
    return t;
}

wxString fillFormat(const wxString& format, std::initializer_list<wxString> args)
{
    // Arguments are copied without being scanned, so a "%s" inside one stays as it is. "%s at %s,
    // 100%%" with the single argument "ann" gives "ann at , 100%"; an unknown placeholder such as
    // "%d" is copied unchanged.
    wxString out;
    auto next = args.begin();
    for (auto it = format.begin(); it != format.end(); ++it) {
        if (*it == '%' && it + 1 != format.end()) {
            wxUniChar c = *(it + 1);
            if (c == '%') {
                out += '%';
                ++it;
                continue;
            }
            if (c == 's') {
                if (next != args.end())
                    out += *next++;
                ++it;
                continue;
            }
        }
        out += *it;
    }
    return out;
}

wxString labelSafe(const wxString& text)
{
    wxString out;
    size_t n = 0;
    for (auto it = text.begin(); it != text.end() && n < kMaxLabelPart; ++it, ++n) {
        wxUniChar c = *it;
        out += (c < 0x20 || c == 0x7F) ? wxUniChar(' ') : c;
    }
    // The ellipsis shows that text was cut: 300 characters become 256 plus the ellipsis, while
    // exactly 256 stay as they are.
    if (n < text.length())
        out += wxString::FromUTF8("\xE2\x80\xA6");
    return out;
}

namespace {
wxString boundAddressText(const DeviceEvent& d)
{
    char buf[INET6_ADDRSTRLEN] = "";
    // Any non-zero IPv4 byte selects IPv4; otherwise the IPv6 address is printed, which gives "::"
    // when both are zero.
    bool v4 = false;
    for (uint8_t b : d.boundConnectionIp)
        v4 = v4 || b;
    if (v4)
        inet_ntop(AF_INET, d.boundConnectionIp.data(), buf, sizeof buf);
    else
        inet_ntop(AF_INET6, d.boundConnectionIp6.data(), buf, sizeof buf);
    return buf;
}
}

wxString inUseText(const DeviceEvent& d, const TreeTexts& texts, bool& bold)
{
    bold = false;
    if (!isDeviceInUse(d.state))
        return wxString();
    // Our own use is tested before hideClientInfo, so the user's own devices are still marked as
    // theirs.
    if (d.connectionUUID == d.boundConnectionUUID) {
        bold = true;
        return texts.inUseByYou;
    }
    if (d.hideClientInfo)
        return texts.inUseElsewhere;
    // A client identity is "user (host)"; one that starts with " (" stays whole.
    wxString user = d.clientId;
    int cut = user.Find(" (");
    // "ann (pc1)" is cut at position 3 to "ann"; a text without " (" gives -1 and is not cut.
    if (cut > 0)
        user.Truncate(cut);
    wxString host = d.boundClientHostname.empty() ? boundAddressText(d) : d.boundClientHostname;
    return fillFormat(texts.inUseByAt, {labelSafe(user), labelSafe(host)});
}

DeviceLabel makeDeviceLabel(const DeviceTreeItemData& d, bool showHubs, uint16_t makerVendorId, const TreeTexts& texts)
{
    DeviceLabel label;
    // Must run before label.bold is read below, since it sets the flag.
    wxString inUse = inUseText(d, texts, label.bold);
    wxString prefix;
    if (showHubs && d.parentHubPort != 0)
        prefix = wxString::Format("(%s %u) ", texts.portText, unsigned(d.parentHubPort));
    wxString name;
    // A nickname beats every generated name. A hub without one is named by its port count, such as
    // "4-Port Hub", or just "Hub" when the count is 0.
    if (!d.nickname.empty())
        name = labelSafe(d.nickname);
    else if (d.isHub() && d.numPorts != 0)
        name = wxString::Format("%u-%s %sHub", unsigned(d.numPorts), texts.portText,
                                d.idVendor == makerVendorId ? "Quorvex " : "");
    else if (d.isHub())
        name = "Hub";
    else
        name = labelSafe(d.product);
    // The blank stays even when the device is free: port 3 and nickname "Scanner" give "(Port 3)
    // Scanner ".
    label.text = prefix + name + " " + inUse;
    // OS device names appear just for devices this connection uses, in front of the port prefix.
    if (label.bold && !d.osDeviceNames.empty())
        label.text = "(" + labelSafe(d.osDeviceNames) + ") " + label.text;
    if (!d.labelSuffix.empty())
        label.text += " " + labelSafe(d.labelSuffix);
    return label;
}

int compareTreeLabels(const wxString& a, const wxString& b, const wxString& connecting)
{
    bool ca = a == connecting, cb = b == connecting;
    // Two placeholders are equal; a single one is the greater side. Other labels compare
    // case-sensitively with the port prefix included.
    if (ca || cb)
        return ca == cb ? 0 : (ca ? 1 : -1);
    return a.compare(b);
}
