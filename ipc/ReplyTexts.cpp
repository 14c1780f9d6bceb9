/*
 * Composes the plain-text replies for device lists, single devices and servers, and works out
 * which auto-use rule covers a device. The builders take connection snapshots and return text
 * without changing them; auto-use marks come from settings under "/AutoShare/", where only the
 * value "1" counts as on. One classification of a device's user feeds both the list and the device
 * details, and one address form is shared by them too. replyBytes then turns a finished text into
 * the bytes to send.
 */
#include "ipc/ReplyTexts.h"

#include <arpa/inet.h>

#include <charconv>

#include "core/Globals.h"
#include "ipc/AddressTexts.h"

using ipctext::singleLine;

namespace {
bool isOn(Application& settings, const wxString& key)
{
    return settings.configReadString(key, wxString()) == "1";
}

bool anyByte(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i])
            return true;
    return false;
}

// What LIST and DEVICE INFO say about the device's user.
enum class User { Nobody, Us, Hidden, Named };

// The order of the tests decides the answer. An empty clientId means nobody, whatever the other
// fields hold. Our own connection is tested before hideClientInfo, so a device we use ourselves is
// reported as ours even when its client information is hidden; only other users become Hidden.
User userOf(const DeviceEvent& d)
{
    if (d.clientId.empty())
        return User::Nobody;
    if (d.connectionUUID == d.boundConnectionUUID)
        return User::Us;
    if (d.hideClientInfo)
        return User::Hidden;
    return User::Named;
}
}

// The chain tests the widest rules first, then devicePort before device before port. With server
// and port both on, the result is "server"; with device and port on, it is "device".
const char* AutoUseRules::name() const
{
    return all ? "all" : server ? "server" : devicePort ? "devicePort" : device ? "device" : port ? "port" : "not-set";
}

// Reads all five settings even when an early one is already on, so a caller can inspect each flag.
// The key layouts here must match those built by hand in autoUseRuleName, or the two would
// disagree about the same device.
AutoUseRules readAutoUseRules(Application& settings, const wxString& key, const DeviceEvent& d)
{
    AutoUseRules r;
    // Product comes before vendor, and the numbers are decimal. For key "S", product 4660, vendor
    // 22136 and address 17 this reads "/AutoShare/S.4660.22136.17"; the next two lines read
    // "/AutoShare/S.4660.22136" and "/AutoShare/S.17".
    r.devicePort = isOn(settings, wxString::Format("/AutoShare/%s.%d.%d.%u", key, d.idProduct, d.idVendor, d.address));
    r.device = isOn(settings, wxString::Format("/AutoShare/%s.%d.%d", key, d.idProduct, d.idVendor));
    r.port = isOn(settings, wxString::Format("/AutoShare/%s.%u", key, d.address));
    r.server = readServerAutoUse(settings, key);
    r.all = readAutoUseAll(settings);
    return r;
}

bool readServerAutoUse(Application& settings, const wxString& key)
{
    return isOn(settings, wxString::Format("/AutoShare/%s", key));
}

bool readAutoUseAll(Application& settings)
{
    return isOn(settings, "/AutoShare/All");
}

// Assumes one byte for each character and fills the buffer directly. The first non-ASCII character
// abandons that buffer and converts the whole text instead, so a partly copied result is never
// returned.
std::string replyBytes(const wxString& text)
{
    std::string out;
    out.resize(text.length());
    size_t i = 0;
    // Walks with an iterator because indexing a wxString can mean a scan from its start in builds
    // that store UTF-8 internally, which would make a large reply quadratic.
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it, ++i) {
        const wxUniChar c = *it;
        if (!c.IsAscii())
            return std::string(text.utf8_str());
        if (c == 0) {
            // The buffer was sized for the full text, so it is cut back to the characters before
            // the NUL; otherwise zero bytes would trail the reply.
            out.resize(i);
            break;
        }
        out[i] = static_cast<char>(c.GetValue());
    }
    return out;
}

// Finds the same name as readAutoUseRules followed by name(), but stops at the first rule that is
// on. The all and server flags are passed in, so a caller looping over many devices can read them
// once; when either is set, no setting is read here. In the worst case three are: devicePort,
// device and port.
const char* autoUseRuleName(Application& settings, const wxString& key, const DeviceEvent& d, bool serverRule,
                            bool allRule)
{
    AutoUseRules r;
    r.all = allRule;
    r.server = serverRule;
    if (r.all || r.server)
        return r.name();
    // The keys of readAutoUseRules, built without formatting: this runs for every device
    // of a large client-state document.
    auto number = [](wxString& to, unsigned long v) {
        // A 64-bit value has at most 20 decimal digits, so 24 characters suffice and the
        // conversion cannot run out of room. to_chars writes no terminating NUL, which is why the
        // append below passes an explicit length.
        char buf[24];
        auto res = std::to_chars(buf, buf + sizeof(buf), v);
        wchar_t wide[24];
        for (char* p = buf; p < res.ptr; ++p)
            wide[p - buf] = wchar_t(*p);
        to.append(wide, size_t(res.ptr - buf));
    };
    auto on = [&](const wxString& k) { return isOn(settings, k); };
    wxString base = "/AutoShare/";
    base += key;
    base += '.';
    wxString k = base;
    number(k, d.idProduct);
    k += '.';
    number(k, d.idVendor);
    // Remembers where the product and vendor part ends, so the device key is made by cutting the
    // address off again. "/AutoShare/S.4660.22136.17" shrinks to "/AutoShare/S.4660.22136" without
    // being rebuilt.
    const size_t deviceLength = k.length();
    k += '.';
    number(k, d.address);
    r.devicePort = on(k);
    if (!r.devicePort) {
        k.resize(deviceLength);
        r.device = on(k);
        if (!r.device) {
            // base still ends in the dot after the server key, so adding the address alone gives
            // the port key, such as "/AutoShare/S.17". base is altered here and must not be reused
            // afterwards as a prefix.
            number(base, d.address);
            r.port = on(base);
        }
    }
    return r.name();
}

wxString deviceAddressText(const ConnectionEvent& c, const DeviceEvent& d)
{
    if (!c.hostname.empty())
        return wxString::Format("%s.%u", singleLine(c.hostname), d.address);
    // The id is widened before the shift, since shifting a 32-bit or narrower value by 32 is
    // undefined. Connection 2 with address 17 gives 2 * 4294967296 + 17 = 8589934609.
    unsigned long long value = (static_cast<unsigned long long>(c.connectionId) << 32) | d.address;
    return wxString::Format("%llu", value);
}

// An IPv4 field of all zero bytes counts as unset and selects the IPv6 field. If that is all zero
// as well, the text is "::". The buffer starts zeroed, so a failed conversion gives an empty text.
wxString peerAddressText(const DeviceEvent& d)
{
    char buf[64] = {};
    if (anyByte(d.boundConnectionIp.data(), d.boundConnectionIp.size()))
        ::inet_ntop(AF_INET, d.boundConnectionIp.data(), buf, sizeof(buf));
    else
        ::inet_ntop(AF_INET6, d.boundConnectionIp6.data(), buf, sizeof(buf));
    return wxString::FromUTF8(buf);
}

// in.connections must not be null, and in.serverKeys needs an entry for each connection: neither
// is checked before use. An empty connection list still yields the heading and the switch lines.
wxString buildListText(const ListInput& in, Application& settings)
{
    wxString text = wxString::Format("%s IPC, below are the available devices:\n", kDisplayName);
    text << "(Value in brackets = address, * = Auto-Use)\n\n";
    size_t index = 0;
    for (const ConnectionState& state : *in.connections) {
        const ConnectionEvent& c = state.connectionEvent;
        // The index advances once per connection, before its devices are visited, which keeps the
        // keys paired with connections even when a server has no devices or only hubs.
        const wxString& key = in.serverKeys[index++];
        text << wxString::Format("%s (%s:%d) %s\n", singleLine(c.serverName),
                                 singleLine(c.hostname.empty() ? c.host : c.hostname), c.port,
                                 readServerAutoUse(settings, key) ? "*" : "");
        for (const DeviceEvent& d : state.devices) {
            if (d.isHub())
                continue;
            wxString serial = state.osDeviceNamesOf(d.address);
            wxString use;
            switch (userOf(d)) {
            case User::Nobody:
                break;
            case User::Us:
                use = "(In-use by you)";
                break;
            case User::Hidden:
                use = "(In-use by someone)";
                break;
            case User::Named:
                use = "(In-use by:" + singleLine(d.clientId) + " at " + peerAddressText(d) + ")";
                break;
            }
            // The star appears when any of the five rules is on, including the server-wide and
            // global ones. A free device named Disk without a serial text, at address 17 of host
            // "h", gives "   --> Disk (h.17) " with a trailing space, because the use text is
            // empty.
            text << wxString::Format("  %s--> %s%s (%s) %s\n", readAutoUseRules(settings, key, d).any() ? "*" : " ",
                                     serial.empty() ? wxString() : "(" + singleLine(serial) + ") ",
                                     singleLine(d.nickname.empty() ? d.product : d.nickname),
                                     deviceAddressText(c, d), use);
        }
    }
    const ListSwitches& sw = in.switches;
    auto onOff = [](bool on) { return on ? "on" : "off"; };
    text << wxString::Format("\nAuto-Find currently %s\n", onOff(sw.autoFind));
    text << wxString::Format("Auto-Use All currently %s\n", onOff(sw.autoUseAll));
    text << wxString::Format("Reverse Lookup currently %s\n", onOff(sw.reverseLookup));
    text << wxString::Format("Reverse SSL Lookup currently %s\n", onOff(sw.sslReverseLookup));
    text << wxString::Format("%s %s running as a service", kDisplayName, sw.runningAsService ? "is" : "not");
    return text;
}

// The first connection with the given id settles the result: if it lacks the device, the search
// ends there. Vendor and product ids are printed as at least four hex digits, so 1234 becomes
// 0x04d2, unlike the decimal ids in the settings keys.
wxString buildDeviceInfoText(const std::vector<ConnectionState>& connections, uint16_t connectionId,
                             uint32_t address)
{
    for (const ConnectionState& state : connections) {
        const ConnectionEvent& c = state.connectionEvent;
        if (c.connectionId != connectionId)
            continue;
        const DeviceEvent* d = state.findDevice(address);
        if (!d)
            return wxString();
        wxString text;
        text << "ADDRESS: " << deviceAddressText(c, *d) << "\n";
        text << "VENDOR: " << singleLine(d->vendor) << "\n";
        text << wxString::Format("VENDOR ID: 0x%04x\n", d->idVendor);
        text << "PRODUCT: " << singleLine(d->product) << "\n";
        text << wxString::Format("PRODUCT ID: 0x%04x\n", d->idProduct);
        if (!d->deviceSerial.empty())
            text << "SERIAL: " << singleLine(d->deviceSerial) << "\n";
        if (!d->nickname.empty())
            text << "NICKNAME: " << singleLine(d->nickname) << "\n";
        text << "IN USE BY: ";
        switch (userOf(*d)) {
        case User::Nobody:
            text << "NO ONE\n";
            break;
        case User::Us:
            text << "YOU\n";
            break;
        case User::Hidden:
            text << "SOMEONE";
            break;
        case User::Named:
            text << singleLine(d->clientId) << " AT " << peerAddressText(*d);
            if (!d->boundClientHostname.empty())
                text << " (" << singleLine(d->boundClientHostname) << ")";
            text << "\n";
            break;
        }
        return text;
    }
    return wxString();
}

// State 1 reads as connected, 4 and -2 as connecting, and whatever else as logged in; a nonzero
// error only adds a suffix to that word. The caller supplies the current time, so the function
// reads no clock.
wxString buildServerInfoText(const ConnectionEvent& c, const wxString& certificateInfo, const wxString& peerAddress,
                             int64_t now)
{
    wxString text;
    text << "NAME: " << singleLine(c.serverName) << "\n";
    text << wxString::Format("VERSION: %d.%d.%d\n", c.serverMajor, c.serverMinor, c.serverRevision);
    // A connection not started yet (-2) is on its way, not logged in.
    const char* stateText = c.state == 1 ? "Connected" : (c.state == 4 || c.state == -2) ? "Connecting" : "Logged in";
    text << "STATE: " << stateText << (c.error ? " (error)" : "") << "\n";
    text << "ADDRESS: " << singleLine(c.host);
    if (c.secure)
        text << " (" << singleLine(certificateInfo) << ")";
    text << " (" << peerAddress << ")\n";
    text << wxString::Format("PORT: %d\n", c.port);
    text << "CONNECTED FOR: ";
    // A connectedTime of 0 means there is no start time to count from, so the label stays with no
    // value after it. A start of 1000 and a now of 1060 give "60 sec".
    if (c.connectedTime != 0)
        text << wxString::Format("%lld sec", static_cast<long long>(now - c.connectedTime));
    text << "\n";
    text << wxString::Format("CONNECTION ID: %u\n", c.connectionId);
    text << "INTERFACE: " << singleLine(c.interfaceName) << "\n";
    text << "SERIAL NUMBER: " << (c.connectedTime != 0 ? singleLine(c.serverSerial) : wxString()) << "\n";
    if (!c.skyloomAvailable)
        text << "SKYLOOM: not available\n";
    else if (c.skyloomEnabled)
        text << "SKYLOOM: " << ipctext::base58(c.skyloomId.data(), c.skyloomId.size()) << "-"
             << ipctext::base58(c.skyloomPin.data(), c.skyloomPin.size());
    else
        text << "SKYLOOM: not enabled\n";
    return text;
}
