/*
 * Turns connection and device records into tree nodes. A device record first updates the hub list,
 * then addDeviceNode looks its node up in the indices and updates, moves, inserts or removes it.
 * Index keys are computed from a node's data, so a device node is unindexed before its data
 * changes or it leaves the tree, and indexed again afterwards. Moving copies a subtree, removes it
 * and inserts the copy, so item ids held across a move go stale. The binary searches rely on
 * siblings being in label order already.
 */
#include "gui/DeviceTreeModel.h"

#include <algorithm>
#include <memory>

#include "core/ServerKeys.h"
#include "core/Translation.h"

// A detached copy of a node and its subtree, which outlives the removal of the original. It owns
// the copied device data until restore hands that to the tree; data stays null for nodes that are
// not devices.
struct DeviceTreeModel::Snapshot {
    wxString text;
    int image = -1;
    std::unique_ptr<DeviceTreeItemData> data;
    TreeItemStyle style;
    std::vector<Snapshot> children;
};

DeviceTreeModel::DeviceTreeModel(TreeOps& treeOps, Application* application) : tree(treeOps), app(application)
{
    texts = TreeTexts::translated();
    if (app) {
        // Read once here, so a later change of the setting does not reach this object. Without an
        // application the default from the class stays.
        long vid = app->configReadLong("/KVM/VendorId", 0x1209);
        makerVendorId = uint16_t(vid);
    }
}

void DeviceTreeModel::retranslate()
{
    texts = TreeTexts::translated();
}

void DeviceTreeModel::addRoot()
{
    tree.addRoot(translate("TREE_ROOT_LABEL"), kImageRoot, new RootTreeItemData);
}

void DeviceTreeModel::setRootLabel(const wxString& suffix)
{
    if (tree.root().IsOk())
        tree.setText(tree.root(), translate("TREE_ROOT_LABEL") + " " + labelSafe(suffix));
}

bool DeviceTreeModel::autoExpand() const
{
    return !app || app->configReadBool("/General/AutoExpandTree", true);
}

bool DeviceTreeModel::showHubs(const wxString& serverSerial) const
{
    // The serial comes from the network: escaped so it cannot leave its key.
    return app && app->configReadBool("/General/ShowHubs." + devicekeys::escapeKeyPart(serverSerial), false);
}

DeviceTreeItemData* DeviceTreeModel::deviceData(const wxTreeItemId& item) const
{
    // An invalid item gives null, so the result of a failed lookup can be passed in unchecked. The
    // kind tag is tested first because the static_cast itself checks nothing.
    TreeItemData* d = item.IsOk() ? tree.data(item) : nullptr;
    return d && d->kind == kDeviceItem ? static_cast<DeviceTreeItemData*>(d) : nullptr;
}

ConnectionTreeItemData* DeviceTreeModel::serverData(const wxTreeItemId& item) const
{
    TreeItemData* d = item.IsOk() ? tree.data(item) : nullptr;
    return d && d->kind == kServerItem ? static_cast<ConnectionTreeItemData*>(d) : nullptr;
}

wxTreeItemId DeviceTreeModel::findServerItem(uint16_t connectionId) const
{
    auto it = servers.find(connectionId);
    return it == servers.end() ? wxTreeItemId() : it->second;
}

wxTreeItemId DeviceTreeModel::findDeviceItem(uint16_t connectionId, uint32_t address) const
{
    auto it = byAddress.find(deviceKey(connectionId, address));
    return it == byAddress.end() ? wxTreeItemId() : it->second;
}

wxTreeItemId DeviceTreeModel::findNode(uint16_t connectionId, uint32_t address, const Id16& containerID,
                                       uint8_t prefix) const
{
    // A nonzero container id decides alone: when it is not indexed the result is invalid, and the
    // address is not tried.
    if (isAllZero(containerID))
        return findDeviceItem(connectionId, address);
    auto it = byContainer.find(ContainerKey{connectionId, prefix, containerID});
    return it == byContainer.end() ? wxTreeItemId() : it->second;
}

void DeviceTreeModel::index(const wxTreeItemId& item)
{
    if (DeviceTreeItemData* d = deviceData(item)) {
        byAddress[deviceKey(d->connectionId, d->address)] = item;
        if (!isAllZero(d->containerID))
            byContainer[ContainerKey{d->connectionId, d->containerIDPrefix, d->containerID}] = item;
    }
}

void DeviceTreeModel::unindex(const wxTreeItemId& item)
{
    DeviceTreeItemData* d = deviceData(item);
    if (!d)
        return;
    auto a = byAddress.find(deviceKey(d->connectionId, d->address));
    // Another node may have taken over the key since; its entry must survive the removal of this
    // one.
    if (a != byAddress.end() && a->second == item)
        byAddress.erase(a);
    if (!isAllZero(d->containerID)) {
        auto c = byContainer.find(ContainerKey{d->connectionId, d->containerIDPrefix, d->containerID});
        if (c != byContainer.end() && c->second == item)
            byContainer.erase(c);
    }
}

void DeviceTreeModel::unindexSubtree(const wxTreeItemId& item)
{
    unindex(item);
    for (size_t i = 0, n = tree.childCount(item); i < n; ++i)
        unindexSubtree(tree.childAt(item, i));
}

void DeviceTreeModel::removeNode(const wxTreeItemId& item)
{
    // Covers the descendants too, because removing a node takes them along and their entries would
    // otherwise point at dead items.
    unindexSubtree(item);
    tree.remove(item);
}

size_t DeviceTreeModel::sortedPosition(const wxTreeItemId& parent, const wxString& text, const wxTreeItemId& skip) const
{
    // First child that sorts after the text (a new node goes behind its equals).
    size_t lo = 0, hi = tree.childCount(parent);
    // With children A, B, B, C and the text B, mid is 2 and its B does not sort after the text, so
    // lo becomes 3; then C does, hi becomes 3, and the new node goes to position 3.
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        wxTreeItemId child = tree.childAt(parent, mid);
        if (child == skip) {
            // Compare with a neighbour instead; the skipped node is about to move.
            if (mid + 1 < hi) {
                child = tree.childAt(parent, mid + 1);
                if (compareTreeLabels(tree.text(child), text, texts.connecting) > 0)
                    hi = mid;
                else
                    lo = mid + 2;
                continue;
            }
            hi = mid;
            continue;
        }
        if (compareTreeLabels(tree.text(child), text, texts.connecting) > 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

wxTreeItemId DeviceTreeModel::insertSorted(const wxTreeItemId& parent, const wxString& text, int image,
                                           TreeItemData* data)
{
    wxTreeItemId item = tree.insert(parent, sortedPosition(parent, text, wxTreeItemId()), text, image, data);
    index(item);
    return item;
}

void DeviceTreeModel::expandPath(const wxTreeItemId& item)
{
    for (wxTreeItemId p = tree.parent(item); p.IsOk(); p = tree.parent(p))
        tree.expand(p);
}

void DeviceTreeModel::handleConnectionEvent(const ConnectionEvent& r)
{
    wxString text;
    int image;
    bool remove = false;
    // Connecting takes precedence when both state bits are set. With neither bit the connection
    // counts as closed and its node is to go.
    if (r.state & kConnectionConnecting) {
        text = texts.connecting;
        image = kImageConnecting;
    } else {
        text = labelSafe(r.serverName.empty() ? r.serverSerial : r.serverName);
        if (r.state & kConnectionConnected) {
            image = r.secure ? kImageSecure : kImageConnected;
        } else {
            image = kImageClosed;
            remove = true;
        }
    }
    // An error shows the closed icon whatever the state. Unless the state is closed too, the
    // server node stays and just its children go.
    if (r.error)
        image = kImageClosed;

    wxTreeItemId root = tree.root();
    wxTreeItemId node = findServerItem(r.connectionId);
    if (node.IsOk()) {
        tree.setText(node, text);
        tree.setData(node, new ConnectionTreeItemData(r));
        tree.setImage(node, image);
        tree.sortChildren(root);
    } else if (!remove && root.IsOk()) {
        node = tree.insert(root, tree.childCount(root), text, image, new ConnectionTreeItemData(r));
        servers[r.connectionId] = node;
        tree.sortChildren(root);
    }
    if ((r.state & kConnectionConnected) && !(r.state & kConnectionConnecting) && autoExpand() && root.IsOk())
        tree.expandAll(root);
    if ((r.error || remove) && node.IsOk()) {
        for (size_t i = 0, n = tree.childCount(node); i < n; ++i)
            unindexSubtree(tree.childAt(node, i));
        tree.removeChildren(node);
        auto gone = [&](const DeviceEvent& h) { return h.connectionId == r.connectionId; };
        // After an error the server node remains, and a later rebuildServerTree would bring these
        // hubs back if their records stayed.
        hubs.erase(std::remove_if(hubs.begin(), hubs.end(), gone), hubs.end());
        if (remove) {
            tree.remove(node);
            servers.erase(r.connectionId);
        }
    }
    tree.refresh();
}

void DeviceTreeModel::handleDeviceEvent(const DeviceEvent& record)
{
    // Hub records are kept even while hubs are hidden: addDeviceNode skips them then, and
    // rebuildServerTree needs them to show the hubs later.
    if (record.isHub()) {
        bool byContainerId = !isAllZero(record.containerID);
        auto sameHub = [&](const DeviceEvent& h) {
            return byContainerId ? h.containerID == record.containerID
                                 : isAllZero(h.containerID) && h.connectionId == record.connectionId &&
                                       h.address == record.address;
        };
        if (record.state != 0) {
            auto it = std::find_if(hubs.begin(), hubs.end(), sameHub);
            if (it != hubs.end())
                *it = record;
            else
                hubs.push_back(record);
        } else {
            hubs.erase(std::remove_if(hubs.begin(), hubs.end(), sameHub), hubs.end());
        }
    }
    addDeviceNode(record);
}

wxTreeItemId DeviceTreeModel::findOrMakeParentHub(const wxTreeItemId& server, const DeviceEvent& r)
{
    wxTreeItemId hub = findNode(r.connectionId, r.parentHubAddress, r.parentHubContainerID, r.parentHubContainerIDPrefix);
    if (hub.IsOk())
        return hub;
    // A device can be reported before its hub. The placeholder goes directly below the server and
    // gives the device a parent meanwhile.
    DeviceTreeItemData* placeholder = DeviceTreeItemData::makePlaceholder(r);
    DeviceLabel label = makeDeviceLabel(*placeholder, false, makerVendorId, texts);
    return insertSorted(server, label.text, kImageHub, placeholder);
}

void DeviceTreeModel::removeEmptyPlaceholder(const wxTreeItemId& item)
{
    // Just a placeholder without children goes, so callers can pass whichever parent a node has
    // left. The next parent up is not checked in turn.
    DeviceTreeItemData* d = deviceData(item);
    if (d && d->isPlaceholderHub() && tree.childCount(item) == 0)
        removeNode(item);
}

void DeviceTreeModel::addDeviceNode(const DeviceEvent& r)
{
    wxTreeItemId server = findServerItem(r.connectionId);
    if (!server.IsOk())
        return;
    bool hubsShown = showHubs(r.serverSerial);
    if (r.isHub() && !hubsShown)
        return;
    wxTreeItemId node = findNode(r.connectionId, r.address, r.containerID, r.containerIDPrefix);
    DeviceTreeItemData* d = deviceData(node);
    if (d && r.state != 0) {
        // A node found by its container id may get a new address. If it went from 3 to 5,
        // unindexing after the update would look for 5 and leave the entry for 3 behind.
        unindex(node);
        d->update(r);
        index(node);
        if (!hubsShown || r.parentHubAddress == 0) {
            keepSorted(node);
        } else {
            wxTreeItemId parent = findOrMakeParentHub(server, r);
            wxTreeItemId oldParent = tree.parent(node);
            // When the parent is unchanged or refused, the node stays under its old one and is
            // just relabelled and put in order.
            if (parent != oldParent && canHangUnder(node, parent)) {
                node = moveTreeItem(node, parent);
                for (size_t i = 0, n = tree.childCount(node); i < n; ++i)
                    relabelTree(tree.childAt(node, i));
                // The move placed it by its old text; the new one may belong elsewhere.
                node = keepSorted(node);
                removeEmptyPlaceholder(oldParent);
            } else {
                keepSorted(node);
            }
        }
    } else if (node.IsOk() && r.state == 0) {
        // Read before the removal, after which the node can no longer tell its parent. Removing a
        // hub takes the nodes under it along.
        wxTreeItemId oldParent = tree.parent(node);
        removeNode(node);
        removeEmptyPlaceholder(oldParent);
    } else if (!node.IsOk() && r.state != 0) {
        wxTreeItemId parent = server;
        if (hubsShown && r.parentHubAddress != 0) {
            parent = findOrMakeParentHub(server, r);
            // A new node has no id yet. The invalid one matches no ancestor, so this comes down to
            // whether the parent is a hub.
            if (!canHangUnder(wxTreeItemId(), parent))
                parent = server;
        }
        auto* data = new DeviceTreeItemData;
        data->update(r);
        int image = chooseDeviceIcon(r);
        if (iconHook) {
            int chosen = image;
            iconHook(r, &chosen);
            // Anything outside the image list would be drawn from past its end.
            if (isValidTreeImage(chosen))
                image = chosen;
        }
        DeviceLabel label = makeDeviceLabel(*data, hubsShown, makerVendorId, texts);
        wxTreeItemId item = insertSorted(parent, label.text, image, data);
        tree.setBold(item, label.bold);
        if (autoExpand())
            expandPath(item);
    }
    tree.refresh();
}

void DeviceTreeModel::updateDeviceLabel(const wxTreeItemId& item)
{
    DeviceTreeItemData* d = deviceData(item);
    if (!d)
        return;
    DeviceLabel label = makeDeviceLabel(*d, showHubs(d->serverSerial), makerVendorId, texts);
    if (tree.text(item) != label.text)
        tree.setText(item, label.text);
    if (tree.bold(item) != label.bold)
        tree.setBold(item, label.bold);
}

wxTreeItemId DeviceTreeModel::keepSorted(const wxTreeItemId& item)
{
    // The old text is taken before relabelling, since it tells where the node sits among its
    // siblings.
    wxString before = tree.text(item);
    updateDeviceLabel(item);
    wxString after = tree.text(item);
    wxTreeItemId parent = tree.parent(item);
    if (before == after || !parent.IsOk())
        return item;
    // Find the node where its old text put it; siblings are kept in order.
    size_t n = tree.childCount(parent);
    size_t lo = 0, hi = n;
    // Take siblings A, C, E where C becomes F: the search still treats the node as C and gives
    // index 1. F sorts after its neighbour E, so the node moves behind it. Had it become D, it
    // would stay.
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        wxTreeItemId c = tree.childAt(parent, mid);
        wxString t = c == item ? before : tree.text(c);
        if (compareTreeLabels(t, before, texts.connecting) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    size_t at = n;
    for (size_t i = lo; i < n; ++i) {
        // Tested before the texts, because the node already shows its new label and would
        // otherwise end the run of equals.
        if (tree.childAt(parent, i) == item) {
            at = i;
            break;
        }
        if (compareTreeLabels(tree.text(tree.childAt(parent, i)), before, texts.connecting) != 0)
            break;
    }
    // Siblings that are out of order can mislead the search; a plain scan then finds the node.
    if (at == n) {
        for (size_t i = 0; i < n; ++i)
            if (tree.childAt(parent, i) == item) {
                at = i;
                break;
            }
    }
    // A missing neighbour at either end counts as in order, so an only child stays put.
    bool inOrder = (at == 0 || compareTreeLabels(tree.text(tree.childAt(parent, at - 1)), after, texts.connecting) <= 0) &&
                   (at + 1 >= n || compareTreeLabels(after, tree.text(tree.childAt(parent, at + 1)), texts.connecting) <= 0);
    if (inOrder)
        return item;
    wxTreeItemId moved = moveTreeItem(item, parent);
    relabelTree(moved);
    return moved;
}

void DeviceTreeModel::relabelTree(const wxTreeItemId& item)
{
    updateDeviceLabel(item);
    for (size_t i = 0, n = tree.childCount(item); i < n; ++i)
        relabelTree(tree.childAt(item, i));
}

void DeviceTreeModel::sortTreeRecursively(const wxTreeItemId& item)
{
    tree.sortChildren(item);
    for (size_t i = 0, n = tree.childCount(item); i < n; ++i)
        sortTreeRecursively(tree.childAt(item, i));
}

DeviceTreeModel::Snapshot DeviceTreeModel::snapshot(const wxTreeItemId& item) const
{
    Snapshot s;
    s.text = tree.text(item);
    s.image = tree.image(item);
    if (DeviceTreeItemData* d = deviceData(item))
        s.data = std::make_unique<DeviceTreeItemData>(*d);
    s.style = tree.style(item);
    for (size_t i = 0, n = tree.childCount(item); i < n; ++i)
        s.children.push_back(snapshot(tree.childAt(item, i)));
    return s;
}

wxTreeItemId DeviceTreeModel::restore(Snapshot& s, const wxTreeItemId& parent, bool sorted)
{
    size_t at = sorted ? sortedPosition(parent, s.text, wxTreeItemId()) : tree.childCount(parent);
    // release passes the data on to the tree, so a snapshot can be restored just once.
    wxTreeItemId item = tree.insert(parent, at, s.text, s.image, s.data.release());
    index(item);
    tree.setStyle(item, s.style);
    // Children keep their order: each goes behind the ones restored before it.
    for (Snapshot& child : s.children)
        restore(child, item, false);
    return item;
}

bool DeviceTreeModel::canHangUnder(const wxTreeItemId& item, const wxTreeItemId& parent) const
{
    // A server node has no device data and is refused here; moves up to the server level call
    // moveTreeItem without this check.
    DeviceTreeItemData* p = deviceData(parent);
    if (!p || !p->isHub())
        return false;
    // A hub that claims to sit below one of its own descendants would close a loop.
    for (wxTreeItemId up = parent; up.IsOk(); up = tree.parent(up))
        if (up == item)
            return false;
    return true;
}

wxTreeItemId DeviceTreeModel::moveTreeItem(const wxTreeItemId& item, const wxTreeItemId& newParent)
{
    Snapshot s = snapshot(item);
    // The original goes first, so the old and the new node are not in the tree together and the
    // new place is worked out among the remaining siblings.
    removeNode(item);
    return restore(s, newParent, true);
}

wxTreeItemId DeviceTreeModel::findChildByPort(const wxTreeItemId& parent, uint8_t port) const
{
    // Depth first: a match anywhere below one child is returned before the next sibling is looked
    // at.
    for (size_t i = 0, n = tree.childCount(parent); i < n; ++i) {
        wxTreeItemId c = tree.childAt(parent, i);
        DeviceTreeItemData* d = deviceData(c);
        if (d && d->parentHubPort == port)
            return c;
        wxTreeItemId deeper = findChildByPort(c, port);
        if (deeper.IsOk())
            return deeper;
    }
    return wxTreeItemId();
}

wxTreeItemId DeviceTreeModel::findDeviceByVendorContainer(uint16_t idVendor, const Id16& containerID, uint8_t prefix) const
{
    // The container index needs a connection id, which is not given here, so this walks the whole
    // tree across all servers.
    std::vector<wxTreeItemId> stack{tree.root()};
    while (!stack.empty()) {
        wxTreeItemId item = stack.back();
        stack.pop_back();
        if (!item.IsOk())
            continue;
        DeviceTreeItemData* d = deviceData(item);
        if (d && d->idVendor == idVendor && d->containerID == containerID && d->containerIDPrefix == prefix)
            return item;
        // Pushed last to first, so the first child is popped next and the match nearest the top of
        // the tree wins.
        for (size_t i = tree.childCount(item); i-- > 0;)
            stack.push_back(tree.childAt(item, i));
    }
    return wxTreeItemId();
}

void DeviceTreeModel::rebuildServerTree(uint16_t connectionId)
{
    wxTreeItemId server = findServerItem(connectionId);
    ConnectionTreeItemData* sd = serverData(server);
    if (!sd)
        return;
    auto isHubNode = [&](const wxTreeItemId& item) {
        DeviceTreeItemData* d = deviceData(item);
        return d && d->isHub();
    };
    if (showHubs(sd->serverSerial)) {
        // The list holds the hubs of all connections; addDeviceNode skips those whose server has
        // no node or hides its hubs.
        std::vector<DeviceEvent> copy = hubs;
        for (const DeviceEvent& h : copy)
            addDeviceNode(h);
        // Nodes get new ids when they move, so the children are taken by key.
        std::vector<std::pair<uint32_t, DeviceEvent>> loose;
        // Collects first and moves later, because a move would shift the children under this loop.
        for (size_t i = 0, n = tree.childCount(server); i < n; ++i) {
            wxTreeItemId c = tree.childAt(server, i);
            DeviceTreeItemData* d = deviceData(c);
            if (d && !d->isHub())
                loose.emplace_back(d->address, *d);
        }
        for (const auto& entry : loose) {
            wxTreeItemId child = findDeviceItem(connectionId, entry.first);
            if (!child.IsOk() || tree.parent(child) != server)
                continue;
            wxTreeItemId hub = findOrMakeParentHub(server, entry.second);
            if (canHangUnder(child, hub))
                moveTreeItem(child, hub);
        }
    } else {
        // Each round dissolves one hub directly below the server. With hub A holding hub B holding
        // a device, the first round lifts B with its device and removes A, the second lifts the
        // device and removes B, and the third finds no hub and ends.
        for (;;) {
            wxTreeItemId hub;
            for (size_t i = 0, n = tree.childCount(server); i < n && !hub.IsOk(); ++i) {
                wxTreeItemId c = tree.childAt(server, i);
                if (isHubNode(c))
                    hub = c;
            }
            if (!hub.IsOk())
                break;
            while (tree.childCount(hub) > 0)
                moveTreeItem(tree.childAt(hub, 0), server);
            removeNode(hub);
        }
    }
    // relabelTree changes texts in place without moving nodes, hence the sort after it.
    for (size_t i = 0, n = tree.childCount(server); i < n; ++i)
        relabelTree(tree.childAt(server, i));
    sortTreeRecursively(server);
    tree.expandAll(server);
    tree.refresh();
}
