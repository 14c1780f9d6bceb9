#pragma once
// The desktop front end: the main window with the device tree, its menus (loaded and
// pruned here, shown by the popup-menu code), message boxes, notifications and the
// System Messages window. Every change reaches it as a thread event on the main thread.

#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include <wx/treebase.h>
#include <wx/weakref.h>

#include "core/Controller.h"
#include "core/DeviceEvent.h"
#include "core/RequestPayloads.h"
#include "gui/StatisticsViewer.h"
#include "gui/TreeItemData.h"

class wxMenu;
class wxFrame;
class wxDialog;
class wxListCtrl;
class wxThreadEvent;
class wxCommandEvent;
class wxCloseEvent;
class wxSizeEvent;
class wxActivateEvent;
class wxTreeEvent;
class wxMenuEvent;
class wxKeyEvent;
class wxGenericNotificationMessage;
class LocalApplication;
class MainFrame;
class QXTreeCtrl;
class DeviceTreeModel;
class CustomLogViewerController;

class GUIController : public Controller {
public:
    using HubMenuHandler = std::function<void(DeviceTreeItemData*, DeviceTreeItemData*, wxMenu*)>;
    using DeviceMenuHandler = std::function<void(bool, DeviceTreeItemData*, wxMenu*, wxFrame*, const wxString&)>;
    using DeviceIconHandler = std::function<void(DeviceEvent, int*)>;
    using BoundDeviceFilter = std::function<bool(OsDeviceBoundEventPayload)>;

    GUIController(const wxString& logTarget, LocalApplication* application, bool administratorMode);
    ~GUIController() override;

    void start() override;
    void stop() override;

    // Main window.
    void handleFrameSize(wxSizeEvent& event);
    void handleFrameClose(wxCloseEvent& event);
    void announceMainFrame(wxActivateEvent& event);
    void handleRaiseMainFrame(wxThreadEvent& event);
    void handleAlwaysOnTopMenuItem(wxCommandEvent& event);
    void handleAutoMinimizeMenuItem(wxCommandEvent& event);
    void handleSystemMessagesMenuItem(wxCommandEvent& event);
    void handleAboutMenuItem(wxCommandEvent& event);
    void handleExitMenuItem(wxCommandEvent& event);

    // Device tree (thread events).
    void handleConnectionEvent(wxThreadEvent& event);
    void handleDeviceEvent(wxThreadEvent& event);
    void handleSetRootLabel(wxThreadEvent& event);
    void handleRebuildServerTree(wxThreadEvent& event);
    void handleOsDeviceBound(wxThreadEvent& event);
    void handleOsDeviceText(wxThreadEvent& event);
    void handleSetItemBackgroundColour(wxThreadEvent& event);
    void handleSetItemFont(wxThreadEvent& event);
    void handleSetItemSuffix(wxThreadEvent& event);
    void handleSetItemImage(wxThreadEvent& event);
    void handleSetBackgroundColourByVendor(wxThreadEvent& event);
    void handleEmulateDeviceDisconnect(wxThreadEvent& event);
    void handleHotKeysChanged(wxThreadEvent& event);
    // Device tree (toolkit events).
    void handleTreeSelectionChanged(wxTreeEvent& event);
    void handleTreeItemCollapsed(wxTreeEvent& event);

    // Messages.
    void handleDisplaySingleMessageBox(wxThreadEvent& event);
    void handleDisplayCoalescableMessageBox(wxThreadEvent& event);
    void handleListMsgBoxOk(wxCommandEvent& event);
    void handleShowNotification(wxThreadEvent& event);
    void handleCloseNotification(wxThreadEvent& event);

    // Dialogs. The menus open them through these entry points; a server or device is named
    // by its key and looked up in the tree, so a stale menu never reaches a freed node.
    void showServerProperties(uint16_t connectionId);
    void showDeviceProperties(uint16_t connectionId, uint32_t address);
    void showAdvancedSettings();
    void showAbout();
    void showManualServers();
    void showReverseClients(uint16_t connectionId);
    void showIgnoredDevices(uint16_t connectionId);
    void showLatencyStatistics();
    void handleShowAboutDialog(wxThreadEvent& event);
    void handleShowStatistics(wxThreadEvent& event);
    void handleShowManageIgnores(wxThreadEvent& event);
    void handleStatisticsViewerClose(wxCloseEvent& event);
    StatisticsViewer* getStatisticsViewer() const;

    // Server administration: asks the server for its administration window (the server
    // properties dialog's Configure button) and runs it when the server's document arrives.
    void showServerAdministration(int connectionId);
    void handleOpenServerAdmin(wxThreadEvent& event);

    // Registries through which the KVM part extends menus, icons and bound devices.
    void handleRegisterHubMenuCallback(wxThreadEvent& event);
    void handleRegisterDeviceMenuCallback(wxThreadEvent& event);
    void handleRegisterDeviceIconCallback(wxThreadEvent& event);
    void handleRegisterOsDeviceBoundFilter(wxThreadEvent& event);
    void handleUnregisterCallback(wxThreadEvent& event);

    // Popup menus and device actions.
    void handleTreeContextMenu(wxTreeEvent& event);
    void handleTreeItemActivated(wxTreeEvent& event);
    void showPopupMenu(const wxTreeItemId& item);
    // The menu states for one showing, without popping it up (showServerMenu/showDeviceMenu
    // call them first; the tests look at the result).
    void prepareRootMenu();
    void prepareServerMenu(const ConnectionTreeItemData& server);
    void prepareDeviceMenu(const DeviceTreeItemData& device);
    void useDevice();
    void postToggleAutoUse(int eventId);
    void handleAutoFindMenuItem(wxCommandEvent& event);
    void handleAutoShareAllMenuItem(wxCommandEvent& event);
    void handleAutoShareServerMenuItem(wxCommandEvent& event);
    void handleShareServerMenuItem(wxCommandEvent& event);
    void handleShowHubsMenuItem(wxCommandEvent& event);
    void handleAvailableGadgets(wxThreadEvent& event);
    void removeSendToMenu(wxMenuEvent& event);
    void restoreShowHubsItem(wxMenuEvent& event);
    // The selected devices as "<connection id>|<address>" joined by ",".
    wxString selectionListText() const;

    // Device prompts and keys.
    void askIgnoreDevice();
    void askCustomEvent();
    void handleDisplayNicknameChangeDialog(wxThreadEvent& event);
    void handleKeyDown(wxKeyEvent& event);
    void handleRequestDevicePassword(wxThreadEvent& event);
    const wxString& getLastCustomEvent() const { return lastCustomEvent; }

    MainFrame* getMainFrame() const;
    QXTreeCtrl* getTree() const { return tree; }
    DeviceTreeModel& getTreeModel() { return *model; }
    CustomLogViewerController* getLogViewer() const { return logViewer.get(); }
    wxDialog* getListMsgBox() const;
    int getListMsgBoxRows() const { return listMsgBoxRows; }
    wxGenericNotificationMessage* getCurrentNotification() const { return currentNotification.get(); }
    wxMenu* getRootMenu() const { return rootMenu; }
    wxMenu* getServerMenu() const { return serverMenu; }
    wxMenu* getDeviceMenu() const { return deviceMenu; }
    wxMenu* getHubMenu() const { return hubMenu; }
    const std::unordered_map<wxObject*, HubMenuHandler>& getHubMenuHandlers() const { return hubMenuHandlers; }
    const std::unordered_map<wxObject*, DeviceMenuHandler>& getDeviceMenuHandlers() const { return deviceMenuHandlers; }
    const std::unordered_map<wxObject*, DeviceIconHandler>& getDeviceIconHandlers() const { return deviceIconHandlers; }
    const std::unordered_map<wxObject*, BoundDeviceFilter>& getBoundDeviceFilters() const { return boundDeviceFilters; }

    // Rows kept in the message list; the oldest go first beyond this.
    static constexpr int kMaxListRows = 500;

private:
    struct ThreadBinding {
        int id;
        void (GUIController::*handler)(wxThreadEvent&);
    };
    static const std::vector<ThreadBinding>& threadBindings();

    void buildImageList();
    void placeMainFrame();
    void bindFrameEvents();
    void buildListMsgBox();
    wxTreeItemId deviceItemFor(uint32_t address, uint16_t connectionId);
    void bindMenuEvents();
    void unbindMenuEvents();
    // Copies of the selected nodes' data, taken before anything modal can change the tree.
    std::vector<DeviceTreeItemData> selectedDevices() const;
    std::vector<ConnectionTreeItemData> selectedServers() const;
    // The device's current data when its node still exists.
    const DeviceTreeItemData* liveDevice(uint16_t connectionId, uint32_t address) const;
    wxString serverKeyOf(const wxString& name, const wxString& serial, const wxString& interfaceName) const;
    bool ruleOn(const wxString& key) const;
    void disconnectUser(const DeviceTreeItemData& device);
    void showNextPasswordRequest();

    LocalApplication* app;
    bool administratorMode;
    bool startMinimized = false;
    wxWeakRef<MainFrame> mainFrame;
    QXTreeCtrl* tree = nullptr;
    std::unique_ptr<DeviceTreeModel> model;
    wxMenu* rootMenu = nullptr;
    wxMenu* serverMenu = nullptr;
    wxMenu* deviceMenu = nullptr;
    wxMenu* hubMenu = nullptr;
    std::unique_ptr<CustomLogViewerController> logViewer;
    wxWeakRef<wxDialog> listMsgBox;
    wxListCtrl* listCtrl = nullptr;
    bool listMsgBoxPending = false;
    int listMsgBoxRows = 0;
    std::unique_ptr<wxGenericNotificationMessage> currentNotification;
    std::unordered_map<wxObject*, HubMenuHandler> hubMenuHandlers;
    std::unordered_map<wxObject*, DeviceMenuHandler> deviceMenuHandlers;
    std::unordered_map<wxObject*, DeviceIconHandler> deviceIconHandlers;
    std::unordered_map<wxObject*, BoundDeviceFilter> boundDeviceFilters;
    wxWeakRef<StatisticsViewer> statisticsViewer;
    bool bound = false;

    // The device whose menu is open (a gadget answer for any other device is dropped).
    bool deviceMenuOpen = false;
    uint16_t menuConnectionId = 0;
    uint32_t menuAddress = 0;
    // The Show Hubs item while it is out of the server menu, and where it goes back.
    wxMenuItem* detachedShowHubs = nullptr;
    size_t showHubsPosition = 0;
    wxString lastCustomEvent;
    // Password requests that arrived while a password dialog was open, answered in order.
    std::deque<RequestDevicePasswordPayload> passwordRequests;
    bool passwordDialogOpen = false;
};
