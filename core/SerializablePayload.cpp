/*
 * Wraps a payload's own writeFields and readFields in a temporary tinyxml2 document, so derived
 * classes deal only with attributes.
 */
#include "core/SerializablePayload.h"

#include "core/XmlAttributes.h"

wxString SerializablePayload::toXML(int eventId) const
{
    tinyxml2::XMLDocument doc;
    tinyxml2::XMLElement* element = doc.NewElement(className());
    if (writesEventId())
        xmlattr::setSigned(*element, "eventId", eventId);
    writeFields(*element);
    doc.InsertEndChild(element);
    return xmlattr::printDocument(doc);
}

bool SerializablePayload::fromXML(const wxString& xml)
{
    tinyxml2::XMLDocument doc;
    if (!xmlattr::parseDocument(xml, doc))
        return false;
    // Relies on parseDocument succeeding only when a root element exists.
    readFields(*doc.RootElement());
    return true;
}
