/*
 * Writes connections and their devices as one XML document straight into a byte string. A
 * connection goes through a short-lived DOM element whose attributes are copied to the text
 * writer, while devices write themselves directly. The rule lookup depends on selectServer having
 * been called for the enclosing server, and buildClientStateXml wraps the same path for callers
 * that want a wxString.
 */
#include "ipc/ClientStateXml.h"

#include <tinyxml2.h>

#include "ipc/XmlTextWriter.h"

namespace {
// Room for a device's element, so a document of thousands grows its buffer once.
constexpr size_t kBytesPerDevice = 1024;
constexpr size_t kBytesPerServer = 2048;
}

void appendClientStateXml(const ClientStateInput& in, AutoUseLookup& rules, std::string& out)
{
    size_t devices = 0;
    for (const ConnectionState* state : in.connections)
        devices += state->devices.size();
    // One server with three devices reserves 64 + 2048 + 3 * 1024 = 5184 bytes; hubs are counted
    // although they are skipped later.
    out.reserve(out.size() + 64 + in.connections.size() * kBytesPerServer + devices * kBytesPerDevice);

    XmlTextWriter xml(out);
    tinyxml2::XMLDocument scratch;  // for the few connection elements
    xml.openElement("state");
    size_t index = 0;
    for (const ConnectionState* state : in.connections) {
        const ConnectionEvent& c = state->connectionEvent;
        xml.openElement("server");
        xml.openElement("connection");
        tinyxml2::XMLElement* connection = c.toXMLElement(scratch);
        for (const tinyxml2::XMLAttribute* a = connection->FirstAttribute(); a; a = a->Next())
            xml.text(a->Name(), a->Value());
        // Frees the element once its attributes are written, or scratch would keep one per
        // connection until the end.
        scratch.DeleteNode(connection);
        xml.text("ip", in.peerAddresses[index]);
        xml.closeElement();
        rules.selectServer(in.serverKeys[index]);
        ++index;
        for (const DeviceEvent& d : state->devices) {
            if (d.isHub())
                continue;
            xml.openElement("device");
            d.writeAttributes(xml);
            const auto names = state->osDeviceNames.find(d.address);
            if (names != state->osDeviceNames.end() && !names->second.empty())
                xml.text("comPortName", names->second);
            xml.text("autoUse", rules.ruleName(d));
            xml.closeElement();
        }
        xml.closeElement();
    }
    xml.closeElement();
}

wxString buildClientStateXml(const ClientStateInput& in, Application& settings)
{
    AutoUseLookup rules(settings);
    std::string out;
    appendClientStateXml(in, rules, out);
    return wxString::FromUTF8(out.data(), out.size());
}
