/*
 * Holds a tree of labelled nodes in plain memory and carries out the TreeOps calls directly on
 * them. A node belongs to its parent's child list and the root to the tree, so freeing a node
 * frees its whole subtree. Item ids are node addresses: an id is good until its node or an
 * ancestor is removed, or addRoot replaces the tree. The dump and the node count walk the same
 * structure to show its state.
 */
#pragma once
// An in-memory TreeOps for the tree model's tests and benchmark: no display needed. Nodes
// are heap objects whose address is the item id, as in the toolkit's generic tree.

#include <algorithm>
#include <memory>
#include <vector>

#include "gui/DeviceLabels.h"
#include "gui/TreeItemData.h"
#include "gui/TreeOps.h"

class MemoryTree : public TreeOps {
public:
    struct Node {
        // Null for the root, which is how remove tells it from other nodes.
        Node* parent = nullptr;
        // Owning pointers, freed through destroy, in the order that childAt and dump show.
        std::vector<Node*> children;
        wxString text;
        int image = -1;
        bool bold = false;
        bool expanded = false;
        TreeItemStyle style;
        std::unique_ptr<TreeItemData> data;
    };

    explicit MemoryTree(const wxString& connectingText = "Connecting to USB server...") : connecting(connectingText) {}
    ~MemoryTree() override { destroy(rootNode); }

    // Casts without a check. An invalid id gives null and the accessors dereference the result at
    // once, so callers must pass the id of a live node.
    static Node* node(const wxTreeItemId& id) { return static_cast<Node*>(id.GetID()); }
    static wxTreeItemId id(Node* n) { return wxTreeItemId(n); }

    wxTreeItemId root() const override { return rootNode ? id(rootNode) : wxTreeItemId(); }
    wxTreeItemId parent(const wxTreeItemId& item) const override
    {
        Node* p = node(item)->parent;
        return p ? id(p) : wxTreeItemId();
    }
    size_t childCount(const wxTreeItemId& item) const override { return node(item)->children.size(); }
    // An index past the last child gives an invalid id, so a caller can step until it gets one.
    wxTreeItemId childAt(const wxTreeItemId& item, size_t index) const override
    {
        const auto& c = node(item)->children;
        return index < c.size() ? id(c[index]) : wxTreeItemId();
    }
    wxString text(const wxTreeItemId& item) const override { return node(item)->text; }
    void setText(const wxTreeItemId& item, const wxString& text) override { node(item)->text = text; }
    bool bold(const wxTreeItemId& item) const override { return node(item)->bold; }
    void setBold(const wxTreeItemId& item, bool b) override { node(item)->bold = b; }
    int image(const wxTreeItemId& item) const override { return node(item)->image; }
    // An image that isValidTreeImage rejects leaves the old one in place; insert and addRoot store
    // theirs unchecked.
    void setImage(const wxTreeItemId& item, int image) override
    {
        if (isValidTreeImage(image))
            node(item)->image = image;
    }
    TreeItemStyle style(const wxTreeItemId& item) const override { return node(item)->style; }
    void setStyle(const wxTreeItemId& item, const TreeItemStyle& s) override { node(item)->style = s; }
    void setBackground(const wxTreeItemId& item, const wxColour& c) override { node(item)->style.background = c; }
    void setFont(const wxTreeItemId& item, const wxFont& f) override { node(item)->style.font = f; }
    TreeItemData* data(const wxTreeItemId& item) const override { return node(item)->data.get(); }
    // Takes ownership of d and deletes the data the node held before.
    void setData(const wxTreeItemId& item, TreeItemData* d) override { node(item)->data.reset(d); }
    wxTreeItemId insert(const wxTreeItemId& parent, size_t index, const wxString& text, int image,
                        TreeItemData* d) override
    {
        Node* p = node(parent);
        auto* n = new Node;
        n->parent = p;
        n->text = text;
        n->image = image;
        n->data.reset(d);
        // Clamping turns a too large index into an append: with 3 children, index 10 becomes 3.
        index = std::min(index, p->children.size());
        p->children.insert(p->children.begin() + long(index), n);
        return id(n);
    }
    wxTreeItemId addRoot(const wxString& text, int image, TreeItemData* d) override
    {
        // There is one root at a time, so the old tree goes first and its ids become invalid.
        destroy(rootNode);
        rootNode = new Node;
        rootNode->text = text;
        rootNode->image = image;
        rootNode->data.reset(d);
        return id(rootNode);
    }
    void remove(const wxTreeItemId& item) override
    {
        // The node is unlinked before it is freed, so neither the parent's list nor rootNode keeps
        // a dangling pointer.
        Node* n = node(item);
        if (n->parent) {
            auto& c = n->parent->children;
            c.erase(std::find(c.begin(), c.end(), n));
        } else {
            rootNode = nullptr;
        }
        destroy(n);
    }
    void removeChildren(const wxTreeItemId& item) override
    {
        Node* n = node(item);
        for (Node* c : n->children) {
            c->parent = nullptr;
            destroy(c);
        }
        // The pointers are dangling after the loop; the node itself stays.
        n->children.clear();
    }
    void sortChildren(const wxTreeItemId& item) override
    {
        auto& c = node(item)->children;
        // Sorts the direct children only, and stably: labels that compare equal keep their present
        // order.
        std::stable_sort(c.begin(), c.end(),
                         [&](Node* a, Node* b) { return compareTreeLabels(a->text, b->text, connecting) < 0; });
    }
    void expand(const wxTreeItemId& item) override { node(item)->expanded = true; }
    void expandAll(const wxTreeItemId& item) override
    {
        Node* n = node(item);
        n->expanded = true;
        for (Node* c : n->children)
            expandAll(id(c));
    }
    void refresh() override {}

    // "text[b]{image}" per node, children indented by two blanks, one node per line.
    wxString dump() const
    {
        // A root "Hub" with image 0 and a bold child "Mouse" with image 3 gives "Hub{0}", then "
        // Mouse[b]{3}".
        wxString out;
        if (rootNode)
            dumpNode(rootNode, 0, out);
        return out;
    }
    size_t count() const { return rootNode ? countNodes(rootNode) : 0; }

private:
    // Frees children before their parent and accepts null, so an empty tree needs no special case.
    // It doesn't touch the list of the parent above n; callers do that.
    static void destroy(Node* n)
    {
        if (!n)
            return;
        for (Node* c : n->children)
            destroy(c);
        delete n;
    }
    static void dumpNode(const Node* n, int depth, wxString& out)
    {
        out += wxString(' ', size_t(depth) * 2) + n->text + (n->bold ? "[b]" : "") + wxString::Format("{%d}\n", n->image);
        for (const Node* c : n->children)
            dumpNode(c, depth + 1, out);
    }
    static size_t countNodes(const Node* n)
    {
        size_t k = 1;
        for (const Node* c : n->children)
            k += countNodes(c);
        return k;
    }

    Node* rootNode = nullptr;
    wxString connecting;
};
