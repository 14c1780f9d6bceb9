#pragma once
// Writes a document of elements that hold only attributes straight into UTF-8 text, in
// the form tinyxml2's indenting printer gives it (four blanks a level, "/>" for an
// element without children, a line end after the root, no declaration). Large documents
// need no tree, no printer buffer of their own and no conversion afterwards.
//
// Attribute values are escaped once as they are appended: the five XML specials become
// entities, and control characters other than tab and line ends (which no XML document
// may hold) become blanks, so a text from a server can never break the document.

#include <string>
#include <vector>

#include "core/XmlAttributes.h"

class XmlTextWriter : public xmlattr::Sink {
public:
    // Appends to out; the caller keeps it alive while writing.
    explicit XmlTextWriter(std::string& out) : out(out) {}

    // name: a constant text (kept until the element is closed).
    void openElement(const char* name);
    void closeElement();
    // An attribute of the element just opened (before any child).
    void text(const char* name, const char* utf8) override;
    using Sink::text;

private:
    std::string& out;
    std::vector<const char*> open;
    bool justOpened = false;
    bool first = true;
};
