/*
 * Holds settings as text in one map behind a mutex, so a test and its worker threads can use them
 * together. Typed writes are turned into text and end in configWriteString, which counts them;
 * typed reads start from the three-argument configReadString and convert what it finds.
 */
#pragma once
// An Application with an in-memory configuration for unit tests; counts writes. (Beside
// the LocalApplication-based test objects of TestApplication.h.)

#include <map>
#include <mutex>

#include "core/Application.h"

class MemorySettingsApplication : public Application {
public:
    // Prepares a setting without raising the write count, so the count reflects only calls through
    // the Application interface.
    void set(const wxString& key, const wxString& value)
    {
        std::lock_guard<std::mutex> lock(mutex);
        values[key] = value;
    }
    wxString get(const wxString& key)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = values.find(key);
        return it == values.end() ? wxString() : it->second;
    }
    int writes = 0;

    bool configWriteString(const wxString& key, const wxString& value) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        values[key] = value;
        ++writes;
        return true;
    }
    bool configWriteBool(const wxString& key, bool value) override { return configWriteString(key, value ? "1" : "0"); }
    bool configWriteInt(const wxString& key, int value, bool) override
    {
        return configWriteString(key, wxString::Format("%d", value));
    }
    bool configReadString(const wxString& key, wxString& out) override { return configReadString(key, out, ""); }
    // The result tells whether the key exists. The output is filled in either way, with the
    // default when the key is missing.
    bool configReadString(const wxString& key, wxString& out, const wxString& def) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = values.find(key);
        out = it == values.end() ? def : it->second;
        return it != values.end();
    }
    // Takes no lock itself: the overload it calls does, and locking this non-recursive mutex twice
    // on one thread would deadlock.
    wxString configReadString(const wxString& key, const wxString& def) override
    {
        wxString out;
        configReadString(key, out, def);
        return out;
    }
    bool configReadLong(const wxString& key, long& out, long def) override
    {
        wxString text;
        bool found = configReadString(key, text, "");
        // Text that is not a number also yields the default, but the result is still true because
        // the key exists: "abc" with default 5 gives 5 and true.
        if (!found || !text.ToLong(&out))
            out = def;
        return found;
    }
    long configReadLong(const wxString& key, long def) override
    {
        long v;
        configReadLong(key, v, def);
        return v;
    }
    int configReadInt(const wxString& key, int def) override { return static_cast<int>(configReadLong(key, def)); }
    // The default applies only to a missing key. A stored value other than "1" or "true" in any
    // case, such as "yes", reads as false.
    bool configReadBool(const wxString& key, bool def) override
    {
        wxString text;
        if (!configReadString(key, text, ""))
            return def;
        return text == "1" || text.CmpNoCase("true") == 0;
    }
    wxString getConnectionIPAsString(uint16_t) override { return wxString(); }
    wxString getSSLPeerInfoString(uint16_t) override { return wxString(); }
    wxString getLogPath() override { return wxString(); }
    bool hasCmdLineArg(const wxString&) override { return false; }

private:
    std::mutex mutex;
    std::map<wxString, wxString> values;
};
