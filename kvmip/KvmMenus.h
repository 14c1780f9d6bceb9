#pragma once
// The KVM entries of the device tree's menus: the device menu's View / Stop Viewing label,
// USB port power cycle, grouping, ATX buttons and dongle firmware items, and the hub
// menu's hub-control submenu for the maker's hub. Every submenu added to a shared menu is
// removed again when that popup closes. Menu actions carry (connection id, address) and
// look the device up again when they run, so a device gone meanwhile is skipped. Main
// thread only.

#include <cstdint>
#include <vector>

#include <wx/event.h>
#include <wx/menu.h>
#include <wx/string.h>
#include <wx/weakref.h>

class DeviceEvent;
class DeviceTreeItemData;
class HubManager;
class KvmEnvironment;
class wxFrame;
class wxWindow;

class KvmMenus : public wxEvtHandler {
public:
    KvmMenus(KvmEnvironment& environment, HubManager& hubManager, uint16_t vendorId);
    ~KvmMenus() override;

    // The device menu's callback (the window's device-activate registry).
    void buildContextMenu(bool administratorMode, DeviceTreeItemData* item, wxMenu* menu, wxFrame* parent,
                          const wxString& selection);
    // The hub menu's callback (the window's device-menu registry).
    void buildHubControlMenu(DeviceTreeItemData* hub, DeviceTreeItemData* parentHub, wxMenu* menu);

    // Group actions on a selection text ("<connection id>|<address>" joined by ",").
    void groupTogether(const wxString& selection, uint16_t connectionId, wxWindow* parent);
    void renameGroup(const wxString& selection, uint16_t connectionId, wxWindow* parent);
    void ungroup(const wxString& selection, uint16_t connectionId);
    // Sets the nickname of every selected device still known; a name with a comma is refused.
    void applyGroupName(const wxString& selection, const wxString& name);
    void updateEmulatorFirmware(uint16_t connectionId, uint32_t address);
    void updateATXFirmware(uint16_t connectionId, uint32_t address);

    // The selection text's keys in order; malformed keys are left out.
    struct Key {
        uint16_t connectionId;
        uint32_t address;
    };
    static std::vector<Key> parseSelection(const wxString& selection);

private:
    bool isMakersHub(const DeviceEvent& device) const;
    // Appends submenu under itemId (replacing one left from an earlier build) and removes
    // it again when the popup of menu closes.
    void appendRemovable(wxMenu* menu, int itemId, const wxString& label, wxMenu* submenu);
    void handleMenuClose(wxMenuEvent& event);
    // Destroys what earlier builds added to menu.
    void removeAdded(wxMenu* menu);
    void askGroupName(const wxString& selection, const wxString& defaultName, const wxString& prompt,
                      wxWindow* parent);

    struct Added {
        wxWeakRef<wxMenu> menu;
        int itemId;
    };

    KvmEnvironment& environment;
    HubManager& hubManager;
    const uint16_t vendorId;
    std::vector<Added> added;
    std::vector<wxWeakRef<wxMenu>> watchedMenus;
};
