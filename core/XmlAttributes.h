#pragma once
// Attribute writers and readers shared by the XML forms of payloads and records.
//
// Readers are lenient in the same way everywhere: a missing attribute reads as empty
// text, 0 or false; numbers are decimal with leading blanks and a sign accepted, stop at
// the first other character and are truncated to the field's width by the caller; a
// bool is true only for exactly "true"; text that is not valid UTF-8 reads as empty.

#include <cstdint>
#include <string>

#include <tinyxml2.h>
#include <wx/string.h>

namespace xmlattr {

// Where a record's attributes go, in order: an element of a document, or a printer that
// writes them out at once (large documents need no tree).
class Sink {
public:
    virtual ~Sink() = default;
    virtual void text(const char* name, const char* utf8) = 0;
    void text(const char* name, const wxString& value);
    void number(const char* name, unsigned long value);
    void flag(const char* name, bool value) { text(name, value ? "true" : "false"); }

private:
    std::string ascii;  // reused: most texts are plain ASCII and need no conversion
};

// Sets the attributes on an element.
class ElementSink : public Sink {
public:
    explicit ElementSink(tinyxml2::XMLElement& element) : e(element) {}
    void text(const char* name, const char* utf8) override { e.SetAttribute(name, utf8); }
    using Sink::text;

private:
    tinyxml2::XMLElement& e;
};

void setUnsigned(tinyxml2::XMLElement& e, const char* name, unsigned long value);
void setSigned(tinyxml2::XMLElement& e, const char* name, long value);
void setText(tinyxml2::XMLElement& e, const char* name, const wxString& value);
void setBool(tinyxml2::XMLElement& e, const char* name, bool value);
void setDouble(tinyxml2::XMLElement& e, const char* name, double value);

wxString readText(const tinyxml2::XMLElement& e, const char* name);
long readLong(const tinyxml2::XMLElement& e, const char* name);
unsigned long readULong(const tinyxml2::XMLElement& e, const char* name);
bool readBool(const tinyxml2::XMLElement& e, const char* name);
double readDouble(const tinyxml2::XMLElement& e, const char* name);
// The raw attribute text, or "" when missing.
const char* readRaw(const tinyxml2::XMLElement& e, const char* name);

// Prints the document in the indenting mode, without declaration, as a wxString.
wxString printDocument(const tinyxml2::XMLDocument& doc);
// Parses UTF-8 XML text; false when it is not well-formed or has no root element.
bool parseDocument(const wxString& text, tinyxml2::XMLDocument& doc);

}
