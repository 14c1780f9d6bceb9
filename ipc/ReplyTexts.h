#pragma once
// The composed replies of "LIST", "DEVICE INFO" and "SERVER INFO", and the auto-use rule
// reading they share with the client state document. Scripts parse these texts: their
// exact form is part of the interface.

#include <cstdint>
#include <vector>

#include <wx/string.h>

#include <string>

#include "core/Application.h"
#include "core/ConnectionTable.h"

struct AutoUseRules {
    bool all = false;
    bool server = false;
    bool devicePort = false;
    bool device = false;
    bool port = false;

    bool any() const { return all || server || devicePort || device || port; }
    // The rule that applies, by precedence: "all", "server", "devicePort", "device",
    // "port", else "not-set".
    const char* name() const;
};

// The five auto-use values of a device ("1" = on) under the server key.
AutoUseRules readAutoUseRules(Application& settings, const wxString& serverKey, const DeviceEvent& device);
// The server rule alone.
bool readServerAutoUse(Application& settings, const wxString& serverKey);
// "/AutoShare/All" alone.
bool readAutoUseAll(Application& settings);
// The name of the rule that applies to a device (AutoUseRules::name()), given the two
// rules that do not depend on it; reads no more settings than the precedence needs.
const char* autoUseRuleName(Application& settings, const wxString& serverKey, const DeviceEvent& device,
                            bool serverRule, bool allRule);
// A reply as the UTF-8 bytes sent, ending at a NUL if it holds one. Large replies (a
// client-state document of thousands of devices) are nearly all ASCII: copied straight
// across, decoded only when they are not.
std::string replyBytes(const wxString& text);

// "hostname.address", or the 64-bit decimal (connection id << 32 | address) when the
// connection has no hostname; the form address parsing accepts.
wxString deviceAddressText(const ConnectionEvent& connection, const DeviceEvent& device);
// The IPv4 text of the user's address, else its IPv6 text.
wxString peerAddressText(const DeviceEvent& device);

struct ListSwitches {
    bool autoFind = true;
    bool autoUseAll = false;
    bool reverseLookup = false;
    bool sslReverseLookup = false;
    bool runningAsService = false;
};


struct ListInput {
    const std::vector<ConnectionState>* connections = nullptr;
    // Server key of each connection, in the same order.
    std::vector<wxString> serverKeys;
    ListSwitches switches;
};

wxString buildListText(const ListInput& input, Application& settings);
// Empty when the connection or the device is not there.
wxString buildDeviceInfoText(const std::vector<ConnectionState>& connections, uint16_t connectionId,
                             uint32_t address);
// peerAddress and certificateInfo come from the connection's transport; now in seconds
// since the epoch.
wxString buildServerInfoText(const ConnectionEvent& connection, const wxString& certificateInfo,
                             const wxString& peerAddress, int64_t now);
