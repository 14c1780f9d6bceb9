/*
 * Keeps settings in an in-memory map and answers host queries from a plain vector of connection
 * records. Typed writes turn their value into text in that one map, and the typed reads go through
 * the two-argument string read and convert back, so a test can seed or inspect a setting directly
 * in values. FakeHost owns its settings and hands them out as the Application, while its
 * connection queries read table, which the test fills before asking. The two builders return
 * records with usable defaults, and a test then alters only the fields it is about.
 */
#pragma once
// A settings store, a command host and record builders for tests of the command
// interpreter and its texts.

#include <map>
#include <vector>

#include "ipc/CommandHost.h"

class FakeSettings : public Application {
public:
    std::map<wxString, wxString> values;

    bool configWriteString(const wxString& k, const wxString& v) override { values[k] = v; return true; }
    // Stored as "1" or "0" because configReadBool compares the text with "1".
    bool configWriteBool(const wxString& k, bool v) override { values[k] = v ? "1" : "0"; return true; }
    bool configWriteInt(const wxString& k, int v, bool) override { values[k] = wxString::Format("%d", v); return true; }
    bool configReadString(const wxString& k, wxString& out) override
    {
        // This overload is the one that reports absence: a missing key empties out and returns
        // false, while a key stored with an empty value returns true. The reads with a default
        // depend on that difference.
        auto it = values.find(k);
        out = it == values.end() ? wxString() : it->second;
        return it != values.end();
    }
    bool configReadString(const wxString& k, wxString& out, const wxString& def) override
    {
        // The default replaces a missing key only; a stored empty string comes back empty.
        if (!configReadString(k, out))
            out = def;
        return true;
    }
    wxString configReadString(const wxString& k, const wxString& def) override
    {
        wxString out;
        configReadString(k, out, def);
        return out;
    }
    // Lists a group as a file store does, so documents built from a listing are tested.
    bool configEntryNames(const wxString& group, std::vector<wxString>& names) override
    {
        names.clear();
        for (const auto& [k, v] : values) {
            // Keeps direct children only. For the group "/AutoShare" the slash is at index 10 and
            // the search for another starts at 11, so "/AutoShare/S-GARNET.115" yields
            // "S-GARNET.115" and "/AutoShare/a/b" is skipped.
            if (k.StartsWith(group + "/") && k.find('/', group.length() + 1) == wxString::npos)
                names.push_back(k.Mid(group.length() + 1));
        }
        return true;
    }
    bool configReadLong(const wxString& k, long& out, long def) override
    {
        wxString s;
        // A missing key and text that is not wholly a number, such as "12abc", both end in def.
        if (!configReadString(k, s) || !s.ToLong(&out))
            out = def;
        return true;
    }
    long configReadLong(const wxString& k, long def) override
    {
        long v = 0;
        configReadLong(k, v, def);
        return v;
    }
    int configReadInt(const wxString& k, int def) override { return static_cast<int>(configReadLong(k, def)); }
    bool configReadBool(const wxString& k, bool def) override
    {
        wxString s;
        // Just the exact text "1" counts as true, so a stored "true" reads as false; def applies
        // when the key is absent.
        return configReadString(k, s) ? s == "1" : def;
    }
    wxString getConnectionIPAsString(uint16_t id) override { return id == 1 ? "10.0.0.1" : ""; }
    wxString getSSLPeerInfoString(uint16_t) override { return wxString(); }
    wxString getLogPath() override { return "/var/log/qx.log"; }
    bool hasCmdLineArg(const wxString&) override { return false; }
};

class FakeHost : public CommandHost {
public:
    FakeSettings settings;
    std::vector<ConnectionState> table;
    bool service = true;
    bool deleteOnExit = false;

    Application& application() override { return settings; }
    bool runningAsService() override { return service; }
    bool autoFindDefault() override { return true; }
    wxString invocationName() override { return "/usr/bin/qxui"; }
    void setDeleteConfigOnExit() override { deleteOnExit = true; }
    // The serial alone serves as the server key, so settings in these tests are keyed like
    // "/AutoShare/S-GARNET.115" whatever the server is called.
    wxString qualifyServerName(const wxString&, const wxString& serial, const wxString&) override { return serial; }
    std::vector<ConnectionState> connections() override { return table; }
    bool findConnectionByHostname(const wxString& hostname, uint16_t& id) override
    {
        for (const auto& s : table) {
            const wxString& h = s.connectionEvent.hostname;
            // Case is ignored and the first match in table order wins. Without a match id keeps
            // its old value, so callers must look at the result first.
            if (h.length() == hostname.length() && h.CmpNoCase(hostname) == 0) {
                id = s.connectionEvent.connectionId;
                return true;
            }
        }
        return false;
    }
    wxString connectionPeerAddress(uint16_t id) override { return wxString::Format("192.0.2.%u", id); }
    wxString connectionPeerCertificateInfo(uint16_t) override { return "CN=garnet"; }
};

inline ConnectionState makeConnection(uint16_t id, const wxString& hostname, const wxString& name = "Garnet Hub",
                                      const wxString& serial = "S-GARNET")
{
    ConnectionState s;
    ConnectionEvent& c = s.connectionEvent;
    c.connectionId = id;
    c.hostname = hostname;
    c.host = "127.0.0.1";
    c.serverName = name;
    c.serverSerial = serial;
    c.port = 7575;
    // State 3 is the one the server info text words as "Logged in".
    c.state = 3;
    return s;
}

inline DeviceEvent makeDevice(uint16_t connectionId, uint32_t address, const wxString& product)
{
    DeviceEvent d;
    d.connectionId = connectionId;
    d.address = address;
    d.product = product;
    d.vendor = "Kingston";
    // Auto-share rules write these ids in decimal with the product first: 0x1666 is 5734 and
    // 0x0951 is 2385, which gives the key ending "5734.2385".
    d.idVendor = 0x0951;
    d.idProduct = 0x1666;
    d.state = 1;
    d.firstInterfaceClass = 8;
    return d;
}
