/*
 * Checks, translates and patches the text of an administration document. A language section is
 * parsed into a table, and marked texts found between pairs of delimiters are looked up there and
 * replaced. The document is handled as plain text, not as XML, so delimiters and patch patterns
 * must match exactly.
 */
#include "serveradmin/base/AdminDocument.h"

#include <cstring>

namespace serveradmin {

namespace {
std::string trim(const std::string& s)
{
    const char* ws = " \t\r\n\v\f";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos)
        return std::string();
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string translateWith(const std::unordered_map<std::string, std::string>& table, const std::string& document,
                          const std::string& open, const std::string& close)
{
    std::string doc = document;
    size_t p = doc.find(open);
    while (p != std::string::npos) {
        const size_t keyStart = p + open.size();
        const size_t q = doc.find(close, keyStart);
        if (q == std::string::npos)
            break;
        // Length of the text now between the delimiters; it changes with a replacement so that the
        // next search starts behind the closing delimiter. For a label "Yes" translated as "Ja",
        // keyStart is 7, advance goes from 3 to 2, and the search resumes at 7 + 2 + 8 = 17.
        size_t advance = q - keyStart;
        if (!table.empty()) {
            auto it = table.find(doc.substr(keyStart, advance));
            if (it != table.end() && !it->second.empty()) {
                doc.replace(keyStart, advance, it->second);
                advance = it->second.size();
            }
        }
        p = doc.find(open, keyStart + advance + close.size());
    }
    return doc;
}

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, or the loop would not end.
void replaceAll(std::string& doc, const std::string& from, const std::string& to)
{
    size_t p = doc.find(from);
    while (p != std::string::npos) {
        doc.replace(p, from.size(), to);
        p = doc.find(from, p + to.size());
    }
}
}

bool containsXmlMarker(const uint8_t* data, size_t size)
{
    // Written as i + 3 <= size because size - 3 would wrap around for buffers under three bytes.
    for (size_t i = 0; i + 3 <= size; ++i)
        if (data[i] == 'x' && data[i + 1] == 'm' && data[i + 2] == 'l')
            return true;
    return false;
}

std::unordered_map<std::string, std::string> languageSection(const std::string& languageText,
                                                             const std::string& languageCode)
{
    std::unordered_map<std::string, std::string> table;
    bool inSection = false;
    size_t pos = 0;
    while (pos <= languageText.size()) {
        size_t end = languageText.find('\n', pos);
        if (end == std::string::npos)
            end = languageText.size();
        std::string line = languageText.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!inSection) {
            inSection = line == languageCode;
        } else {
            const size_t eq = line.find('=');
            // A blank line has no "=" either, so it ends the section.
            if (eq == std::string::npos)
                break;
            // Only the translation is trimmed: "OK = Gut" is stored under "OK " with its space.
            table[line.substr(0, eq)] = trim(line.substr(eq + 1));
        }
        if (end == languageText.size())
            break;
        pos = end + 1;
    }
    return table;
}

std::string translateMarkedText(const std::string& languageText, const std::string& document, const std::string& open,
                                const std::string& close, const std::string& languageCode)
{
    return translateWith(languageSection(languageText, languageCode), document, open, close);
}

std::string translateDocument(const std::string& languageText, const std::string& document,
                              const std::string& languageCode)
{
    // Each pass works on the result of the one before. "MsgBox(" also matches the end of
    // ErrorMsgBox( and InfoMsgBox(, and since the marker stops at the bracket, the quotes belong
    // to the key.
    static const char* const kPairs[][2] = {
        {"<label>", "</label>"}, {"<![CDATA[", "]]>"}, {"MsgBox(", ")"}, {"GetTextInput(", ","},
        {"if (value == \"", "\")"},
    };
    const auto table = languageSection(languageText, languageCode);
    std::string doc = document;
    if (table.empty())
        return doc;
    for (const auto& pair : kPairs)
        doc = translateWith(table, doc, pair[0], pair[1]);
    return doc;
}

std::string patchOldScripts(std::string document)
{
    replaceAll(document, "var freeSpace = to_int(result);", "var freeSpaceInt = to_int(result);");
    // Depends on the line above, which renames the variable. The ull factor makes the product 64
    // bits wide: 3000000 * 1024 is 3072000000, more than a signed 32-bit number holds.
    replaceAll(document, "freeSpace *= 1024;", "var freeSpace = freeSpaceInt * 1024ull;");
    replaceAll(document, "sysupgrade /tmp/firmware.bin", "sysupgrade -F /tmp/firmware.bin");
    return document;
}

} // namespace serveradmin
