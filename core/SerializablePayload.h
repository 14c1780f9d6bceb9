#pragma once
// Base of the payloads that can cross the command interface as text: one XML element
// named after the class, attribute "eventId" first, then one attribute per field.

#include <tinyxml2.h>
#include <wx/object.h>
#include <wx/string.h>

class SerializablePayload : public wxObject {
public:
    ~SerializablePayload() override = default;

    // The element for this payload posted under eventId, followed by a line feed.
    virtual wxString toXML(int eventId) const;
    // Fills the fields from one element (its name is not checked). False, with no field
    // changed, only when the text is not well-formed XML or has no element; missing or
    // malformed attributes read as empty, 0 or false.
    virtual bool fromXML(const wxString& xml);

    // The element name, which is also the registered class name.
    virtual const char* className() const = 0;

protected:
    SerializablePayload() = default;
    SerializablePayload(const SerializablePayload&) = default;
    SerializablePayload& operator=(const SerializablePayload&) = default;

    virtual bool writesEventId() const { return true; }
    virtual void writeFields(tinyxml2::XMLElement& element) const = 0;
    virtual void readFields(const tinyxml2::XMLElement& element) = 0;
};

// Declares the registered name and the element name of a serialisable payload.
#define QX_SERIALIZABLE_PAYLOAD(Name)                                    \
    QX_PAYLOAD_CLASS(Name)                                               \
    const char* className() const override { return kClassName; }       \
                                                                         \
protected:                                                               \
    void writeFields(tinyxml2::XMLElement& element) const override;     \
    void readFields(const tinyxml2::XMLElement& element) override;      \
                                                                         \
public:
