/*
 * Answers which auto-use rule covers a device from a set of switched-on keys gathered at
 * construction. selectServer narrows that set to one server and must run before ruleName, which
 * builds candidate keys in a shared buffer and looks them up. If the store could not list its
 * entries, both go back to reading the settings for each question.
 */
#include "ipc/AutoUseLookup.h"

#include <charconv>
#include <vector>

#include "ipc/ReplyTexts.h"

namespace {
std::string lowerUtf8(const wxString& text)
{
    return std::string(text.Lower().utf8_str().data());
}

void appendNumber(std::string& to, unsigned long value)
{
    // The longest 64-bit value has 20 digits; to_chars adds no terminator, so the length comes
    // from res.ptr.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof(buf), value);
    to.append(buf, size_t(res.ptr - buf));
}
}

AutoUseLookup::AutoUseLookup(Application& s) : settings(s)
{
    all = readAutoUseAll(settings);
    std::vector<wxString> names;
    isListed = settings.configEntryNames("/AutoShare", names);
    if (!isListed)
        return;
    for (const wxString& name : names) {
        const wxString full = "/AutoShare/" + name;
        if (settings.configReadString(full, wxString()) == "1")
            onKeys.insert(lowerUtf8(full));
    }
}

void AutoUseLookup::selectServer(const wxString& serverKey)
{
    key = serverKey;
    if (!isListed) {
        serverOn = readServerAutoUse(settings, key);
        return;
    }
    const std::string server = lowerUtf8("/AutoShare/" + key);
    serverOn = on(server);
    prefix = server;
    prefix.push_back('.');
    anyDeviceRule = false;
    // With no key below the prefix, ruleName can skip its lookups for this server's devices.
    for (const std::string& k : onKeys) {
        if (k.size() > prefix.size() && k.compare(0, prefix.size(), prefix) == 0) {
            anyDeviceRule = true;
            break;
        }
    }
}

const char* AutoUseLookup::ruleName(const DeviceEvent& d)
{
    if (!isListed)
        return autoUseRuleName(settings, key, d, serverOn, all);
    AutoUseRules r;
    r.all = all;
    r.server = serverOn;
    if (r.all || r.server || !anyDeviceRule)
        return r.name();
    // "<key>.<product>.<vendor>.<address>", then "<key>.<product>.<vendor>", then "<key>.<address>".
    scratch = prefix;
    // For key "k", product 5, vendor 7 and address 9 the lookups are "/autoshare/k.5.7.9",
    // "/autoshare/k.5.7" and "/autoshare/k.9", stopping at the first hit.
    appendNumber(scratch, d.idProduct);
    scratch.push_back('.');
    appendNumber(scratch, d.idVendor);
    const size_t deviceLength = scratch.size();
    scratch.push_back('.');
    appendNumber(scratch, d.address);
    r.devicePort = on(scratch);
    if (!r.devicePort) {
        scratch.resize(deviceLength);
        r.device = on(scratch);
        if (!r.device) {
            scratch.resize(prefix.size());
            appendNumber(scratch, d.address);
            r.port = on(scratch);
        }
    }
    return r.name();
}
