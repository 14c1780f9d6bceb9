#pragma once
// Which popup-menu items a configuration hides.

#include <functional>

#include <wx/string.h>

class wxMenu;

// Removes the items the hide list names (comma-separated tokens; a token is a shown label
// or a translation key, optionally "MenuName^" in front), the "use all on this server"
// item unless the show list names it, and the items this platform never offers; then
// collapses adjacent separators.
void hideMenuItems(wxMenu* menu, const wxString& menuName, const wxString& hideList, const wxString& showList,
                   const std::function<wxString(const wxString&)>& translateKey);

// Removes a separator that directly follows another one until none is left.
void collapseSeparators(wxMenu* menu);
