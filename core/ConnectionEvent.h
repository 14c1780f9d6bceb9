#pragma once
// Snapshot of one server connection, posted as EVT_CONNECTION_CHANGED whenever something
// about the connection changes, and kept by the connection table and the front ends.

#include <cstdint>

#include <tinyxml2.h>
#include <wx/object.h>
#include <wx/string.h>

#include "core/EventBus.h"
#include "core/IdBase64.h"

// Values of ConnectionEvent::state. Logging in adds kConnectionLoggedInBit to connected.
enum ConnectionStateValue : int32_t {
    kConnectionNew = -2,
    kConnectionConnected = 1,
    kConnectionLoggedInBit = 2,
    kConnectionLoggedIn = 3,
    kConnectionConnecting = 4,
    kConnectionClosed = 8,
};

class ConnectionEvent : public wxObject {
public:
    QX_PAYLOAD_CLASS(ConnectionEvent)

    wxString serverName;
    wxString interfaceName;
    wxString hostname;
    wxString host;
    wxString serverSerial;
    uint8_t serverMajor = 0;
    uint8_t serverMinor = 0;
    uint8_t serverRevision = 0;
    bool remoteAdmin = false;
    int32_t port = 0;
    bool error = false;
    bool secure = false;
    uint16_t connectionId = 0;
    int32_t state = 0;
    int64_t connectedTime = 0;
    Id16 uuid {};
    Id16 transportId {};
    bool skyloomAvailable = false;
    bool skyloomEnabled = false;
    Id16 skyloomId {};
    Bytes4 skyloomPin {};
    uint8_t skyloomAuthorized = 0;

    bool isLoggedIn() const { return state > 0 && (state & kConnectionLoggedInBit) != 0; }

    // The "connection" element with every field as an attribute, in the document's order.
    tinyxml2::XMLElement* toXMLElement(tinyxml2::XMLDocument& doc) const;
    // The element printed on its own (one empty-element tag and a line feed).
    wxString toXML() const;
    // A record from one "connection" element; never fails as a whole (bad ids are logged).
    static ConnectionEvent fromXML(const tinyxml2::XMLElement& element);
    // Parses text holding one element; false (record untouched) when it is not XML.
    static bool fromXML(const wxString& text, ConnectionEvent& record);
};

bool operator==(const ConnectionEvent& a, const ConnectionEvent& b);
inline bool operator!=(const ConnectionEvent& a, const ConnectionEvent& b) { return !(a == b); }

// "%Y-%m-%dT%H:%M:%S" in local time; empty for -1.
wxString formatConnectedTime(int64_t seconds);
// The reverse; -1 for empty, malformed or pre-1970 texts.
int64_t parseConnectedTime(const char* text);
