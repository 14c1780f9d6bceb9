/*
 * Turns a connection record into a "connection" XML element and back, and compares two records
 * field by field. Writing goes from toXML through toXMLElement, reading from the text form of
 * fromXML to the element form, with attribute names as the only link between the two directions.
 * The connection time is kept as seconds in memory and as local time in the XML, so both sides
 * must run in the same time zone to agree on it.
 */
#include "core/ConnectionEvent.h"

#include <ctime>

#include <wx/log.h>

#include "core/XmlAttributes.h"

using namespace xmlattr;

namespace {
// An absent or empty attribute leaves dest alone, which for a fresh record means all zeros. A
// failed decode is only logged, so the remaining attributes are still read.
void readId(const tinyxml2::XMLElement& e, const char* name, uint8_t* dest, std::size_t size)
{
    wxString text = readText(e, name);
    if (text.empty())
        return;
    if (decodeBase64(text, dest, size) < 0)
        wxLogError("Failed to base64 decode %s (%s)", name, text);
}
}

wxString formatConnectedTime(int64_t seconds)
{
    // -1 stands for no time. It becomes an empty text, which parseConnectedTime turns back into
    // -1, while 0 is formatted as a real time.
    if (seconds == -1)
        return wxString();
    time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    if (!localtime_r(&t, &tm))
        return wxString();
    char buf[64];
    // The result is 19 characters for a four-digit year, well inside the buffer. In UTC, 86400
    // gives "1970-01-02T00:00:00".
    std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
    return wxString::FromAscii(buf);
}

int64_t parseConnectedTime(const char* text)
{
    if (!text || !*text)
        return -1;
    struct tm tm {};
    // strptime returns the first character it did not use, so trailing text such as a final "Z"
    // makes the whole time invalid.
    const char* end = strptime(text, "%Y-%m-%dT%H:%M:%S", &tm);
    if (!end || *end)
        return -1;
    // Lets mktime work out whether daylight saving applies. The zero from the initialisation would
    // mean standard time and shift summer times by an hour.
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    return t < 0 ? -1 : static_cast<int64_t>(t);
}

// The document owns the new element, so the pointer must not outlive doc. The caller has to link
// it into the tree, as toXML does.
tinyxml2::XMLElement* ConnectionEvent::toXMLElement(tinyxml2::XMLDocument& doc) const
{
    tinyxml2::XMLElement* e = doc.NewElement("connection");
    setUnsigned(*e, "connectionId", connectionId);
    setBool(*e, "secure", secure);
    setUnsigned(*e, "serverMajor", serverMajor);
    setUnsigned(*e, "serverMinor", serverMinor);
    setUnsigned(*e, "serverRevision", serverRevision);
    setBool(*e, "remoteAdmin", remoteAdmin);
    setText(*e, "serverName", serverName);
    setText(*e, "interfaceName", interfaceName);
    setText(*e, "hostname", hostname);
    setText(*e, "serverSerial", serverSerial);
    setSigned(*e, "state", state);
    setText(*e, "connectedTime", formatConnectedTime(connectedTime));
    setText(*e, "host", host);
    setSigned(*e, "port", port);
    setBool(*e, "error", error);
    setText(*e, "uuid", encodeIdBase64(uuid));
    setText(*e, "transportId", encodeIdBase64(transportId));
    setBool(*e, "skyloomEnabled", skyloomEnabled);
    setBool(*e, "skyloomAvailable", skyloomAvailable);
    setText(*e, "skyloomId", encodeIdBase64(skyloomId));
    setText(*e, "skyloomPin", encodeBase64(skyloomPin));
    setUnsigned(*e, "skyloomAuthorized", skyloomAuthorized);
    return e;
}

wxString ConnectionEvent::toXML() const
{
    tinyxml2::XMLDocument doc;
    doc.InsertEndChild(toXMLElement(doc));
    return printDocument(doc);
}

ConnectionEvent ConnectionEvent::fromXML(const tinyxml2::XMLElement& e)
{
    ConnectionEvent r;
    // Numbers are narrowed by plain casts without a range check: 65537 would become connection id
    // 1.
    r.connectionId = static_cast<uint16_t>(readLong(e, "connectionId"));
    r.secure = readBool(e, "secure");
    r.serverMajor = static_cast<uint8_t>(readLong(e, "serverMajor"));
    r.serverMinor = static_cast<uint8_t>(readLong(e, "serverMinor"));
    r.serverRevision = static_cast<uint8_t>(readLong(e, "serverRevision"));
    r.remoteAdmin = readBool(e, "remoteAdmin");
    r.serverName = readText(e, "serverName");
    r.interfaceName = readText(e, "interfaceName");
    r.hostname = readText(e, "hostname");
    r.serverSerial = readText(e, "serverSerial");
    r.state = static_cast<int32_t>(readLong(e, "state"));
    // Attribute gives null when the time is absent, so such a record holds -1 here and not the
    // default 0.
    r.connectedTime = parseConnectedTime(e.Attribute("connectedTime"));
    r.host = readText(e, "host");
    r.port = static_cast<int32_t>(readLong(e, "port"));
    r.error = readBool(e, "error");
    readId(e, "uuid", r.uuid.data(), r.uuid.size());
    readId(e, "transportId", r.transportId.data(), r.transportId.size());
    r.skyloomAvailable = readBool(e, "skyloomAvailable");
    r.skyloomEnabled = readBool(e, "skyloomEnabled");
    readId(e, "skyloomId", r.skyloomId.data(), r.skyloomId.size());
    readId(e, "skyloomPin", r.skyloomPin.data(), r.skyloomPin.size());
    r.skyloomAuthorized = static_cast<uint8_t>(readLong(e, "skyloomAuthorized"));
    return r;
}

bool ConnectionEvent::fromXML(const wxString& text, ConnectionEvent& record)
{
    tinyxml2::XMLDocument doc;
    if (!parseDocument(text, doc))
        return false;
    // The name of the root element is not checked. The dereference relies on parseDocument
    // succeeding only when there is a root.
    record = fromXML(*doc.RootElement());
    return true;
}

// Covers every field of the record. A new field has to be added here, in toXMLElement and in
// fromXML, or changes to it go unnoticed or get lost.
bool operator==(const ConnectionEvent& a, const ConnectionEvent& b)
{
    return a.serverName == b.serverName && a.interfaceName == b.interfaceName && a.hostname == b.hostname
        && a.host == b.host && a.serverSerial == b.serverSerial && a.serverMajor == b.serverMajor
        && a.serverMinor == b.serverMinor && a.serverRevision == b.serverRevision && a.remoteAdmin == b.remoteAdmin
        && a.port == b.port && a.error == b.error && a.secure == b.secure && a.connectionId == b.connectionId
        && a.state == b.state && a.connectedTime == b.connectedTime && a.uuid == b.uuid
        && a.transportId == b.transportId && a.skyloomAvailable == b.skyloomAvailable
        && a.skyloomEnabled == b.skyloomEnabled && a.skyloomId == b.skyloomId && a.skyloomPin == b.skyloomPin
        && a.skyloomAuthorized == b.skyloomAuthorized;
}
