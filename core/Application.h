#pragma once
#include <cstdint>
#include <vector>

#include <wx/object.h>
#include <wx/string.h>

// The abstract application interface: the configuration operations every subsystem uses,
// on any thread, and a few facts about the running client.
class Application : public wxObject {
public:
    ~Application() override = default;

    virtual bool configWriteString(const wxString& key, const wxString& value) = 0;
    virtual bool configWriteBool(const wxString& key, bool value) = 0;
    virtual bool configWriteInt(const wxString& key, int value, bool flush) = 0;
    virtual bool configReadString(const wxString& key, wxString& out) = 0;
    virtual bool configReadString(const wxString& key, wxString& out, const wxString& def) = 0;
    virtual wxString configReadString(const wxString& key, const wxString& def) = 0;
    virtual bool configReadLong(const wxString& key, long& out, long def) = 0;
    virtual long configReadLong(const wxString& key, long def) = 0;
    virtual int configReadInt(const wxString& key, int def) = 0;
    virtual bool configReadBool(const wxString& key, bool def) = 0;
    // The names of the entries directly in a group ("/AutoShare"), for callers that would
    // otherwise read many keys that mostly do not exist. False: the store cannot list them.
    virtual bool configEntryNames(const wxString& /*group*/, std::vector<wxString>& /*names*/) { return false; }
    virtual wxString getConnectionIPAsString(uint16_t connectionId) = 0;
    virtual wxString getSSLPeerInfoString(uint16_t connectionId) = 0;
    virtual wxString getLogPath() = 0;
    virtual bool hasCmdLineArg(const wxString& arg) = 0;
};
