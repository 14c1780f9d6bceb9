/*
 * Streams nested elements and their attributes into a caller-owned string, keeping only a stack of
 * open names. A start tag is left unfinished until the next call shows whether a child follows or
 * the element ends, so attributes must be written before the first child and each open needs a
 * matching close.
 */
#include "ipc/XmlTextWriter.h"

#include <cstring>

namespace {
// 0: copied as it is; 1: an entity; 2: blanked.
struct ByteClasses {
    unsigned char of[256] = {};
    constexpr ByteClasses()
    {
        // The range is blanked first and tab and line ends are restored after it; the other order
        // would lose them. NUL stays in the blanked class, which is what ends the scan in text().
        for (int c = 0; c < 0x20; ++c)
            of[c] = 2;
        of['\t'] = of['\n'] = of['\r'] = 0;
        of[0x7f] = 2;
        of['"'] = of['&'] = of['\''] = of['<'] = of['>'] = 1;
    }
};
constexpr ByteClasses kClasses;

void appendEntity(std::string& out, char c)
{
    switch (c) {
    case '"':
        out.append("&quot;", 6);
        break;
    case '&':
        out.append("&amp;", 5);
        break;
    case '\'':
        out.append("&apos;", 6);
        break;
    case '<':
        out.append("&lt;", 4);
        break;
    // Only '>' arrives here, since callers pass just the five characters of class 1.
    default:
        out.append("&gt;", 4);
        break;
    }
}

void appendIndent(std::string& out, size_t depth)
{
    out.append(depth * 4, ' ');
}
}

void XmlTextWriter::openElement(const char* name)
{
    // Completes the parent's start tag, now known to have a child.
    if (justOpened)
        out.push_back('>');
    // Every element but the first starts a line of its own.
    if (!first) {
        out.push_back('\n');
        appendIndent(out, open.size());
    }
    first = false;
    out.push_back('<');
    out.append(name);
    open.push_back(name);
    justOpened = true;
}

// Needs an open element, as the stack is not checked. A root a with one child b becomes "<a>", an
// indented "<b/>", then "</a>" on a line of its own.
void XmlTextWriter::closeElement()
{
    const char* name = open.back();
    open.pop_back();
    if (justOpened) {
        out.append("/>", 2);
    } else {
        out.push_back('\n');
        appendIndent(out, open.size());
        out.append("</", 2);
        out.append(name);
        out.push_back('>');
    }
    if (open.empty())
        out.push_back('\n');
    justOpened = false;
}

void XmlTextWriter::text(const char* name, const char* utf8)
{
    // Most values need nothing escaped: the whole attribute goes in as one piece.
    const unsigned char* end = reinterpret_cast<const unsigned char*>(utf8);
    while (kClasses.of[*end] == 0)
        ++end;  // stops at the NUL too (a control character)
    if (*end == 0) {
        const size_t nameLength = std::strlen(name);
        const size_t valueLength = size_t(end - reinterpret_cast<const unsigned char*>(utf8));
        const size_t at = out.size();
        // The extra 4 bytes are the blank, the equals sign and two quotes: name "id" with value
        // "7" takes 2 + 1 + 4 = 7.
        out.resize(at + nameLength + valueLength + 4);
        char* w = &out[at];
        *w++ = ' ';
        std::memcpy(w, name, nameLength);
        w += nameLength;
        *w++ = '=';
        *w++ = '"';
        std::memcpy(w, utf8, valueLength);
        w += valueLength;
        *w = '"';
        return;
    }
    out.push_back(' ');
    out.append(name);
    out.append("=\"", 2);
    const unsigned char* run = reinterpret_cast<const unsigned char*>(utf8);
    const unsigned char* p = run;
    for (; *p; ++p) {
        const unsigned char kind = kClasses.of[*p];
        if (kind == 0)
            continue;
        // Flushes the unescaped stretch before this byte. For "a<b" it appends "a", then the
        // entity, and the last append adds "b".
        out.append(reinterpret_cast<const char*>(run), size_t(p - run));
        if (kind == 1)
            appendEntity(out, char(*p));
        else
            out.push_back(' ');
        run = p + 1;
    }
    out.append(reinterpret_cast<const char*>(run), size_t(p - run));
    out.push_back('"');
}
