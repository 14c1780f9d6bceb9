/*
 * Turns numbers, flags and texts into XML attribute values and back, and whole documents into
 * wxString and back. The number and bool readers start from readRaw, so a missing attribute
 * reaches their parsers as an empty text. Doubles go through to_chars and from_chars, which ignore
 * the locale. The Sink helpers end in the virtual char overload, which decides where an attribute
 * goes.
 */
#include "core/XmlAttributes.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace xmlattr {

void Sink::text(const char* name, const wxString& value)
{
    // Straight over the string's own characters: this runs for every text of every device
    // of a large document.
    const size_t n = value.length();
    const wxStringCharType* chars = value.wx_str();
    ascii.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const auto c = chars[i];
        // A NUL or a non-ASCII character ends the quick path: the whole text is converted instead,
        // and the half-filled buffer is overwritten by the next call.
        if (c <= 0 || c >= 0x80) {
            text(name, value.utf8_str().data());
            return;
        }
        ascii[i] = static_cast<char>(c);
    }
    text(name, ascii.c_str());
}

void Sink::number(const char* name, unsigned long value)
{
    char buf[32];
    // to_chars writes no terminator, so one byte is held back for it; a 64-bit value needs at most
    // 20 digits.
    auto res = std::to_chars(buf, buf + sizeof(buf) - 1, value);
    *res.ptr = '\0';
    text(name, buf);
}

void setUnsigned(tinyxml2::XMLElement& e, const char* name, unsigned long value)
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%lu", value);
    e.SetAttribute(name, buf);
}

void setSigned(tinyxml2::XMLElement& e, const char* name, long value)
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%ld", value);
    e.SetAttribute(name, buf);
}

void setText(tinyxml2::XMLElement& e, const char* name, const wxString& value)
{
    e.SetAttribute(name, value.utf8_str().data());
}

void setBool(tinyxml2::XMLElement& e, const char* name, bool value)
{
    e.SetAttribute(name, value ? "true" : "false");
}

void setDouble(tinyxml2::XMLElement& e, const char* name, double value)
{
    // "%f" with six decimals, independent of the process locale.
    char buf[512];
    // The largest double has 309 digits before the point; with sign, point and six decimals it
    // still fits. 0.5 gives "0.500000".
    auto res = std::to_chars(buf, buf + sizeof(buf) - 1, value, std::chars_format::fixed, 6);
    *res.ptr = '\0';
    e.SetAttribute(name, buf);
}

const char* readRaw(const tinyxml2::XMLElement& e, const char* name)
{
    const char* v = e.Attribute(name);
    return v ? v : "";
}

wxString readText(const tinyxml2::XMLElement& e, const char* name)
{
    const char* v = e.Attribute(name);
    if (!v)
        return wxString();
    // FromUTF8 refuses invalid sequences and yields an empty string.
    return wxString::FromUTF8(v, std::strlen(v));
}

long readLong(const tinyxml2::XMLElement& e, const char* name)
{
    return std::strtol(readRaw(e, name), nullptr, 10);
}

unsigned long readULong(const tinyxml2::XMLElement& e, const char* name)
{
    return std::strtoul(readRaw(e, name), nullptr, 10);
}

bool readBool(const tinyxml2::XMLElement& e, const char* name)
{
    return std::strcmp(readRaw(e, name), "true") == 0;
}

double readDouble(const tinyxml2::XMLElement& e, const char* name)
{
    // Like strtod in the C locale, whatever locale the process runs in.
    const char* p = readRaw(e, name);
    // from_chars accepts neither leading blanks nor a plus sign, so both are passed over by hand.
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    if (*p == '+')
        ++p;
    double value = 0;
    auto res = std::from_chars(p, p + std::strlen(p), value);
    // Text without a number, or a number out of range, gives 0.0; " +1.5x" gives 1.5.
    return res.ec == std::errc() ? value : 0.0;
}

wxString printDocument(const tinyxml2::XMLDocument& doc)
{
    tinyxml2::XMLPrinter printer(nullptr, false);
    doc.Print(&printer);
    // CStrSize counts the terminating NUL, which must not become part of the string.
    return wxString::FromUTF8(printer.CStr(), static_cast<size_t>(printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0));
}

bool parseDocument(const wxString& text, tinyxml2::XMLDocument& doc)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    if (doc.Parse(utf8.data(), utf8.length()) != tinyxml2::XML_SUCCESS)
        return false;
    // Text holding just a comment parses without error but has no root element.
    return doc.RootElement() != nullptr;
}

}
