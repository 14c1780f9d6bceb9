#pragma once
// Preparing a decrypted administration document: the plausibility test, the translation of
// its marked texts and the patches that old server scripts need. All texts are UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace serveradmin {

// The decrypted bytes look like a document: they contain "xml" within their size.
bool containsXmlMarker(const uint8_t* data, size_t size);

// The translations of one language section of a language text (see ServerAdmin_language.txt):
// the section opens at a line equal to the language code and ends at its first line without
// "="; key = text before the first "=", translation = the rest trimmed; the last line wins.
std::unordered_map<std::string, std::string> languageSection(const std::string& languageText,
                                                             const std::string& languageCode);

// Replaces every text between the delimiters that has a non-empty translation.
std::string translateMarkedText(const std::string& languageText, const std::string& document, const std::string& open,
                                const std::string& close, const std::string& languageCode);
// The five passes: labels, CDATA, message-box texts, text-prompt texts, value tests.
std::string translateDocument(const std::string& languageText, const std::string& document,
                              const std::string& languageCode);
// The fixes old server scripts need, every occurrence, in a fixed order.
std::string patchOldScripts(std::string document);

} // namespace serveradmin
