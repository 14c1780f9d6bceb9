#include "ipc/ClientStateXml.h"

#include <tinyxml2.h>

#include "ipc/ReplyTexts.h"

wxString buildClientStateXml(const ClientStateInput& in, Application& settings)
{
    tinyxml2::XMLDocument doc;
    tinyxml2::XMLElement* root = doc.NewElement("state");
    doc.InsertEndChild(root);
    size_t index = 0;
    for (const ConnectionState& state : *in.connections) {
        const ConnectionEvent& c = state.connectionEvent;
        tinyxml2::XMLElement* server = doc.NewElement("server");
        root->InsertEndChild(server);
        tinyxml2::XMLElement* connection = c.toXMLElement(doc);
        connection->SetAttribute("ip", in.peerAddresses[index].utf8_str().data());
        server->InsertEndChild(connection);
        const wxString& key = in.serverKeys[index];
        ++index;
        for (const DeviceEvent& d : state.devices) {
            if (d.isHub())
                continue;
            tinyxml2::XMLElement* device = d.toXMLElement(doc);
            wxString names = state.osDeviceNamesOf(d.address);
            if (!names.empty())
                device->SetAttribute("comPortName", names.utf8_str().data());
            device->SetAttribute("autoUse", readAutoUseRules(settings, key, d).name());
            server->InsertEndChild(device);
        }
    }
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    return wxString::FromUTF8(printer.CStr());
}
