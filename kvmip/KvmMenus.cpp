/*
 * Fills popup menus that belong to the window and takes its own entries out again. A build first
 * clears what an earlier one left in that menu, then hangs complete submenus in it through
 * appendRemovable, which records menu and item id and listens for the close. Click handlers work
 * on copied ids, addresses and selection text: they post an event, call the hub manager, or enter
 * the group functions, which end in applyGroupName. The records of added entries and watched menus
 * hold weak references, since a menu may be destroyed before this object.
 */
#include "kvmip/KvmMenus.h"

#include <algorithm>

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/tokenzr.h>
#include <wx/xrc/xmlres.h>

#include "core/AppPayloads.h"
#include "core/DeviceEvent.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "core/Translation.h"
#include "gui/QXTextEntryDialog.h"
#include "gui/TreeItemData.h"
#include "kvmip/manager/HubManager.h"
#include "kvmip/manager/KvmDevices.h"
#include "kvmip/manager/KvmEnvironment.h"
#include "kvmip/manager/KvmTexts.h"

namespace {
constexpr const char* kCaption = "Quorvex Client";
// Ports are numbered from 1, so the hub menu offers 1 to 4 under each power action.
constexpr uint8_t kHubPorts = 4;

// Both tests are needed: the state alone only says that someone uses the device, and the matching
// UUIDs say that it is bound through the connection it is listed under.
bool inUseHere(const DeviceEvent& d)
{
    return isDeviceInUse(d.state) && d.boundConnectionUUID == d.connectionUUID;
}
}  // namespace

KvmMenus::KvmMenus(KvmEnvironment& environment, HubManager& hubManager, uint16_t vendorId)
    : environment(environment), hubManager(hubManager), vendorId(vendorId)
{
}

KvmMenus::~KvmMenus()
{
    // Nothing of ours stays in a menu that outlives us: its handlers would call a freed object.
    for (Added& a : added) {
        // The weak reference turns null when the menu was destroyed, and its items went with it.
        if (!a.menu)
            continue;
        // Destroy frees the item together with its submenu, and so the handlers bound to that
        // submenu that captured this.
        if (wxMenuItem* item = a.menu->FindChildItem(a.itemId))
            a.menu->Destroy(item);
    }
    // Unbind finds the binding only with the same event, method and object that appendRemovable
    // passed to Bind.
    for (auto& menu : watchedMenus) {
        if (menu)
            menu->Unbind(wxEVT_MENU_CLOSE, &KvmMenus::handleMenuClose, this);
    }
}

// Example: "3|17,x|5,3|18" gives {3, 17} and {3, 18}; the middle entry is dropped because "x" is
// no number. The result may be empty, so callers check before they use the first key.
std::vector<KvmMenus::Key> KvmMenus::parseSelection(const wxString& selection)
{
    std::vector<Key> keys;
    // wxTOKEN_STRTOK skips empty tokens: "3|17,,3|18" has two entries and an empty selection has
    // none.
    wxStringTokenizer entries(selection, ",", wxTOKEN_STRTOK);
    while (entries.HasMoreTokens()) {
        const wxString entry = entries.GetNextToken();
        unsigned long connectionId = 0, address = 0;
        // The split is at the first bar, so "3|17|9" leaves "17|9" as the address, which ToULong
        // rejects because it must consume the whole text.
        const wxString first = entry.BeforeFirst('|');
        const wxString second = entry.AfterFirst('|');
        // The range checks keep the casts below from wrapping: connection 65536 is left out
        // instead of turning into 0. The address check matters where unsigned long has 64 bits.
        if (!entry.Contains("|") || !first.ToULong(&connectionId) || !second.ToULong(&address) ||
            connectionId > 0xFFFF || address > 0xFFFFFFFFul)
            continue;
        keys.push_back({uint16_t(connectionId), uint32_t(address)});
    }
    return keys;
}

// The kind depends on the vendor id given at construction as well as on the device's own ids.
bool KvmMenus::isMakersHub(const DeviceEvent& device) const
{
    return kvmDeviceKind(vendorId, device.idVendor, device.idProduct) == KvmDeviceKind::Hub;
}

// The menu owns submenu once it is appended, so callers build it with new and never delete it.
// Handlers should be bound to the submenu, so that they disappear with it.
void KvmMenus::appendRemovable(wxMenu* menu, int itemId, const wxString& label, wxMenu* submenu)
{
    // Later lookups go by item id, so one menu must not hold two items with the same id.
    if (wxMenuItem* old = menu->FindChildItem(itemId))
        menu->Destroy(old);
    menu->Append(itemId, label, submenu);
    // Records of destroyed menus are pruned here, otherwise both lists would grow with each
    // short-lived popup menu.
    added.erase(std::remove_if(added.begin(), added.end(), [](const Added& a) { return !a.menu; }), added.end());
    added.push_back({menu, itemId});
    watchedMenus.erase(std::remove_if(watchedMenus.begin(), watchedMenus.end(),
                                      [](const wxWeakRef<wxMenu>& m) { return !m; }),
                       watchedMenus.end());
    // One binding per menu is enough; a second one would run the close handler twice for the same
    // popup.
    if (std::none_of(watchedMenus.begin(), watchedMenus.end(), [&](const wxWeakRef<wxMenu>& m) { return m == menu; })) {
        menu->Bind(wxEVT_MENU_CLOSE, &KvmMenus::handleMenuClose, this);
        watchedMenus.emplace_back(menu);
    }
}

void KvmMenus::handleMenuClose(wxMenuEvent& event)
{
    // Skipped so that other handlers of the same close still run.
    event.Skip();
    wxMenu* closed = event.GetMenu();
    // A submenu's own close arrives while its parent menu is still open.
    if (closed && std::none_of(watchedMenus.begin(), watchedMenus.end(),
                               [&](const wxWeakRef<wxMenu>& m) { return m == closed; }))
        return;
    // With a known menu, the records of other menus are kept. If the event carries no menu, the
    // test on closed fails for each record and the entries of all live menus are detached.
    std::vector<Added> keep;
    for (Added& a : added) {
        if (!a.menu)
            continue;
        if (closed && a.menu != closed) {
            keep.push_back(a);
            continue;
        }
        wxMenuItem* item = a.menu->FindChildItem(a.itemId);
        // A replaced item leaves its old record behind, so the same menu and id can be listed
        // twice. The second lookup finds nothing and the record is simply dropped.
        if (!item)
            continue;
        // The chosen item's event comes after the close: detach now, free it afterwards.
        wxMenuItem* detached = a.menu->Remove(item);
        // Remove hands ownership of the item to us. The lambda captures just the pointer, so it
        // does not need this object when it runs, and deleting the item deletes its submenu too.
        wxTheApp->CallAfter([detached]() { delete detached; });
    }
    added = std::move(keep);
}

// Unlike the close handler this frees items at once: it runs at the start of a build, before the
// popup is shown. Records of other live menus stay.
void KvmMenus::removeAdded(wxMenu* menu)
{
    std::vector<Added> keep;
    for (Added& a : added) {
        if (!a.menu)
            continue;
        if (a.menu != menu) {
            keep.push_back(a);
            continue;
        }
        if (wxMenuItem* item = menu->FindChildItem(a.itemId))
            menu->Destroy(item);
    }
    added = std::move(keep);
}

// Four steps follow each other: the label of the share item, the port power submenu, the grouping
// submenu and the dongle submenu. The port and grouping steps do not ask whether the device is in
// use, while the dongle step needs it in use here. A null item still clears old entries first.
void KvmMenus::buildContextMenu(bool, DeviceTreeItemData* item, wxMenu* menu, wxFrame* parent,
                                const wxString& selection)
{
    if (!menu)
        return;
    // A build without a close in between (the window prepares a menu it then does not
    // show) must not leave the entries of another device behind.
    removeAdded(menu);
    if (!item)
        return;
    const KvmDeviceKind kind = kvmDeviceKind(vendorId, item->idVendor, item->idProduct);
    const bool usedHere = inUseHere(*item);
    // Copies for the handlers below, which therefore do not depend on the tree item still existing
    // when the user clicks.
    const uint16_t connectionId = item->connectionId;
    const uint32_t address = item->address;

    // The existing item is relabelled in place. A card in use through another connection matches
    // neither branch and keeps the label the window gave it.
    if (kind == KvmDeviceKind::CaptureCard && menu->FindItem(XRCID("shareMenuItem"))) {
        if (!isDeviceInUse(item->state))
            menu->SetLabel(XRCID("shareMenuItem"), kvmText("VIEW_MENU_ITEM"));
        else if (usedHere)
            menu->SetLabel(XRCID("shareMenuItem"), kvmText("STOP_VIEWING_MENU_ITEM"));
    }

    DeviceEvent hub;
    // A parent hub address of 0 means there is no hub to look up. The posted event carries the
    // address of the device itself, not that of the hub or a port number.
    if (item->parentHubAddress != 0 && environment.findDevice(connectionId, item->parentHubAddress, hub) &&
        isMakersHub(hub)) {
        auto* ppMenu = new wxMenu;
        ppMenu->Append(XRCID("powerCyclePort"), translate("POWER_CYCLE_TEXT"));
        ppMenu->Bind(wxEVT_MENU, [connectionId, address](wxCommandEvent&) {
            postEvent(EVT_POWER_CYCLE_PORT, QualifiedAddressPayload(address, connectionId));
        }, XRCID("powerCyclePort"));
        appendRemovable(menu, XRCID("ppMenu"), translate("USB_PORT_TEXT"), ppMenu);
    }

    const std::vector<Key> keys = parseSelection(selection);
    // For an empty list all_of is true without calling the lambda, so front() is not touched.
    // "3|17,4|17" spans two connections and gets no grouping submenu.
    const bool oneServer = std::all_of(keys.begin(), keys.end(),
                                       [&](const Key& k) { return k.connectionId == keys.front().connectionId; });
    if (keys.size() > 1 && oneServer) {
        bool sameGroup = true;
        wxString first;
        // A group is a set of devices with the same nickname. "desk", "desk" is one group; "desk",
        // "lab" is not; two devices without a nickname are not either, because the first name must
        // not be empty. The loop ends at the first mismatch.
        for (size_t i = 0; i < keys.size() && sameGroup; ++i) {
            const wxString nickname = environment.deviceNickname(keys[i].connectionId, keys[i].address);
            if (i == 0)
                first = nickname;
            sameGroup = !first.empty() && nickname == first;
        }
        auto* groupingMenu = new wxMenu;
        wxWindow* owner = parent;
        if (sameGroup) {
            groupingMenu->Append(XRCID("renameGroupMenuItem"), kvmText("RENAME_GROUP_MENU_ITEM"));
            groupingMenu->Append(XRCID("ungroupMenuItem"), kvmText("UNGROUP_MENU_ITEM"));
            groupingMenu->Bind(wxEVT_MENU, [this, selection, connectionId, owner](wxCommandEvent&) {
                renameGroup(selection, connectionId, owner);
            }, XRCID("renameGroupMenuItem"));
            groupingMenu->Bind(wxEVT_MENU, [this, selection, connectionId](wxCommandEvent&) {
                ungroup(selection, connectionId);
            }, XRCID("ungroupMenuItem"));
        } else {
            groupingMenu->Append(XRCID("groupMenuItem"), kvmText("GROUP_TOGETHER_MENU_ITEM"));
            groupingMenu->Bind(wxEVT_MENU, [this, selection, connectionId, owner](wxCommandEvent&) {
                groupTogether(selection, connectionId, owner);
            }, XRCID("groupMenuItem"));
        }
        appendRemovable(menu, XRCID("groupingMenu"), kvmText("GROUPING_MENU_ITEM"), groupingMenu);
    }

    // The dongle actions address one device, so a selection of several ends here, as does a device
    // not in use here.
    if (keys.size() > 1 || !usedHere)
        return;
    if (kind == KvmDeviceKind::AtxDongle) {
        auto* atxMenu = new wxMenu;
        struct Press {
            const char* name;
            const char* label;
            int event;
        };
        for (const Press& p : {Press {"atxPressReset", "Short Press Reset Button", EVT_KVM_ATX_PRESS_RESET},
                               Press {"atxPressPowerShort", "Short Press Power Button", EVT_KVM_ATX_PRESS_POWER_SHORT},
                               Press {"atxPressPowerLong", "Long Press Power Button", EVT_KVM_ATX_PRESS_POWER_LONG}}) {
            atxMenu->Append(XRCID(p.name), p.label);
            // Copied because p refers to a loop element that is gone when the handler runs.
            const int id = p.event;
            atxMenu->Bind(wxEVT_MENU, [id, connectionId, address](wxCommandEvent&) {
                postEvent(id, QualifiedAddressPayload(address, connectionId));
            }, XRCID(p.name));
        }
        atxMenu->Append(new wxMenuItem(atxMenu, XRCID("atxSeparator"), wxEmptyString, wxEmptyString, wxITEM_SEPARATOR));
        atxMenu->Append(XRCID("updateATXDongleFirmware"), "Update ATX Dongle Firmware...");
        atxMenu->Bind(wxEVT_MENU, [this, connectionId, address](wxCommandEvent&) {
            updateATXFirmware(connectionId, address);
        }, XRCID("updateATXDongleFirmware"));
        appendRemovable(menu, XRCID("atxMenu"), "ATX", atxMenu);
    } else if (kind == KvmDeviceKind::Emulator) {
        auto* emulatorMenu = new wxMenu;
        emulatorMenu->Append(XRCID("updateEmulatorDongleFirmware"), kvmText("UPDATE_EMULATOR_FIRMWARE_MENU_ITEM"));
        emulatorMenu->Bind(wxEVT_MENU, [this, connectionId, address](wxCommandEvent&) {
            updateEmulatorFirmware(connectionId, address);
        }, XRCID("updateEmulatorDongleFirmware"));
        appendRemovable(menu, XRCID("emulatorMenu"), kvmText("EMULATOR_MENU_ITEM"), emulatorMenu);
    }
}

void KvmMenus::buildHubControlMenu(DeviceTreeItemData* hubItem, DeviceTreeItemData*, wxMenu* menu)
{
    if (!menu)
        return;
    // Done before the hub check, so another maker's hub does not show entries left from an earlier
    // build.
    removeAdded(menu);
    if (!hubItem || !isMakersHub(*hubItem))
        return;
    const uint16_t connectionId = hubItem->connectionId;
    const uint32_t hubAddress = hubItem->address;
    auto* control = new wxMenu;
    struct Power {
        const char* menuName;
        const char* itemPrefix;
        const char* label;
        int mode;  // 0 cycle, 1 off, 2 on
    };
    // Each row becomes a submenu with one item per port. The item name is prefix plus port number:
    // row "powerOff" and port 3 give "powerOffPort3".
    for (const Power& p : {Power {"powerCycle", "powerCyclePort", "POWER_CYCLE_TEXT", 0},
                           Power {"powerOff", "powerOffPort", "POWER_OFF_TEXT", 1},
                           Power {"powerOn", "powerOnPort", "POWER_ON_TEXT", 2}}) {
        auto* ports = new wxMenu;
        for (uint8_t port = 1; port <= kHubPorts; ++port) {
            // XRCID returns the same id for the same name, so repeated builds reuse their ids.
            const int id = XRCID(wxString::Format("%s%u", p.itemPrefix, unsigned(port)));
            ports->Append(id, wxString::Format("%s %u", translate("PORT_TEXT"), unsigned(port)));
            const int mode = p.mode;
            ports->Bind(wxEVT_MENU, [this, mode, connectionId, hubAddress, port](wxCommandEvent&) {
                // Mode 0 has its own call; otherwise the last argument tells on from off, so mode
                // 1 passes false and mode 2 passes true. These handlers use this, which is why the
                // destructor takes the submenu out.
                if (mode == 0)
                    hubManager.powerCyclePort(connectionId, hubAddress, port);
                else
                    hubManager.switchPortPower(connectionId, hubAddress, port, mode == 2);
            }, id);
        }
        control->Append(XRCID(p.menuName), translate(p.label), ports);
    }
    control->Append(new wxMenuItem(control, XRCID("groupSeparator"), wxEmptyString, wxEmptyString, wxITEM_SEPARATOR));
    control->Append(XRCID("flexHub"), translate("ATTACH_TO_ALT_HOST_TEXT"));
    control->Append(XRCID("rebootHub"), translate("REBOOT_HUB_TEXT"));
    control->Bind(wxEVT_MENU, [connectionId, hubAddress](wxCommandEvent&) {
        postEvent(EVT_KVM_HUB_FLEX_CONNECT, QualifiedAddressPayload(hubAddress, connectionId));
    }, XRCID("flexHub"));
    control->Bind(wxEVT_MENU, [connectionId, hubAddress](wxCommandEvent&) {
        postEvent(EVT_KVM_HUB_REBOOT, QualifiedAddressPayload(hubAddress, connectionId));
    }, XRCID("rebootHub"));
    appendRemovable(menu, XRCID("qxHubControl"), translate("HUB_CONTROL_TEXT"), control);
}

// Runs a modal dialog; cancelling changes nothing. An empty name confirmed with OK is applied as
// well, with the same effect as ungroup.
void KvmMenus::askGroupName(const wxString& selection, const wxString& defaultName, const wxString& prompt,
                            wxWindow* parent)
{
    QXTextEntryDialog dialog(parent, prompt, kCaption, defaultName);
    if (dialog.ShowModal() != wxID_OK)
        return;
    applyGroupName(selection, dialog.GetValue());
}

// Suggests a name: the nickname of the first capture card in the selection, and if that is empty
// or there is no card, the first nickname that is not empty. With an unnamed card, "lab" and
// "desk" in this order the suggestion is "lab".
void KvmMenus::groupTogether(const wxString& selection, uint16_t, wxWindow* parent)
{
    wxString name;
    const std::vector<Key> keys = parseSelection(selection);
    for (const Key& k : keys) {
        DeviceEvent d;
        if (environment.findDevice(k.connectionId, k.address, d) &&
            kvmDeviceKind(vendorId, d.idVendor, d.idProduct) == KvmDeviceKind::CaptureCard) {
            name = d.nickname;
            break;
        }
    }
    for (size_t i = 0; i < keys.size() && name.empty(); ++i)
        name = environment.deviceNickname(keys[i].connectionId, keys[i].address);
    askGroupName(selection, name, kvmText("ENTER_GROUP_NAME_LABEL"), parent);
}

// The menu offers this only when the selected nicknames agree, so the first one stands for the
// group. A selection without a usable key starts with an empty name.
void KvmMenus::renameGroup(const wxString& selection, uint16_t, wxWindow* parent)
{
    const std::vector<Key> keys = parseSelection(selection);
    const wxString name = keys.empty() ? wxString() : environment.deviceNickname(keys[0].connectionId, keys[0].address);
    askGroupName(selection, name, kvmText("ENTER_NEW_GROUP_NAME_LABEL"), parent);
}

// An empty nickname dissolves the group, as sharing a nickname is all that makes one.
void KvmMenus::ungroup(const wxString& selection, uint16_t)
{
    applyGroupName(selection, wxString());
}

void KvmMenus::applyGroupName(const wxString& selection, const wxString& name)
{
    // Selections and other lists of the client are comma-separated.
    if (name.Contains(",")) {
        // Refused before the loop, so no device is renamed while others keep their old name.
        postEvent(EVT_DISPLAY_SINGLE_MESSAGE_BOX,
                  MessageBoxEvent("Group name cannot contain a comma", wxOK | wxICON_EXCLAMATION));
        return;
    }
    for (const Key& k : parseSelection(selection)) {
        DeviceEvent d;
        // The lookup also supplies the vendor, product and serial the payload needs, which the
        // selection text does not hold.
        if (!environment.findDevice(k.connectionId, k.address, d))
            continue;
        postEvent(EVT_SET_DEVICE_NICKNAME,
                  SetDeviceNicknamePayload(k.address, k.connectionId, d.idVendor, d.idProduct, d.deviceSerial, name));
    }
}

// Passes a file name pattern, not one file name; the ATX variant below differs only in that
// pattern.
void KvmMenus::updateEmulatorFirmware(uint16_t connectionId, uint32_t address)
{
    postEvent(EVT_KVM_DONGLE_FIRMWARE_UPDATE,
              AddressConnIdStringPayload(address, connectionId, "emulator_firmware_*_update.cab"));
}

void KvmMenus::updateATXFirmware(uint16_t connectionId, uint32_t address)
{
    postEvent(EVT_KVM_DONGLE_FIRMWARE_UPDATE,
              AddressConnIdStringPayload(address, connectionId, "atx_firmware_*_update.cab"));
}
