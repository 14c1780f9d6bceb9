/*
 * Turns a script's XML text into a wxThreadEvent ready to post. The root element's name states the
 * payload class and its eventId the event; both must agree with the event table before a payload
 * is built. A matching entry in the builder table then parses the text into a typed payload and
 * wraps it.
 */
#include "core/PayloadEvents.h"

#include <cstring>

#include "core/EventBus.h"
#include "core/EventTable.h"
#include "core/Payloads.h"
#include "core/XmlAttributes.h"

namespace {
// Gives null when the payload rejects the XML, which the caller reports as a load failure.
template <class T>
wxThreadEvent* rebuild(int id, const wxString& xml)
{
    T payload;
    if (!payload.fromXML(xml))
        return nullptr;
    return makeEvent(id, payload);
}

// The classes a script may send, with their builders.
struct Builder {
    const char* className;
    wxThreadEvent* (*build)(int id, const wxString& xml);
};
// A payload class without a row here cannot be sent, even when the event table names it.
const Builder kBuilders[] = {
    {QualifiedAddressPayload::kClassName, &rebuild<QualifiedAddressPayload>},
    {StringPayload::kClassName, &rebuild<StringPayload>},
    {IgnoreDevicePayload::kClassName, &rebuild<IgnoreDevicePayload>},
    {AddressConnIdStringPayload::kClassName, &rebuild<AddressConnIdStringPayload>},
    {SetDeviceNicknamePayload::kClassName, &rebuild<SetDeviceNicknamePayload>},
    {ToggleAutoUsePayload::kClassName, &rebuild<ToggleAutoUsePayload>},
    {RenameServerPayload::kClassName, &rebuild<RenameServerPayload>},
    {HostPortPayload::kClassName, &rebuild<HostPortPayload>},
    {ReversePayload::kClassName, &rebuild<ReversePayload>},
};
}

// Returns an empty string on success and the error text otherwise, with event left null; the
// caller takes over the new event.
wxString buildEventFromXML(const wxString& xml, wxThreadEvent*& event)
{
    event = nullptr;
    tinyxml2::XMLDocument doc;
    if (!xmlattr::parseDocument(xml, doc))
        return "ERROR:XML load failed";
    const tinyxml2::XMLElement& root = *doc.RootElement();
    const int id = static_cast<int>(xmlattr::readLong(root, "eventId"));
    const char* name = root.Name();

    const EventInfo* info = findEventInfo(id);
    if (!info)
        return wxString::Format("ERROR: Unknown event id %d", id);
    // Checked ahead of the payload kind, so internal events without a payload are refused too.
    if (isInternalOnlyEvent(id))
        return wxString::Format("ERROR: Event %s (%d) is posted only by the client itself", info->name, id);
    if (info->kind == PayloadKind::None) {
        // The element's fields mean nothing to this event; it goes without them.
        event = new wxThreadEvent(wxEVT_THREAD, id);
        return wxString();
    }
    if (info->kind == PayloadKind::Object && std::strcmp(info->payloadClass, name) == 0) {
        for (const Builder& b : kBuilders) {
            if (std::strcmp(b.className, name) == 0) {
                // The builder parses the whole text again; doc served only for the id and the
                // name.
                event = b.build(id, xml);
                return event ? wxString() : wxString("ERROR:XML load failed");
            }
        }
    }
    return wxString::Format("ERROR: Event %s (%d) cannot be sent as %s", info->name, id,
                            wxString::FromUTF8(name));
}
