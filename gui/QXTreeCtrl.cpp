/*
 * Implements those TreeOps members that need more than one forwarded call or a check. Two setters
 * filter their input: an image index that isValidTreeImage rejects and unset parts of a style
 * leave the item as it was. Item data belongs to the tree, so replacing it frees the old object.
 */
#include "gui/QXTreeCtrl.h"

#include "gui/DeviceLabels.h"
#include "gui/TreeItemData.h"

wxIMPLEMENT_DYNAMIC_CLASS(QXTreeCtrl, wxTreeCtrl);

int QXTreeCtrl::OnCompareItems(const wxTreeItemId& a, const wxTreeItemId& b)
{
    // SortChildren calls this for the pairs it compares, so connectingText has to be set before a
    // sort.
    return compareTreeLabels(GetItemText(a), GetItemText(b), connectingText);
}

size_t QXTreeCtrl::childCount(const wxTreeItemId& item) const
{
    // The false argument counts direct children without their descendants, which matches the
    // indexes childAt takes.
    return GetChildrenCount(item, false);
}

wxTreeItemId QXTreeCtrl::childAt(const wxTreeItemId& item, size_t index) const
{
    // The generic tree control's child cookie is the child's index, so this is direct.
    wxTreeItemIdValue cookie = reinterpret_cast<wxTreeItemIdValue>(index);
    return GetNextChild(item, cookie);
}

void QXTreeCtrl::setImage(const wxTreeItemId& item, int image)
{
    // An index past the image list would be drawn from beyond its end.
    if (isValidTreeImage(image))
        SetItemImage(item, image);
}

TreeItemStyle QXTreeCtrl::style(const wxTreeItemId& item) const
{
    TreeItemStyle s;
    s.background = GetItemBackgroundColour(item);
    s.foreground = GetItemTextColour(item);
    s.font = GetItemFont(item);
    s.state = GetItemState(item);
    return s;
}

void QXTreeCtrl::setStyle(const wxTreeItemId& item, const TreeItemStyle& s)
{
    // Unset parts are skipped, so a style holding just a font changes the font and keeps both
    // colours and the state.
    if (s.background.IsOk())
        SetItemBackgroundColour(item, s.background);
    if (s.foreground.IsOk())
        SetItemTextColour(item, s.foreground);
    if (s.font.IsOk())
        SetItemFont(item, s.font);
    if (s.state >= 0)
        SetItemState(item, s.state);
}

void QXTreeCtrl::setBackground(const wxTreeItemId& item, const wxColour& colour)
{
    // Unlike setStyle, this passes on a colour that is not valid too.
    SetItemBackgroundColour(item, colour);
}

void QXTreeCtrl::setFont(const wxTreeItemId& item, const wxFont& font)
{
    SetItemFont(item, font);
}

TreeItemData* QXTreeCtrl::data(const wxTreeItemId& item) const
{
    // Every node of this tree carries one of our item data classes or none.
    return static_cast<TreeItemData*>(GetItemData(item));
}

void QXTreeCtrl::setData(const wxTreeItemId& item, TreeItemData* data)
{
    // SetItemData does not free the object it replaces, so it is deleted here first. The new
    // pointer must therefore differ from the old one.
    delete GetItemData(item);
    SetItemData(item, data);
}

wxTreeItemId QXTreeCtrl::insert(const wxTreeItemId& parent, size_t index, const wxString& text, int image,
                                TreeItemData* data)
{
    // A rejected image becomes -1, no image. The second -1 is the selected image, so the normal
    // one serves in both states.
    return InsertItem(parent, index, text, isValidTreeImage(image) ? image : -1, -1, data);
}

wxTreeItemId QXTreeCtrl::addRoot(const wxString& text, int image, TreeItemData* data)
{
    wxTreeItemId root = AddRoot(text, image, image, data);
    return root;
}

void QXTreeCtrl::expand(const wxTreeItemId& item)
{
    if (!IsExpanded(item))
        Expand(item);
}
