#pragma once
#include <wx/string.h>

// The text of a translation key in the current language, else in "EN-US", else the key.
wxString translate(const wxString& key);
// The current language code ("EN-US", "DE-DE", ...).
void setCurrentLanguage(const wxString& code);
wxString currentLanguage();
