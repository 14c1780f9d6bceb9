#include "ipc/ClientStateXml.h"

#include <string>

#include <tinyxml2.h>

#include "ipc/ReplyTexts.h"

namespace {
// Control characters other than tab and line ends cannot appear in an XML document at
// all; a server-supplied text holding one would make the whole document unreadable.
void blankControlCharacters(tinyxml2::XMLElement* element)
{
    for (const tinyxml2::XMLAttribute* a = element->FirstAttribute(); a; a = a->Next()) {
        std::string value = a->Value();
        bool changed = false;
        for (char& c : value) {
            unsigned char u = static_cast<unsigned char>(c);
            if ((u < 0x20 && u != '\t' && u != '\n' && u != '\r') || u == 0x7f) {
                c = ' ';
                changed = true;
            }
        }
        if (changed)
            element->SetAttribute(a->Name(), value.c_str());
    }
}
}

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
        blankControlCharacters(connection);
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
            blankControlCharacters(device);
            server->InsertEndChild(device);
        }
    }
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    return wxString::FromUTF8(printer.CStr());
}
