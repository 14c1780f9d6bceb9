// The tree's popup menus and what their items do. Every action leaves as a thread event;
// only Show Hubs and the "never prompt" answer change the configuration here.
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/xrc/xmlres.h>

#include "core/AppPayloads.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Globals.h"
#include "core/LocalApplication.h"
#include "core/Payloads.h"
#include "core/ServerKeys.h"
#include "core/Translation.h"
#include "core/Utilities.h"
#include "gui/DeviceTreeModel.h"
#include "gui/GUIController.h"
#include "gui/MainFrame.h"
#include "gui/QXTreeCtrl.h"
#include "gui/ServerText.h"
#include "usbdevice/DeviceKeys.h"

namespace {
// 9 is the USB class code for hubs. showPopupMenu compares a device's first interface class with
// it to choose between the hub menu and the device menu.
constexpr int kHubClass = 9;
// Bit 2 of a server record's state: the connection is still being made.
constexpr int32_t kServerConnecting = 4;
// Gadget entries looked at per answer; a server cannot grow the menu beyond this.
constexpr int32_t kMaxGadgets = 64;

// True for a device taken by anyone, this client included; inUseHere narrows it down.
bool inUse(const DeviceEvent& d)
{
    return (d.state & kDeviceInUse) != 0;
}

// The in-use bit is tested first, so a free device whose two UUIDs happen to be equal does not
// count as ours.
bool inUseHere(const DeviceEvent& d)
{
    return inUse(d) && d.boundConnectionUUID == d.connectionUUID;
}

// A null menu or an item absent from the menu is passed over quietly, so callers need not know
// which items the loaded menu holds.
void check(wxMenu* menu, const char* name, bool on)
{
    if (menu && menu->FindItem(XRCID(name)))
        menu->Check(XRCID(name), on);
}

void enable(wxMenu* menu, const char* name, bool on)
{
    if (menu && menu->FindItem(XRCID(name)))
        menu->Enable(XRCID(name), on);
}

// The casts make the arguments fit %u whatever the width of the fields. Major 4, minor 6, revision
// 3 gives "4.6.3", the form handed to compareVersions.
wxString versionText(const ConnectionEvent& c)
{
    return wxString::Format("%u.%u.%u", unsigned(c.serverMajor), unsigned(c.serverMinor), unsigned(c.serverRevision));
}
}

// Menu commands are bound on the main frame because a popup's command events travel up from the
// tree to its parent windows. The frame and tree must exist by now, and the menus must be loaded
// too: a menu that is still null here gets no close handler, and the cleanup done on closing would
// not run for it.
void GUIController::bindMenuEvents()
{
    MainFrame* frame = mainFrame;
    frame->Bind(wxEVT_TREE_ITEM_RIGHT_CLICK, &GUIController::handleTreeContextMenu, this, tree->GetId());
    frame->Bind(wxEVT_TREE_ITEM_ACTIVATED, &GUIController::handleTreeItemActivated, this, tree->GetId());
    // A char hook sees a key before the focused control does, so handleKeyDown has to skip the
    // event for keys it does not use.
    frame->Bind(wxEVT_CHAR_HOOK, &GUIController::handleKeyDown, this);
    frame->Bind(wxEVT_MENU, [this](wxCommandEvent&) { showManualServers(); }, XRCID("manualHubsMenuItem"));
    frame->Bind(wxEVT_MENU, [this](wxCommandEvent&) {
        // Only the first selected server is used; with no server selected the loop body never runs
        // and nothing happens.
        for (const ConnectionTreeItemData& s : selectedServers()) {
            showReverseClients(s.connectionId);
            break;
        }
    }, XRCID("reverseClientsMenuItem"));
    frame->Bind(wxEVT_MENU, &GUIController::handleAutoFindMenuItem, this, XRCID("autoFindMenuItem"));
    frame->Bind(wxEVT_MENU, [this](wxCommandEvent&) { postToggleAutoUse(EVT_TOGGLE_AUTO_USE_DEVICE_PORT); },
                XRCID("autoShareDevicePortMenuItem"));
    frame->Bind(wxEVT_MENU, &GUIController::handleAutoShareAllMenuItem, this, XRCID("autoShareAllMenuItem"));
    frame->Bind(wxEVT_MENU, &GUIController::handleAutoShareServerMenuItem, this, XRCID("autoShareServerMenuItem"));
    frame->Bind(wxEVT_MENU, &GUIController::handleShareServerMenuItem, this, XRCID("shareServerMenuItem"));
    frame->Bind(wxEVT_MENU, [this](wxCommandEvent&) { postToggleAutoUse(EVT_TOGGLE_AUTO_USE_PORT); },
                XRCID("autoSharePortMenuItem"));
    frame->Bind(wxEVT_MENU, [this](wxCommandEvent&) { postToggleAutoUse(EVT_TOGGLE_AUTO_USE_DEVICE); },
                XRCID("autoShareDeviceMenuItem"));
    frame->Bind(wxEVT_MENU, [this](wxCommandEvent&) { useDevice(); }, XRCID("shareMenuItem"));
    frame->Bind(wxEVT_MENU, [this](wxCommandEvent&) {
        for (const ConnectionTreeItemData& s : selectedServers()) {
            showServerProperties(s.connectionId);
            break;
        }
    }, XRCID("serverPropertiesMenuItem"));
    // One handler serves both the device menu and the hub menu. It shows the first selected device
    // only.
    auto deviceProperties = [this](wxCommandEvent&) {
        for (const DeviceTreeItemData& d : selectedDevices()) {
            showDeviceProperties(d.connectionId, d.address);
            break;
        }
    };
    frame->Bind(wxEVT_MENU, deviceProperties, XRCID("devicePropertiesMenuItem"));
    frame->Bind(wxEVT_MENU, deviceProperties, XRCID("hubDevicePropertiesMenuItem"));
    frame->Bind(wxEVT_MENU, [this](wxCommandEvent&) { showAdvancedSettings(); }, XRCID("settingsMenuItem"));
    frame->Bind(wxEVT_MENU, [this](wxCommandEvent&) { askCustomEvent(); }, XRCID("deviceCustomEventHandlerMenuItem"));
    frame->Bind(wxEVT_MENU, [this](wxCommandEvent&) { askIgnoreDevice(); }, XRCID("ignoreDeviceMenuItem"));
    frame->Bind(wxEVT_MENU, &GUIController::handleShowHubsMenuItem, this, XRCID("showHubsMenuItem"));
    if (deviceMenu)
        deviceMenu->Bind(wxEVT_MENU_CLOSE, &GUIController::removeSendToMenu, this);
    if (serverMenu)
        serverMenu->Bind(wxEVT_MENU_CLOSE, &GUIController::restoreShowHubsItem, this);
    // These three sit on the application object, so destroying the frame does not remove them;
    // unbindMenuEvents takes them off explicitly.
    wxTheApp->Bind(wxEVT_THREAD, &GUIController::handleAvailableGadgets, this, EVT_GET_GADGETS_ACK);
    wxTheApp->Bind(wxEVT_THREAD, &GUIController::handleDisplayNicknameChangeDialog, this,
                   EVT_DISPLAY_NICKNAME_CHANGE_DIALOG);
    wxTheApp->Bind(wxEVT_THREAD, &GUIController::handleRequestDevicePassword, this, EVT_REQUEST_DEVICE_PASSWORD);
}

// Unbind finds a handler only if event type, method, sink and id are the same as in
// bindMenuEvents, so a change to one of these bindings has to be made in both places.
void GUIController::unbindMenuEvents()
{
    wxTheApp->Unbind(wxEVT_THREAD, &GUIController::handleAvailableGadgets, this, EVT_GET_GADGETS_ACK);
    wxTheApp->Unbind(wxEVT_THREAD, &GUIController::handleDisplayNicknameChangeDialog, this,
                     EVT_DISPLAY_NICKNAME_CHANGE_DIALOG);
    wxTheApp->Unbind(wxEVT_THREAD, &GUIController::handleRequestDevicePassword, this, EVT_REQUEST_DEVICE_PASSWORD);
    if (deviceMenu)
        deviceMenu->Unbind(wxEVT_MENU_CLOSE, &GUIController::removeSendToMenu, this);
    if (serverMenu)
        serverMenu->Unbind(wxEVT_MENU_CLOSE, &GUIController::restoreShowHubsItem, this);
    // The tree's id is read only in this branch, while the frame still exists.
    if (mainFrame) {
        mainFrame->Unbind(wxEVT_CHAR_HOOK, &GUIController::handleKeyDown, this);
        mainFrame->Unbind(wxEVT_TREE_ITEM_RIGHT_CLICK, &GUIController::handleTreeContextMenu, this, tree->GetId());
        mainFrame->Unbind(wxEVT_TREE_ITEM_ACTIVATED, &GUIController::handleTreeItemActivated, this, tree->GetId());
    }
}

// Returns copies, not pointers into the tree, so a caller can loop over them while a dialog is
// open and records change. A copy may be out of date by then, which is why callers that ask
// questions look the device up again with liveDevice. Selected items that are not devices are left
// out.
std::vector<DeviceTreeItemData> GUIController::selectedDevices() const
{
    std::vector<DeviceTreeItemData> out;
    wxArrayTreeItemIds items;
    tree->GetSelections(items);
    for (size_t i = 0; i < items.size(); ++i)
        if (DeviceTreeItemData* d = model->deviceData(items[i]))
            out.push_back(*d);
    return out;
}

// The server counterpart of selectedDevices: in a mixed selection only the server items come back,
// again as copies.
std::vector<ConnectionTreeItemData> GUIController::selectedServers() const
{
    std::vector<ConnectionTreeItemData> out;
    wxArrayTreeItemIds items;
    tree->GetSelections(items);
    for (size_t i = 0; i < items.size(); ++i)
        if (ConnectionTreeItemData* s = model->serverData(items[i]))
            out.push_back(*s);
    return out;
}

// The result points into the tree's own item data and is null when the device has gone. Do not
// keep it across a modal dialog, since the item may be removed meanwhile.
const DeviceTreeItemData* GUIController::liveDevice(uint16_t connectionId, uint32_t address) const
{
    wxTreeItemId item = model->findDeviceItem(connectionId, address);
    return item.IsOk() ? model->deviceData(item) : nullptr;
}

// Rule lookups here and the saved password lookup in handleKeyDown build their server part through
// this one function, so both follow the same two qualify settings and their keys stay comparable.
wxString GUIController::serverKeyOf(const wxString& name, const wxString& serial, const wxString& interfaceName) const
{
    return devicekeys::qualifyServerName(name, serial, interfaceName, app->qualifyByName, app->qualifyByInterface);
}

// A key that is not in the configuration counts as off.
bool GUIController::ruleOn(const wxString& key) const
{
    wxString value;
    return app->configReadString(key, value) && devicekeys::ruleIsOn(value);
}

// Gives one "connection|address" pair per selected device, joined by commas: devices 17 and 18 on
// connection 3 become "3|17,3|18". With no device selected the text is empty.
wxString GUIController::selectionListText() const
{
    wxString text;
    for (const DeviceTreeItemData& d : selectedDevices())
        text += wxString::Format("%s%u|%u", text.empty() ? "" : ",", unsigned(d.connectionId), unsigned(d.address));
    return text;
}

// A click that hits no item opens no menu. The keyboard route, Shift+F10 in handleKeyDown, calls
// showPopupMenu directly.
void GUIController::handleTreeContextMenu(wxTreeEvent& event)
{
    if (event.GetItem().IsOk())
        showPopupMenu(event.GetItem());
}

// The check marks are read afresh from the configuration at each showing, so a change made
// elsewhere appears next time. Auto-find falls back on the running value in app when nothing is
// stored; the others fall back on off.
void GUIController::prepareRootMenu()
{
    check(rootMenu, "autoFindMenuItem", app->configReadBool("/General/AutoFind", app->autoFind));
    check(rootMenu, "autoMinimizeMenuItem", app->configReadBool("/General/AutoMinimize", false));
    check(rootMenu, "autoShareAllMenuItem", app->configReadBool("/AutoShare/All", false));
    check(rootMenu, "alwaysOnTopMenuItem", app->configReadBool("/General/AlwaysOnTop", false));
    check(rootMenu, "showMacOSDockIconMenuItem", app->configReadBool("/General/ShowMacOSDockIcon", false));
}

// Selects the item, then picks one of four menus: root, server, device or hub. Each menu has to be
// prepared before PopupMenu, because that call does not return until the menu is closed.
void GUIController::showPopupMenu(const wxTreeItemId& item)
{
    if (!item.IsOk() || !tree)
        return;
    // The prepare functions count the selection and the menu actions work through it, so the
    // clicked item has to be part of it first.
    tree->SelectItem(item, true);
    if (item == tree->GetRootItem()) {
        prepareRootMenu();
        if (rootMenu)
            tree->PopupMenu(rootMenu);
        return;
    }
    // Items without data of our own type get no menu.
    auto* data = dynamic_cast<TreeItemData*>(tree->GetItemData(item));
    if (!data)
        return;
    if (data->kind == kServerItem) {
        ConnectionTreeItemData server = *static_cast<ConnectionTreeItemData*>(data);
        prepareServerMenu(server);
        if (serverMenu)
            tree->PopupMenu(serverMenu);
        return;
    }
    if (data->kind != kDeviceItem)
        return;
    DeviceTreeItemData device = *static_cast<DeviceTreeItemData*>(data);
    if (device.firstInterfaceClass != kHubClass) {
        prepareDeviceMenu(device);
        if (!deviceMenu)
            return;
        // The flag and the two ids must be set before the request goes out, since
        // handleAvailableGadgets compares the answer with them.
        deviceMenuOpen = true;
        menuConnectionId = device.connectionId;
        menuAddress = device.address;
        // Asked for before the menu opens: the answer is handled while PopupMenu is still running
        // and is added to the open menu.
        postEvent(EVT_GET_GADGETS, QualifiedAddressPayload(device.address, device.connectionId));
        tree->PopupMenu(deviceMenu);
        // From here on a late gadget answer is ignored.
        deviceMenuOpen = false;
        return;
    }
    // A hub: the KVM part may add its items first.
    if (device.idVendor == 0 && device.idProduct == 0)
        return;
    wxTreeItemId server = model->findServerItem(device.connectionId);
    if (!server.IsOk())
        return;
    DeviceTreeItemData* parentHub = nullptr;
    wxTreeItemIdValue cookie;
    // Only the server's direct children are searched, and the loop ends at the first match.
    // Without a match parentHub stays null and is handed on like that.
    for (wxTreeItemId child = tree->GetFirstChild(server, cookie); child.IsOk() && !parentHub;
         child = tree->GetNextChild(server, cookie)) {
        DeviceTreeItemData* c = model->deviceData(child);
        if (!c)
            continue;
        // When no parent container ID is recorded, the parent is matched by address. Otherwise
        // container ID and prefix must both agree, and the address is not looked at.
        if (isAllZero(device.parentHubContainerID) ? c->address == device.parentHubAddress
                                                    : (c->containerID == device.parentHubContainerID &&
                                                       c->containerIDPrefix == device.parentHubContainerIDPrefix))
            parentHub = c;
    }
    // Hub handlers get pointers to the tree's own records, while prepareDeviceMenu gives its
    // handlers a local copy. They also run before hubMenu is tested, so the menu they receive can
    // be null.
    DeviceTreeItemData* hub = model->deviceData(item);
    for (auto& entry : hubMenuHandlers)
        entry.second(hub, parentHub, hubMenu);
    if (hubMenu)
        tree->PopupMenu(hubMenu);
}

// Sets the item states for this server, then takes Show Hubs out of the menu where it does not
// apply. While the item is out, detachedShowHubs is what holds it, until restoreShowHubsItem or
// the next call here puts it back.
void GUIController::prepareServerMenu(const ConnectionTreeItemData& server)
{
    wxArrayTreeItemIds selection;
    // Counts every selected item, not just servers; items that make sense for one target only
    // depend on it.
    const size_t n = tree->GetSelections(selection);
    enable(serverMenu, "reverseClientsMenuItem", n <= 1 && !(server.state & kServerConnecting));
    // The rule for everything covers this server too, so the server item is then shown checked but
    // greyed out.
    const bool allOn = ruleOn(devicekeys::kAutoUseAllKey);
    const bool serverOn =
        ruleOn(devicekeys::serverRuleKey(serverKeyOf(server.serverName, server.serverSerial, server.interfaceName)));
    check(serverMenu, "autoShareServerMenuItem", allOn || serverOn);
    enable(serverMenu, "autoShareServerMenuItem", !allOn);
    enable(serverMenu, "serverPropertiesMenuItem", n <= 1);

    if (!serverMenu)
        return;
    // A showing that ended without its close event leaves the item out: put it back first.
    if (detachedShowHubs && !serverMenu->FindChildItem(detachedShowHubs->GetId())) {
        // The remembered position is cut to the present item count because Insert needs a valid
        // place: position 5 in a menu that now has 4 items becomes 4, the end.
        serverMenu->Insert(std::min(showHubsPosition, serverMenu->GetMenuItemCount()), detachedShowHubs);
        detachedShowHubs = nullptr;
    }
    size_t position = 0;
    wxMenuItem* showHubs = serverMenu->FindChildItem(XRCID("showHubsMenuItem"), &position);
    if (!showHubs)
        return;
    // A true result from compareVersions marks an old server; showNextPasswordRequest stores the
    // same test as oldServer. The item therefore stays only for a single selection on a server
    // that does not count as old against 4.6.3.
    const bool keep = n <= 1 && !compareVersions(versionText(server), "4.6.3");
    if (keep) {
        showHubs->Check(model->showHubs(server.serverSerial));
    } else {
        // Remove, unlike Delete, leaves the item alive and hands it to the caller, so the same
        // object can be inserted again later.
        detachedShowHubs = serverMenu->Remove(showHubs);
        showHubsPosition = position;
    }
}

// Undoes what prepareServerMenu took out, once the server menu itself closes. A close event that
// names no menu is treated as the server menu's.
void GUIController::restoreShowHubsItem(wxMenuEvent& event)
{
    event.Skip();
    // A submenu closing while the server menu stays open must not put the item back yet.
    if (event.GetMenu() && event.GetMenu() != serverMenu)
        return;
    if (detachedShowHubs && !serverMenu->FindChildItem(detachedShowHubs->GetId())) {
        serverMenu->Insert(std::min(showHubsPosition, serverMenu->GetMenuItemCount()), detachedShowHubs);
        // The menu owns the item again; clearing the pointer keeps a later call from inserting it
        // twice.
        detachedShowHubs = nullptr;
    }
}

// Works in a fixed order: rule check marks, share label, removal of an old submenu, and last the
// registered handlers, so that they find the menu already set up.
void GUIController::prepareDeviceMenu(const DeviceTreeItemData& d)
{
    wxArrayTreeItemIds selection;
    const size_t n = tree->GetSelections(selection);
    const wxString key = serverKeyOf(d.serverName, d.serverSerial, d.serverInterfaceName);
    const devicekeys::RuleKeys keys = devicekeys::autoUseRuleKeys(key, d.idVendor, d.idProduct, d.address);
    const bool allOn = ruleOn(keys.all);
    const bool serverOn = ruleOn(keys.server);
    // A rule for everything or for the whole server includes the three narrower ones. With the
    // server rule on and the device rule off, the device item is shown checked and disabled.
    const bool wide = allOn || serverOn;
    check(deviceMenu, "autoShareDevicePortMenuItem", ruleOn(keys.devicePort) || wide);
    check(deviceMenu, "autoShareDeviceMenuItem", ruleOn(keys.device) || wide);
    check(deviceMenu, "autoSharePortMenuItem", ruleOn(keys.port) || wide);
    for (const char* name : {"autoShareDevicePortMenuItem", "autoShareDeviceMenuItem", "autoSharePortMenuItem"})
        enable(deviceMenu, name, n <= 1 && !wide);
    for (const char* name :
         {"hotKeysMenuItem", "ignoreDeviceMenuItem", "deviceCustomEventHandlerMenuItem", "devicePropertiesMenuItem"})
        enable(deviceMenu, name, n <= 1);
    // The selection size does not matter here, because useDevice goes through every selected
    // device.
    enable(deviceMenu, "shareMenuItem", !wide);
    if (deviceMenu && deviceMenu->FindItem(XRCID("shareMenuItem"))) {
        // These four cases follow the branches of useDevice: free, used by us, used by another
        // with administrator rights, used by another without. Change both together or the label
        // will promise something else than the click does.
        const char* label = !inUse(d)           ? "USE_MENU_ITEM"
                            : inUseHere(d)      ? "STOP_USING_MENU_ITEM"
                            : administratorMode ? "DISCONNECT_USER_MENU_ITEM"
                                                : "DEVICE_IN_USE_MENU_ITEM";
        deviceMenu->SetLabel(XRCID("shareMenuItem"), translate(label));
    }
    // A "Send to" submenu left from an earlier showing never carries over to this one.
    if (deviceMenu) {
        // The menu is not on screen yet and no click can be pending, so the old submenu is freed
        // at once, unlike in removeSendToMenu.
        if (wxMenuItem* old = deviceMenu->FindChildItem(XRCID("sendToMenu")))
            delete deviceMenu->Remove(old);
    }
    const wxString list = selectionListText();
    // Handlers take a pointer they could write through, so they get a copy. It is the clicked
    // device, while the list names the whole selection.
    DeviceTreeItemData copy = d;
    for (auto& entry : deviceMenuHandlers)
        entry.second(administratorMode, &copy, deviceMenu, mainFrame.get(), list);
}

// Receives the answer to the request made in showPopupMenu and turns each entry into an item of a
// "Send to" submenu, added while the device menu is on screen.
void GUIController::handleAvailableGadgets(wxThreadEvent& event)
{
    event.Skip();
    auto p = payloadOf<AvailableGadgetsPayload>(event);
    if (!p || p->count <= 0 || !deviceMenu)
        return;
    // Only the answer for the device whose menu is open now: a late one would offer to hand
    // over a device other than the one the user clicked.
    if (!deviceMenuOpen || p->connectionId != menuConnectionId || uint32_t(p->address) != menuAddress)
        return;
    // A second answer during the same showing must not add a second submenu.
    if (deviceMenu->FindChildItem(XRCID("sendToMenu")))
        return;
    // The division drops an incomplete last entry, and the smallest of the three limits wins: a
    // claimed count of 10 with bytes for three and a half entries gives 3, so the loop never reads
    // past the data.
    const size_t whole = p->entries.size() / AvailableGadgetsPayload::kEntrySize;
    const size_t count = std::min<size_t>({size_t(p->count), whole, size_t(kMaxGadgets)});
    if (count == 0)
        return;
    auto* submenu = new wxMenu;
    const unsigned char* bytes = p->entries.data();
    for (size_t i = 0; i < count; ++i) {
        const unsigned char* entry = bytes + i * AvailableGadgetsPayload::kEntrySize;
        // The connection id is stored low byte first: bytes 0x34 0x12 give 0x1234.
        const uint16_t target = uint16_t(entry[0] | (entry[1] << 8));
        // Name and host are 64-byte fields at offsets 2 and 66, so an entry must be at least 130
        // bytes long.
        const wxString name = fixedFieldText(entry + 2, 64);
        const wxString host = fixedFieldText(entry + 66, 64);
        // The id is derived from the target, for example "sendTo7" for connection 7, so it is the
        // same each time that target is listed.
        const int id = XRCID(wxString::Format("sendTo%d", int(target)).utf8_str());
        submenu->Append(id, wxString::Format("%s at %s", menuLabelText(name, 60), menuLabelText(host, 60)));
        const uint32_t address = uint32_t(p->address);
        const uint16_t from = p->connectionId;
        // Bound on the submenu itself, so the handler goes away with it. Everything it needs is
        // captured by value, because the payload is gone by the time of the click.
        submenu->Bind(wxEVT_MENU, [this, address, from, target](wxCommandEvent&) {
            // The device may have gone while its menu was open.
            if (!liveDevice(from, address))
                return;
            SendToGadgetPayload send;
            send.address = address;
            send.myConnectionId = from;
            send.targetConnectionId = target;
            postEvent(EVT_SEND_TO_GADGET, send);
        }, id);
    }
    // The device menu owns the submenu from here on.
    deviceMenu->Append(XRCID("sendToMenu"), "Send to", submenu);
}

// Bound only when deviceMenu exists, so the menu is used without a null test.
void GUIController::removeSendToMenu(wxMenuEvent& event)
{
    event.Skip();
    // The "Send to" submenu's own close arrives while the device menu is still open.
    if (event.GetMenu() && event.GetMenu() != deviceMenu)
        return;
    wxMenuItem* item = deviceMenu->FindChildItem(XRCID("sendToMenu"));
    if (!item)
        return;
    // The chosen item's event comes after this close: detach now, free the submenu later.
    wxMenuItem* detached = deviceMenu->Remove(item);
    // The delayed call captures just the detached item, so it does not depend on this controller;
    // deleting the item frees its submenu too.
    wxTheApp->CallAfter([detached]() { delete detached; });
}

// Activating a server or the root does nothing here; only a focused device is acted on.
void GUIController::handleTreeItemActivated(wxTreeEvent&)
{
    wxTreeItemId focused = tree->GetFocusedItem();
    if (focused.IsOk() && model->deviceData(focused))
        useDevice();
}

// The focused device decides what happens to the whole selection; selected devices in the other
// state are skipped. With three selected, a free one focused and one of the others in use, two use
// requests go out and the third device is left alone.
void GUIController::useDevice()
{
    wxTreeItemId focused = tree->GetFocusedItem();
    DeviceTreeItemData* f = focused.IsOk() ? model->deviceData(focused) : nullptr;
    if (!f)
        return;
    // Kept as a plain value because f points into the tree and may be stale after a question asked
    // inside the loop.
    const bool focusedInUse = inUse(*f);
    for (const DeviceTreeItemData& s : selectedDevices()) {
        // An earlier question may have let records change or remove this device.
        const DeviceTreeItemData* live = liveDevice(s.connectionId, s.address);
        if (!live)
            continue;
        if (inUse(*live) != focusedInUse)
            continue;
        QualifiedAddressPayload target(live->address, live->connectionId);
        if (!focusedInUse) {
            postEvent(EVT_USE_DEVICE, target);
        } else if (inUseHere(*live)) {
            postEvent(EVT_STOP_USING_DEVICE, target);
        } else if (administratorMode) {
            disconnectUser(*live);
        } else {
            // Without administrator rights another user's device cannot be released from here, so
            // its properties are shown instead.
            showDeviceProperties(live->connectionId, live->address);
        }
    }
}

void GUIController::disconnectUser(const DeviceTreeItemData& device)
{
    // The reference comes from liveDevice and may dangle once the dialog has run, so the ids are
    // copied first and used from then on.
    const uint16_t connectionId = device.connectionId;
    const uint32_t address = device.address;
    if (app->configReadBool("/General/KickUserPrompt", true)) {
        const wxString question = wxString::Format(translate("KICK_DEVICE_USER_QUESTION"),
                                                   boundedText(device.clientId, 80), boundedText(device.product, 80));
        wxMessageDialog dialog(mainFrame.get(), question, kDisplayName,
                               wxYES_NO | wxCANCEL | wxICON_QUESTION | wxCENTRE);
        // The labels shift the meaning of the buttons: the Yes result disconnects this time, the
        // No result disconnects and stops asking, and Cancel, labelled as the "no" answer, does
        // nothing.
        dialog.SetYesNoCancelLabels(translate("YES_BUTTON_LABEL"), translate("YES_NEVER_PROMPT_BUTTON_LABEL"),
                                    translate("NO_BUTTON_LABEL"));
        const int answer = dialog.ShowModal();
        if (answer != wxID_YES && answer != wxID_NO)
            return;
        if (answer == wxID_NO)
            app->configWriteBool("/General/KickUserPrompt", false);
        // Still there and still someone else's after the question?
        const DeviceTreeItemData* live = liveDevice(connectionId, address);
        if (!live || !inUse(*live) || inUseHere(*live))
            return;
    }
    postEvent(EVT_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(address, connectionId));
}

// Shared by the device, port and device-port items; the event id alone tells which rule is meant.
// One event goes out for each selected device.
void GUIController::postToggleAutoUse(int eventId)
{
    for (const DeviceTreeItemData& d : selectedDevices()) {
        ToggleAutoUsePayload p;
        p.serverSerial = d.serverSerial;
        p.serverName = d.serverName;
        p.serverInterfaceName = d.serverInterfaceName;
        p.idProduct = d.idProduct;
        p.idVendor = d.idVendor;
        p.address = d.address;
        p.connectionId = d.connectionId;
        p.state = d.state;
        postEvent(eventId, p);
    }
}

// Nothing is stored here; prepareRootMenu reads the setting again at the next showing.
void GUIController::handleAutoFindMenuItem(wxCommandEvent&)
{
    postEvent(EVT_TOGGLE_AUTO_FIND);
}

void GUIController::handleAutoShareAllMenuItem(wxCommandEvent&)
{
    postEvent(EVT_TOGGLE_AUTO_USE_ALL);
}

// The device fields of the payload keep their defaults, since this rule concerns the server as a
// whole.
void GUIController::handleAutoShareServerMenuItem(wxCommandEvent&)
{
    for (const ConnectionTreeItemData& s : selectedServers()) {
        ToggleAutoUsePayload p;
        p.serverSerial = s.serverSerial;
        p.serverName = s.serverName;
        p.serverInterfaceName = s.interfaceName;
        postEvent(EVT_TOGGLE_AUTO_USE_HUB, p);
    }
}

// Goes through the direct children of each selected server and asks for every one that holds
// device data. The server item is looked up again by connection id because the selection consists
// of copies.
void GUIController::handleShareServerMenuItem(wxCommandEvent&)
{
    for (const ConnectionTreeItemData& s : selectedServers()) {
        wxTreeItemId server = model->findServerItem(s.connectionId);
        if (!server.IsOk())
            continue;
        wxTreeItemIdValue cookie;
        for (wxTreeItemId child = tree->GetFirstChild(server, cookie); child.IsOk();
             child = tree->GetNextChild(server, cookie)) {
            if (DeviceTreeItemData* d = model->deviceData(child))
                postEvent(EVT_USE_DEVICE, QualifiedAddressPayload(d->address, d->connectionId));
        }
    }
}

// Acts on the focused server, not on the selection. A setting never stored counts as off, so the
// first use turns it on.
void GUIController::handleShowHubsMenuItem(wxCommandEvent&)
{
    wxTreeItemId focused = tree->GetFocusedItem();
    ConnectionTreeItemData* s = focused.IsOk() ? model->serverData(focused) : nullptr;
    if (!s)
        return;
    // The serial comes from the network: escaped so it cannot leave its key.
    const wxString key = "/General/ShowHubs." + devicekeys::escapeKeyPart(s->serverSerial);
    // Stored before the event is posted, so whoever handles the event and reads the configuration
    // finds the new value.
    app->configWriteBool(key, !app->configReadBool(key, false));
    postIntEvent(EVT_TOGGLE_SHOW_HUBS, s->connectionId);
}
