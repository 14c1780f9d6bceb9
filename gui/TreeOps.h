#pragma once
// The operations the device tree model needs of a tree control. The window implements it
// over QXTreeCtrl; tests and the benchmark use an in-memory tree.

#include <cstddef>

#include <wx/colour.h>
#include <wx/font.h>
#include <wx/string.h>
#include <wx/treebase.h>

class TreeItemData;

// The look of a node that a move keeps (bold is set again by the next relabel).
struct TreeItemStyle {
    wxColour background;
    wxColour foreground;
    wxFont font;
    int state = -1;
};

class TreeOps {
public:
    virtual ~TreeOps() = default;

    virtual wxTreeItemId root() const = 0;
    virtual wxTreeItemId parent(const wxTreeItemId& item) const = 0;
    virtual size_t childCount(const wxTreeItemId& item) const = 0;
    virtual wxTreeItemId childAt(const wxTreeItemId& item, size_t index) const = 0;

    virtual wxString text(const wxTreeItemId& item) const = 0;
    virtual void setText(const wxTreeItemId& item, const wxString& text) = 0;
    virtual bool bold(const wxTreeItemId& item) const = 0;
    virtual void setBold(const wxTreeItemId& item, bool bold) = 0;
    virtual int image(const wxTreeItemId& item) const = 0;
    virtual void setImage(const wxTreeItemId& item, int image) = 0;
    virtual TreeItemStyle style(const wxTreeItemId& item) const = 0;
    virtual void setStyle(const wxTreeItemId& item, const TreeItemStyle& style) = 0;
    virtual void setBackground(const wxTreeItemId& item, const wxColour& colour) = 0;
    virtual void setFont(const wxTreeItemId& item, const wxFont& font) = 0;

    // The node's data; the tree owns it and deletes it with the node or when replaced.
    virtual TreeItemData* data(const wxTreeItemId& item) const = 0;
    virtual void setData(const wxTreeItemId& item, TreeItemData* data) = 0;

    // A new node at that position among the parent's children (at most childCount).
    virtual wxTreeItemId insert(const wxTreeItemId& parent, size_t index, const wxString& text, int image,
                                TreeItemData* data) = 0;
    virtual wxTreeItemId addRoot(const wxString& text, int image, TreeItemData* data) = 0;
    // Deletes the node with its subtree and their data.
    virtual void remove(const wxTreeItemId& item) = 0;
    virtual void removeChildren(const wxTreeItemId& item) = 0;
    // Orders the node's children by the tree's comparison (compareTreeLabels).
    virtual void sortChildren(const wxTreeItemId& item) = 0;

    virtual void expand(const wxTreeItemId& item) = 0;
    virtual void expandAll(const wxTreeItemId& item) = 0;
    virtual void refresh() = 0;
};
