#pragma once
// Attribute writers and readers shared by the XML forms of payloads and records.
//
// Readers are lenient in the same way everywhere: a missing attribute reads as empty
// text, 0 or false; numbers are decimal with leading blanks and a sign accepted, stop at
// the first other character and are truncated to the field's width by the caller; a
// bool is true only for exactly "true"; text that is not valid UTF-8 reads as empty.

#include <cstdint>

#include <tinyxml2.h>
#include <wx/string.h>

namespace xmlattr {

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
