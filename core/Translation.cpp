/*
 * Parses a text table into one block per language and looks keys up in it. Every lookup goes
 * through table(), which picks the override if one is set and the embedded table otherwise. Tables
 * are constant once parsed and held by shared pointers, so a lookup under way keeps its table even
 * if the override is replaced; stateMutex guards only that pointer and the current language.
 */
#include "core/Translation.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <wx/tokenzr.h>

#include "core/EmbeddedResource.h"

namespace {
// One language block in table order, with an index by key (the first line of a key wins,
// as a scan from the top would find it).
struct Block {
    std::vector<std::pair<wxString, wxString>> lines;  // key, raw text ("\n" still as two characters)
    // Position in lines of a key's first entry. Repeated keys stay in lines, where loadTranslation
    // still walks over them.
    std::map<wxString, size_t> index;
};
using Table = std::map<wxString, Block>;

std::shared_ptr<const Table> parseTable(const wxString& text)
{
    auto table = std::make_shared<Table>();
    Block* current = nullptr;
    wxStringTokenizer lines(text, "\n", wxTOKEN_RET_EMPTY_ALL);
    while (lines.HasMoreTokens()) {
        wxString line = lines.GetNextToken();
        if (line.EndsWith("\r"))
            line.RemoveLast();
        const int eq = line.Find('=');
        if (eq == wxNOT_FOUND) {
            // Inside a block such a line ends it; outside one it may name a language.
            if (current) {
                // An empty line only closes the block. Any other line without "=" closes it and is
                // then tried as the next language name, so blocks need no blank line between them.
                current = nullptr;
                if (line.empty())
                    continue;
            }
            // A language name seen before opens no second block: current stays null and the lines
            // below it are skipped. Map nodes do not move, so the pointer stays valid as languages
            // are added.
            if (!line.empty() && table->find(line) == table->end())
                current = &(*table)[line];
            continue;
        }
        if (!current)
            continue;
        wxString key = line.Left(eq);
        key.Trim().Trim(false);
        wxString value = line.Mid(eq + 1);
        value.Trim().Trim(false);
        if (current->index.find(key) == current->index.end())
            current->index.emplace(key, current->lines.size());
        current->lines.emplace_back(key, value);
    }
    return table;
}

std::mutex stateMutex;
wxString language;
std::shared_ptr<const Table> tableOverride;

std::shared_ptr<const Table> table()
{
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (tableOverride)
            return tableOverride;
    }
    // Read once, on first use, from the embedded file.
    static const std::shared_ptr<const Table> embedded = parseTable(getEmbeddedResource("language.txt"));
    return embedded;
}

wxString expandLineEnds(wxString text)
{
    text.Replace("\\n", "\n");
    return text;
}
}

wxString lookupTranslation(const wxString& key, const wxString& lang)
{
    auto t = table();
    auto block = t->find(lang);
    if (block == t->end())
        return wxString();
    auto it = block->second.index.find(key);
    if (it == block->second.index.end())
        return wxString();
    return expandLineEnds(block->second.lines[it->second].second);
}

wxString translate(const wxString& key)
{
    wxString text = lookupTranslation(key, currentLanguage());
    // A key whose text is empty falls back just like a missing key.
    if (text.empty())
        text = lookupTranslation(key, "EN-US");
    return text.empty() ? key : text;
}

wxString loadTranslation(const wxString& document, const wxString& lang)
{
    wxString copy = document;
    auto t = table();
    auto block = t->find(lang);
    if (block == t->end())
        return copy;
    // Order matters when one key begins another: with "AB" listed before "ABC", an "ABC" in the
    // document becomes the text of "AB" followed by "C". Inserted texts are searched again for the
    // keys that follow.
    for (const auto& [key, text] : block->second.lines) {
        if (!key.empty())
            copy.Replace(key, text);
    }
    return expandLineEnds(copy);
}

const std::vector<wxString>& offeredLanguages()
{
    static const std::vector<wxString> codes = {"EN-US", "ZH-CN", "FR-FR", "RU-RU", "DE-DE",
                                                "IT-IT", "ES-AR", "JP-JP", "KO-KO", "BG-BG"};
    return codes;
}

void setCurrentLanguage(const wxString& code)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    language = code;
}

wxString currentLanguage()
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return language;
}

void setTranslationTableForTesting(const wxString& text)
{
    // Parsed before the lock is taken, so other threads wait only for the pointer change.
    auto parsed = text.empty() ? nullptr : parseTable(text);
    std::lock_guard<std::mutex> lock(stateMutex);
    tableOverride = std::move(parsed);
}
