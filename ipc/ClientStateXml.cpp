#include "ipc/ClientStateXml.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include <tinyxml2.h>

#include "core/XmlAttributes.h"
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

namespace {
// Writes a device's attributes straight to the printer: no tree for thousands of devices.
class PrinterSink : public xmlattr::Sink {
public:
    explicit PrinterSink(tinyxml2::XMLPrinter& p) : printer(p) {}
    void text(const char* name, const char* utf8) override
    {
        const char* p = utf8;
        while (*p && !isControl(static_cast<unsigned char>(*p)))
            ++p;
        if (!*p) {
            printer.PushAttribute(name, utf8);
            return;
        }
        blanked.assign(utf8);
        for (char& c : blanked) {
            if (isControl(static_cast<unsigned char>(c)))
                c = ' ';
        }
        printer.PushAttribute(name, blanked.c_str());
    }
    using Sink::text;

private:
    static bool isControl(unsigned char u) { return (u < 0x20 && u != '\t' && u != '\n' && u != '\r') || u == 0x7f; }
    tinyxml2::XMLPrinter& printer;
    std::string blanked;
};
}

wxString buildClientStateXml(const ClientStateInput& in, Application& settings)
{
    // Printed as it is built, in the form the indenting printer gives a whole document.
    tinyxml2::XMLPrinter printer;
    PrinterSink sink(printer);
    tinyxml2::XMLDocument scratch;  // for the few connection elements
    printer.OpenElement("state");
    const bool allRule = readAutoUseAll(settings);
    // One listing instead of three reads per device, most of which find nothing.
    std::unordered_set<wxString> present;
    const bool listed = listAutoUseKeys(settings, present);
    size_t index = 0;
    for (const ConnectionState& state : *in.connections) {
        const ConnectionEvent& c = state.connectionEvent;
        printer.OpenElement("server");
        tinyxml2::XMLElement* connection = c.toXMLElement(scratch);
        connection->SetAttribute("ip", in.peerAddresses[index].utf8_str().data());
        blankControlCharacters(connection);
        printer.OpenElement("connection");
        for (const tinyxml2::XMLAttribute* a = connection->FirstAttribute(); a; a = a->Next())
            printer.PushAttribute(a->Name(), a->Value());
        printer.CloseElement();
        scratch.DeleteNode(connection);
        const wxString& key = in.serverKeys[index];
        ++index;
        // Read once per server: the same for each of its devices.
        const bool serverRule = readServerAutoUse(settings, key);
        for (const DeviceEvent& d : state.devices) {
            if (d.isHub())
                continue;
            printer.OpenElement("device");
            d.writeAttributes(sink);
            const wxString names = state.osDeviceNamesOf(d.address);
            if (!names.empty())
                sink.text("comPortName", names);
            sink.text("autoUse", autoUseRuleName(settings, key, d, serverRule, allRule, listed ? &present : nullptr));
            printer.CloseElement();
        }
        printer.CloseElement();
    }
    printer.CloseElement();
    // Mostly plain ASCII: widened directly, far cheaper than decoding megabytes as UTF-8.
    const char* text = printer.CStr();
    const size_t length = size_t(printer.CStrSize() - 1);
    for (size_t i = 0; i < length; ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80)
            return wxString::FromUTF8(text, length);
    }
    wxString out;
    out.reserve(length);
    wchar_t chunk[4096];
    for (size_t at = 0; at < length;) {
        const size_t n = std::min(length - at, sizeof(chunk) / sizeof(chunk[0]));
        for (size_t i = 0; i < n; ++i)
            chunk[i] = wchar_t(text[at + i]);
        out.append(chunk, n);
        at += n;
    }
    return out;
}
