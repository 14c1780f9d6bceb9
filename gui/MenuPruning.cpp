/*
 * Removes unwanted entries from a menu by their visible label and tidies the separators left
 * behind. The hide list is matched first as plain text and then, for upper-case entries, as
 * translation keys.
 */
#include "gui/MenuPruning.h"

#include <wx/menu.h>
#include <wx/tokenzr.h>

namespace {
bool removeByLabel(wxMenu* menu, const wxString& label)
{
    if (label.empty())
        return false;
    int id = menu->FindItem(label);
    if (id == wxNOT_FOUND)
        return false;
    wxMenu* owner = nullptr;
    // The item may sit in a submenu, and only the menu that holds it can destroy it.
    wxMenuItem* item = menu->FindItem(id, &owner);
    if (!item || !owner)
        return false;
    owner->Destroy(item);
    return true;
}
}

void hideMenuItems(wxMenu* menu, const wxString& menuName, const wxString& hideList, const wxString& showList,
                   const std::function<wxString(const wxString&)>& tr)
{
    if (!menu)
        return;
    wxString useAll = tr("USE_DEVICES_ON_HUB_MENU_ITEM");
    // This entry is hidden unless the show list names it.
    if (!showList.Contains(useAll))
        removeByLabel(menu, useAll);

    wxArrayString tokens = wxSplit(hideList, ',', '\0');
    for (const wxString& token : tokens) {
        wxString menuPart, itemPart = token;
        int caret = token.Find('^');
        // "File^Quit" applies only to the menu named File, while "Quit" applies to any menu.
        if (caret != wxNOT_FOUND) {
            menuPart = token.Left(caret);
            itemPart = token.Mid(caret + 1);
        }
        if (!menuPart.empty() && menuPart != menuName)
            continue;
        if (removeByLabel(menu, itemPart))
            continue;
        if (!itemPart.empty() && itemPart == itemPart.Upper())
            removeByLabel(menu, tr(itemPart));
    }
    removeByLabel(menu, "INSTALLUNINSTALLSERVICEMENUITEM");
    removeByLabel(menu, tr("SHOW_MACOS_DOCK_ICON_MENU_ITEM"));
    // Done last, since the removals can bring separators together.
    collapseSeparators(menu);
}

void collapseSeparators(wxMenu* menu)
{
    bool again = true;
    while (again) {
        again = false;
        wxMenuItemList& items = menu->GetMenuItems();
        bool previousSeparator = false;
        for (wxMenuItem* item : items) {
            if (item->IsSeparator() && previousSeparator) {
                menu->Destroy(item);
                // Destroying an item changes the list being walked, so the scan starts over. Three
                // separators in a row take two removals and a final pass.
                again = true;
                break;
            }
            previousSeparator = item->IsSeparator();
        }
    }
}
