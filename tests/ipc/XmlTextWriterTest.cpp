// The document writer against tinyxml2's indenting printer: the same bytes for the same
// elements, whatever a server puts into an attribute.

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <string>
#include <utility>
#include <vector>

#include "ipc/XmlTextWriter.h"

namespace {
// A small tree that both writers walk. The attributes are a vector and not a map because their
// order is part of the bytes compared.
struct Element {
    const char* name;
    std::vector<std::pair<const char*, std::string>> attributes;
    std::vector<Element> children;
};

// Attributes go out before children, since they belong to the start tag and that tag must be
// finished once a child begins. The recursion closes each element after its last child, in the
// same order as print().
void write(XmlTextWriter& w, const Element& e)
{
    w.openElement(e.name);
    for (const auto& [name, value] : e.attributes)
        w.text(name, value.c_str());
    for (const Element& c : e.children)
        write(w, c);
    w.closeElement();
}

// The printer is given the values already blanked: control characters other than tab and
// line ends have no place in an XML document.
void print(tinyxml2::XMLPrinter& p, const Element& e)
{
    p.OpenElement(e.name);
    for (const auto& [name, value] : e.attributes) {
        std::string blanked = value;
        for (char& c : blanked) {
            // Plain char may be signed. Compared directly, bytes from 0x80 up could be negative,
            // fall below 0x20 and be blanked, which would destroy multi-byte UTF-8.
            const unsigned char u = static_cast<unsigned char>(c);
            if ((u < 0x20 && u != '\t' && u != '\n' && u != '\r') || u == 0x7f)
                c = ' ';
        }
        p.PushAttribute(name, blanked.c_str());
    }
    for (const Element& c : e.children)
        print(p, c);
    p.CloseElement();
}

std::string everyByte()
{
    std::string s;
    // Starts at 1 because the value is passed on as a C string, which a zero byte would cut short.
    for (int b = 1; b < 256; ++b)
        s.push_back(static_cast<char>(b));
    return s;
}
}

TEST(XmlTextWriter, SameBytesAsTheIndentingPrinter)
{
    // Used at several depths below, so the same element must be indented differently according to
    // where it stands.
    const Element leaf {"device", {{"product", "Flash"}, {"autoUse", "not-set"}}, {}};
    const struct {
        const char* what;
        Element root;
    } cases[] = {
        {"root alone", {"state", {}, {}}},
        {"root with attributes", {"state", {{"a", "1"}, {"b", ""}}, {}}},
        {"specials", {"state", {{"v", "\"&'<>"}, {"w", "a&&b<<c>>d''e\"\"f"}, {"x", "&amp;"}}, {}}},
        {"every byte", {"state", {{"v", everyByte()}}, {}}},
        {"tab and line ends", {"state", {{"v", "a\tb\nc\rd\r\n"}}, {}}},
        {"multi-byte UTF-8", {"state", {{"v", "\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e"}}, {}}},
        {"children of children",
         {"state", {}, {{"server", {}, {{"connection", {{"ip", "<&>"}}, {}}, leaf, leaf}}, {"server", {}, {leaf}}}}},
        {"empty children", {"state", {}, {{"server", {}, {}}, {"server", {}, {{"connection", {}, {}}}}}}},
        {"deep", {"a", {}, {{"b", {{"x", "1"}}, {{"c", {}, {{"d", {}, {{"e", {{"y", "2"}}, {}}}}}}}}}}},
    };
    for (const auto& c : cases) {
        std::string written;
        // The writer puts its output into this string, so the string is declared first and
        // outlives it.
        XmlTextWriter w(written);
        write(w, c.root);
        tinyxml2::XMLPrinter printer;
        print(printer, c.root);
        // Whole documents are compared, so indentation, line ends and the short form of an empty
        // element count as much as the escaping. The label tells which shape differed.
        EXPECT_EQ(written, std::string(printer.CStr())) << c.what;
    }
}

// What a server-supplied name turns into, spelled out.
TEST(XmlTextWriter, EscapesAndBlanksAttributeValues)
{
    // Quotes and angle brackets are replaced, so the second value cannot close its attribute and
    // start an element of its own. Each control character becomes exactly one space: the escape
    // byte gives one before "[2J", and the final two bytes give two after it. Tab and line feed
    // pass unchanged.
    const struct {
        const char* value;
        const char* expected;
    } cases[] = {
        {"plain", "<e v=\"plain\"/>\n"},
        {"\"/><evil x=\"", "<e v=\"&quot;/&gt;&lt;evil x=&quot;\"/>\n"},
        {"Q&A 'x'", "<e v=\"Q&amp;A &apos;x&apos;\"/>\n"},
        {"\x1b[2J\x01\x7f", "<e v=\" [2J  \"/>\n"},
        {"a\tb\nc", "<e v=\"a\tb\nc\"/>\n"},
        {"", "<e v=\"\"/>\n"},
    };
    for (const auto& c : cases) {
        std::string out;
        XmlTextWriter w(out);
        w.openElement("e");
        w.text("v", c.value);
        // The tag is still open at this point and the element has no children, so closing it
        // yields the short "/>" form and a line end.
        w.closeElement();
        EXPECT_EQ(out, c.expected) << c.value;
    }
}
