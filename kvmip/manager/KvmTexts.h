#pragma once
// The KVM part's own two-language text table (EN-US and ZH-CN), apart from the main
// translation table, and its lookup with the English fall-back.

#include <wx/string.h>

// The whole table, UTF-8.
const char* kvmTextTable();

// The text of key in one section of table; key itself when the section or key is missing.
wxString kvmLookupText(const wxString& table, const wxString& language, const wxString& key);

// The text of key in language, else in "EN-US", else key itself.
wxString kvmText(const wxString& key, const wxString& language);
// The same in the client's current language.
wxString kvmText(const wxString& key);
