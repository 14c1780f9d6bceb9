/*
 * Lets the tree model drive the real control through an abstract interface: most overrides forward
 * directly to the matching wxWidgets call, and the rest are in the source file. Item ids pass
 * through unchanged. The one piece of state added to the control is the connecting text, which the
 * sort comparison reads.
 */
#pragma once
// The device tree control named "treeCtrl" in the window resource, and the TreeOps the
// tree model works through.

#include <wx/treectrl.h>

#include "gui/TreeOps.h"

class QXTreeCtrl : public wxTreeCtrl, public TreeOps {
public:
    // The dynamic class macro needs a default constructor to create the object by its class name;
    // the window itself is created in a second step.
    QXTreeCtrl() = default;

    // The label that sorts after every other (the translated "connecting" text).
    void setConnectingText(const wxString& text) { connectingText = text; }

    // Negative, zero or positive, as wxWidgets expects from a sort comparison.
    int OnCompareItems(const wxTreeItemId& a, const wxTreeItemId& b) override;

    wxTreeItemId root() const override { return GetRootItem(); }
    wxTreeItemId parent(const wxTreeItemId& item) const override { return GetItemParent(item); }
    size_t childCount(const wxTreeItemId& item) const override;
    wxTreeItemId childAt(const wxTreeItemId& item, size_t index) const override;
    wxString text(const wxTreeItemId& item) const override { return GetItemText(item); }
    void setText(const wxTreeItemId& item, const wxString& text) override { SetItemText(item, text); }
    bool bold(const wxTreeItemId& item) const override { return IsBold(item); }
    void setBold(const wxTreeItemId& item, bool bold) override { SetItemBold(item, bold); }
    int image(const wxTreeItemId& item) const override { return GetItemImage(item); }
    void setImage(const wxTreeItemId& item, int image) override;
    TreeItemStyle style(const wxTreeItemId& item) const override;
    void setStyle(const wxTreeItemId& item, const TreeItemStyle& style) override;
    void setBackground(const wxTreeItemId& item, const wxColour& colour) override;
    void setFont(const wxTreeItemId& item, const wxFont& font) override;
    TreeItemData* data(const wxTreeItemId& item) const override;
    // The tree takes ownership of the new data and frees the old.
    void setData(const wxTreeItemId& item, TreeItemData* data) override;
    wxTreeItemId insert(const wxTreeItemId& parent, size_t index, const wxString& text, int image,
                        TreeItemData* data) override;
    wxTreeItemId addRoot(const wxString& text, int image, TreeItemData* data) override;
    void remove(const wxTreeItemId& item) override { Delete(item); }
    // Deletes whole subtrees together with their item data, so pointers got from data() for those
    // nodes become invalid.
    void removeChildren(const wxTreeItemId& item) override { DeleteChildren(item); }
    // Orders the direct children by OnCompareItems; deeper levels keep their order.
    void sortChildren(const wxTreeItemId& item) override { SortChildren(item); }
    void expand(const wxTreeItemId& item) override;
    void expandAll(const wxTreeItemId& item) override { ExpandAllChildren(item); }
    void refresh() override { Refresh(); }

private:
    wxString connectingText;
    // On Windows the native wxTreeCtrl calls an overridden OnCompareItems just for classes with
    // their own class info, so sorting relies on this macro.
    wxDECLARE_DYNAMIC_CLASS(QXTreeCtrl);
};
