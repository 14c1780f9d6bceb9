#pragma once
#include <vector>

#include <wx/string.h>

// The embedded language table ("language.txt"): blocks that start with a language code
// line, then one "KEY = text" line per text, ended by a line without "=". In texts the
// two characters "\n" stand for a line end.

// The key's text in that language's block, or the empty text.
wxString lookupTranslation(const wxString& key, const wxString& language);
// The text of a translation key in the current language, else in "EN-US", else the key.
wxString translate(const wxString& key);
// A copy of the document with every key of the language's block replaced by its text, in
// table order, and "\n" pairs turned into line ends. Callers that want English for
// missing keys apply it again with "EN-US".
wxString loadTranslation(const wxString& document, const wxString& language);

// The language codes the program offers ("-q", the settings), in the order it lists them;
// the table has a complete block for each.
const std::vector<wxString>& offeredLanguages();

// The current language code ("EN-US", "DE-DE", ...).
void setCurrentLanguage(const wxString& code);
wxString currentLanguage();

// Uses the given table text in place of the embedded one (tests); an empty text restores
// the embedded table.
void setTranslationTableForTesting(const wxString& table);
