/*
 * Builds the main window with its device tree and menus, then drives them from thread events. The
 * constructor loads the resources, wraps the tree in a model, prunes the menus and binds one table
 * of handlers on the application object; stop() walks the same table to unbind them. Several menu
 * handlers only change a setting or post another event. Four registries hold callables keyed by
 * the registering object, and the icon registry is consulted through a hook in the tree model.
 * start() shows the window, and the destructor calls stop() before it frees anything.
 */
#include "gui/GUIController.h"

#include <wx/display.h>
#include <wx/filesys.h>
#include <wx/fs_mem.h>
#include <wx/image.h>
#include <wx/imagpng.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/notifmsg.h>
#include <wx/generic/notifmsg.h>
#include <wx/settings.h>
#include <wx/xrc/xmlres.h>

#include "core/AppPayloads.h"
#include "core/EmbeddedResource.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Globals.h"
#include "core/LocalApplication.h"
#include "core/Translation.h"
#include "gui/CustomLogViewerController.h"
#include "gui/DeviceTreeModel.h"
#include "gui/EmbeddedBitmap.h"
#include "gui/MainFrame.h"
#include "gui/MenuPruning.h"
#include "gui/QXTreeCtrl.h"
#include "gui/UserInterfaceResource.h"

namespace {
// Default hide list in RDP mode; a configured HideMenuItems value replaces it and is not added to
// it.
const char* const kRdpHiddenItems =
    "AUTOUSE_ALL_DEVICES_MENU_ITEM,AUTO_USE_DEVICES_ON_HUB_MENU_ITEM,AUTO_USE_DEVICE_MENU_ITEM,"
    "AUTO_USE_PORT_MENU_ITEM,AUTO_USE_DEVICE_PORT_MENU_ITEM";

void ensurePngHandler()
{
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
        wxImage::AddHandler(new wxPNGHandler);
}
}

// The constructor and stop() share this table because Unbind finds a binding only when handler,
// sink and id match those given to Bind.
const std::vector<GUIController::ThreadBinding>& GUIController::threadBindings()
{
    // Bound in this order, unbound in the same order. Events of the dialogs and menus not
    // built yet are left to the code that builds them.
    static const std::vector<ThreadBinding> bindings = {
        {EVT_CONNECTION_CHANGED, &GUIController::handleConnectionEvent},
        {EVT_DEVICE_CHANGED, &GUIController::handleDeviceEvent},
        {EVT_SHOW_MAIN_WINDOW, &GUIController::handleRaiseMainFrame},
        {EVT_SET_TREE_ROOT_LABEL, &GUIController::handleSetRootLabel},
        {EVT_DISPLAY_SINGLE_MESSAGE_BOX, &GUIController::handleDisplaySingleMessageBox},
        {EVT_DISPLAY_COALESCABLE_MESSAGE_BOX, &GUIController::handleDisplayCoalescableMessageBox},
        {EVT_HOT_KEYS_CHANGED, &GUIController::handleHotKeysChanged},
        {EVT_OS_SERIAL_DEVICE_BOUND, &GUIController::handleOsDeviceBound},
        {EVT_OS_VIDEO_DEVICE_BOUND, &GUIController::handleOsDeviceText},
        {EVT_SHOW_NOTIFICATION, &GUIController::handleShowNotification},
        {EVT_DISMISS_NOTIFICATION, &GUIController::handleCloseNotification},
        {EVT_SET_DEVICE_BACKGROUND_COLOUR, &GUIController::handleSetItemBackgroundColour},
        {EVT_SET_DEVICE_FONT, &GUIController::handleSetItemFont},
        {EVT_SET_DEVICE_STATUS_TEXT, &GUIController::handleSetItemSuffix},
        {EVT_TOGGLE_SHOW_HUBS, &GUIController::handleRebuildServerTree},
        {EVT_SET_BACKGROUND_COLOUR_BY_VENDOR_CONTAINER, &GUIController::handleSetBackgroundColourByVendor},
        {EVT_REGISTER_DEVICE_MENU_HANDLER, &GUIController::handleRegisterHubMenuCallback},
        {EVT_UNREGISTER_DEVICE_MENU_HANDLER, &GUIController::handleUnregisterCallback},
        {EVT_REGISTER_DEVICE_ACTIVATE_HANDLER, &GUIController::handleRegisterDeviceMenuCallback},
        {EVT_UNREGISTER_DEVICE_ACTIVATE_HANDLER, &GUIController::handleUnregisterCallback},
        {EVT_REGISTER_DEVICE_EVENT_HANDLER, &GUIController::handleRegisterDeviceIconCallback},
        {EVT_UNREGISTER_DEVICE_EVENT_HANDLER, &GUIController::handleUnregisterCallback},
        {EVT_REGISTER_DEVICE_BOUND_FILTER, &GUIController::handleRegisterOsDeviceBoundFilter},
        {EVT_UNREGISTER_DEVICE_BOUND_FILTER, &GUIController::handleUnregisterCallback},
        {EVT_EMULATE_DEVICE_DISCONNECT, &GUIController::handleEmulateDeviceDisconnect},
        {EVT_SET_DEVICE_ICON, &GUIController::handleSetItemImage},
        {EVT_SHOW_ABOUT_DIALOG, &GUIController::handleShowAboutDialog},
        {EVT_SHOW_STATISTICS, &GUIController::handleShowStatistics},
        {EVT_SHOW_MANAGE_IGNORES, &GUIController::handleShowManageIgnores},
        {EVT_START_SERVER_ADMIN, &GUIController::handleOpenServerAdmin},
    };
    return bindings;
}

GUIController::GUIController(const wxString& logTarget, LocalApplication* application, bool admin)
    : Controller(logTarget, application, admin), app(application), administratorMode(admin)
{
    ensurePngHandler();
    loadUserInterfaceResource(currentLanguage());

    auto* frame = new MainFrame;
    wxXmlResource::Get()->LoadFrame(frame, nullptr, "mainFrame");
    mainFrame = frame;
    startMinimized = app->startMinimized;
    if (wxTheApp) {
        wxTheApp->SetTopWindow(frame);
        // Deleting the top window ends the main loop; hiding it, as handleFrameClose does, leaves
        // the program running.
        wxTheApp->SetExitOnFrameDelete(true);
    }

    tree = XRCCTRL(*frame, "treeCtrl", QXTreeCtrl);
    if (!tree) {
        // The resource did not load: a plain tree keeps the window usable.
        tree = new QXTreeCtrl;
        tree->Create(frame, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTR_DEFAULT_STYLE | wxTR_MULTIPLE);
    }
    tree->SetFont(wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT));
    tree->setConnectingText(translate("CONNECTING_HUB"));
    model = std::make_unique<DeviceTreeModel>(*tree, app);
    // The hook reads the registry at each call, so handlers registered later take part. They all
    // get the same image pointer, so one can overwrite another's choice, and the map's order is
    // unspecified.
    model->setIconHook([this](const DeviceEvent& record, int* image) {
        for (auto& entry : deviceIconHandlers)
            entry.second(record, image);
    });

    rootMenu = wxXmlResource::Get()->LoadMenu("RootMenu");
    serverMenu = wxXmlResource::Get()->LoadMenu("ServerMenu");
    deviceMenu = wxXmlResource::Get()->LoadMenu("DeviceMenu");
    hubMenu = wxXmlResource::Get()->LoadMenu("HubMenu");

    wxString hideList = app->configReadString("/General/HideMenuItems", app->rdpMode ? kRdpHiddenItems : "");
    // The comma goes in only after existing text: "A,B" becomes "A,B," plus the translated name,
    // while an empty list becomes the name alone.
    hideList += (hideList.empty() ? "" : ",") + translate("HOTKEYS_EVENT_HANDLER_MENU_ITEM");
    wxString showList = app->configReadString("/General/ShowMenuItems", "");
    auto tr = [](const wxString& key) { return translate(key); };
    hideMenuItems(rootMenu, "RootMenu", hideList, showList, tr);
    hideMenuItems(serverMenu, "ServerMenu", hideList, showList, tr);
    hideMenuItems(deviceMenu, "DeviceMenu", hideList, showList, tr);
    hideMenuItems(hubMenu, "HubMenu", hideList, showList, tr);
    // The hot-keys item goes whatever its translation looks like.
    if (deviceMenu && deviceMenu->FindItem(XRCID("hotKeysMenuItem"))) {
        // This overload deletes the one item with that id, not the menu.
        deviceMenu->Destroy(XRCID("hotKeysMenuItem"));
        collapseSeparators(deviceMenu);
    }

    logViewer = std::make_unique<CustomLogViewerController>(frame, logTarget);
    logViewer->bindThreadEvents();

    for (const ThreadBinding& b : threadBindings())
        wxTheApp->Bind(wxEVT_THREAD, b.handler, this, b.id);
    bound = true;

    buildImageList();
    wxIcon icon = getEmbeddedBitmap("usb.png");
    if (icon.IsOk())
        frame->SetIcon(icon);
    placeMainFrame();
    if (app->configReadBool("/General/AlwaysOnTop", false))
        frame->SetWindowStyleFlag(frame->GetWindowStyleFlag() | wxSTAY_ON_TOP);
    model->addRoot();
    bindFrameEvents();
    bindMenuEvents();
    // The KVM manager plugs in here through the registries once it exists.
}

// The order matters: stop() cuts off the events first, the log viewer built on the frame goes
// before the frame, and the menus come last. They were loaded without a parent window, so they are
// deleted by hand.
GUIController::~GUIController()
{
    stop();
    logViewer.reset();
    if (listMsgBox)
        delete listMsgBox.get();
    currentNotification.reset();
    hubMenuHandlers.clear();
    deviceMenuHandlers.clear();
    deviceIconHandlers.clear();
    boundDeviceFilters.clear();
    if (mainFrame) {
        mainFrame->Destroy();
        mainFrame = nullptr;
    }
    delete rootMenu;
    // While detached, the Show Hubs item belongs to no menu and must be deleted here. If it is
    // back in the server menu, that menu deletes it, and a delete here would free it twice.
    if (detachedShowHubs && serverMenu && !serverMenu->FindChildItem(detachedShowHubs->GetId()))
        delete detachedShowHubs;
    delete serverMenu;
    delete deviceMenu;
    delete hubMenu;
}

MainFrame* GUIController::getMainFrame() const
{
    return mainFrame;
}

// A picture's index in the tree is its position in kTreeImageNames, so reordering that list
// changes what each index shows.
void GUIController::buildImageList()
{
    wxVector<wxBitmapBundle> images;
    for (const char* name : kTreeImageNames) {
        // The text must outlive its UTF-8 buffer.
        const wxString svg = getEmbeddedResource(name);
        images.push_back(wxBitmapBundle::FromSVG(svg.utf8_str(), wxSize(14, 14)));
    }
    tree->SetImages(images);
}

void GUIController::placeMainFrame()
{
    long width = app->configReadLong("/General/MainFrameWidth", 400);
    long height = app->configReadLong("/General/MainFrameHeight", 250);
    mainFrame->SetSize(wxSize(int(width), int(height)));
    mainFrame->SetTitle(kDisplayName);
    long x = app->configReadLong("/General/MainFrameX", 0);
    long y = app->configReadLong("/General/MainFrameY", 0);
    // The default position 0,0 fails the first test, so a window with no saved position is
    // centred. A saved 0,120 is centred too, while 300,200 is used if a display covers that point,
    // which rules out a monitor since removed.
    if (x < 1 || y < 1 || wxDisplay::GetFromPoint(wxPoint(int(x), int(y))) == wxNOT_FOUND)
        mainFrame->Centre(wxBOTH);
    else
        mainFrame->Move(int(x), int(y));
}

void GUIController::bindFrameEvents()
{
    MainFrame* frame = mainFrame;
    frame->Bind(wxEVT_SIZE, &GUIController::handleFrameSize, this);
    frame->Bind(wxEVT_CLOSE_WINDOW, &GUIController::handleFrameClose, this);
    frame->Bind(wxEVT_ACTIVATE, &GUIController::announceMainFrame, this);
    // Tree events travel up from the tree to the frame, where the tree's id filters them, so the
    // tree must exist before this runs.
    frame->Bind(wxEVT_TREE_ITEM_COLLAPSED, &GUIController::handleTreeItemCollapsed, this, tree->GetId());
    frame->Bind(wxEVT_TREE_SEL_CHANGED, &GUIController::handleTreeSelectionChanged, this, tree->GetId());
    frame->Bind(wxEVT_MENU, [](wxCommandEvent&) {}, XRCID("showMacOSDockIconMenuItem"));
    frame->Bind(wxEVT_MENU, &GUIController::handleAutoMinimizeMenuItem, this, XRCID("autoMinimizeMenuItem"));
    frame->Bind(wxEVT_MENU, &GUIController::handleAlwaysOnTopMenuItem, this, XRCID("alwaysOnTopMenuItem"));
    frame->Bind(wxEVT_MENU, &GUIController::handleSystemMessagesMenuItem, this, XRCID("systemMessagesMenuItem"));
    frame->Bind(wxEVT_MENU, &GUIController::handleAboutMenuItem, this, XRCID("aboutMenuItem"));
    frame->Bind(wxEVT_MENU, &GUIController::handleExitMenuItem, this, XRCID("exitMenuItem"));
}

void GUIController::start()
{
    if (!mainFrame)
        return;
    mainFrame->Show();
    // Either the application's flag, copied at construction, or the stored setting is enough to
    // minimise the window.
    if (startMinimized || app->configReadBool("/General/AutoMinimize", false))
        mainFrame->Iconize(true);
}

// The destructor calls this again after an explicit stop; the cleared flag makes that second call
// return at once.
void GUIController::stop()
{
    if (!bound)
        return;
    for (const ThreadBinding& b : threadBindings())
        wxTheApp->Unbind(wxEVT_THREAD, b.handler, this, b.id);
    unbindMenuEvents();
    bound = false;
    if (mainFrame) {
        // The position must be read before Destroy. The size needs no saving here because
        // handleFrameSize stores it on each size event.
        wxPoint pos = mainFrame->GetPosition();
        app->configWriteInt("/General/MainFrameX", pos.x, false);
        app->configWriteInt("/General/MainFrameY", pos.y, false);
        // These handlers go before Destroy so that events sent while the frame is torn down do not
        // come back here.
        mainFrame->Unbind(wxEVT_SIZE, &GUIController::handleFrameSize, this);
        mainFrame->Unbind(wxEVT_CLOSE_WINDOW, &GUIController::handleFrameClose, this);
        mainFrame->Unbind(wxEVT_ACTIVATE, &GUIController::announceMainFrame, this);
        mainFrame->Destroy();
    }
    if (logViewer)
        logViewer->unbindThreadEvents();
}

// The event is not skipped, so the frame's default size handling does not run and Layout has to be
// called here.
void GUIController::handleFrameSize(wxSizeEvent& event)
{
    if (mainFrame)
        mainFrame->Layout();
    wxSize size = event.GetSize();
    app->configWriteInt("/General/MainFrameWidth", size.GetWidth(), false);
    app->configWriteInt("/General/MainFrameHeight", size.GetHeight(), false);
}

// An ordinary close only hides the window, ready for handleRaiseMainFrame to show again. A close
// that cannot be vetoed is passed on, so the default handling destroys the frame.
void GUIController::handleFrameClose(wxCloseEvent& event)
{
    if (event.CanVeto()) {
        event.Veto();
        if (mainFrame)
            mainFrame->Hide();
    } else {
        event.Skip();
    }
}

// Runs on gaining and on losing activation alike. GUIApplication::handleSetMainFrameId stores the
// id of the window carried here, and its raise handler later looks that id up.
void GUIController::announceMainFrame(wxActivateEvent&)
{
    postObjectEvent(EVT_SET_RAISE_WINDOW, mainFrame.get());
}

// Answers the event GUIApplication posts when it has no recorded window or can no longer find it.
void GUIController::handleRaiseMainFrame(wxThreadEvent&)
{
    if (!mainFrame)
        return;
    mainFrame->Show();
    mainFrame->Iconize(false);
    mainFrame->Raise();
}

// The stored setting, not the window style, decides which way to toggle, and it is written even
// when the frame is gone. Only the stay-on-top bit changes; the other style bits are kept.
void GUIController::handleAlwaysOnTopMenuItem(wxCommandEvent&)
{
    bool onTop = !app->configReadBool("/General/AlwaysOnTop", false);
    app->configWriteBool("/General/AlwaysOnTop", onTop);
    if (mainFrame) {
        long style = mainFrame->GetWindowStyleFlag();
        mainFrame->SetWindowStyleFlag(onTop ? (style | wxSTAY_ON_TOP) : (style & ~long(wxSTAY_ON_TOP)));
    }
}

// Only the stored setting changes; start() is what acts on it, so the window now on screen stays
// as it is.
void GUIController::handleAutoMinimizeMenuItem(wxCommandEvent&)
{
    app->configWriteBool("/General/AutoMinimize", !app->configReadBool("/General/AutoMinimize", false));
}

void GUIController::handleSystemMessagesMenuItem(wxCommandEvent&)
{
    postEvent(EVT_SHOW_LOG_VIEWER);
}

void GUIController::handleAboutMenuItem(wxCommandEvent&)
{
    postEvent(EVT_SHOW_ABOUT_DIALOG);
}

void GUIController::handleExitMenuItem(wxCommandEvent&)
{
    postEvent(EVT_APP_EXIT_REQUEST, AppExitRequestPayload(1));
}

void GUIController::handleHotKeysChanged(wxThreadEvent&) {}

namespace {
// A registration whose object is already known keeps the first callable; an event that
// carries anything but the callable is ignored.
template <class F>
void registerCallable(std::unordered_map<wxObject*, F>& registry, const wxThreadEvent& event)
{
    const wxAny& any = eventbus_detail::PayloadPeek::of(event);
    wxObject* owner = event.GetEventObject();
    // CheckType compares exact types: the event must carry F itself, and a bare lambda with the
    // same signature is refused.
    if (!owner || !any.CheckType<F>())
        return;
    F callable = any.As<F>();
    // An empty std::function would throw when called, so it is not stored. To replace a callable,
    // its owner must unregister first, because emplace leaves an existing entry alone.
    if (callable)
        registry.emplace(owner, std::move(callable));
}
}

// The event names differ from the registries: the DEVICE_MENU_HANDLER pair serves the hub menu
// map, and the DEVICE_ACTIVATE_HANDLER pair serves the device menu map.
void GUIController::handleRegisterHubMenuCallback(wxThreadEvent& event)
{
    registerCallable(hubMenuHandlers, event);
}

void GUIController::handleRegisterDeviceMenuCallback(wxThreadEvent& event)
{
    registerCallable(deviceMenuHandlers, event);
}

void GUIController::handleRegisterDeviceIconCallback(wxThreadEvent& event)
{
    registerCallable(deviceIconHandlers, event);
}

void GUIController::handleRegisterOsDeviceBoundFilter(wxThreadEvent& event)
{
    registerCallable(boundDeviceFilters, event);
}

// One handler serves four events, and the event id picks the map. An owner present in several maps
// needs one event for each. The pointer is only a key and is not dereferenced here; erasing an
// unknown one changes nothing.
void GUIController::handleUnregisterCallback(wxThreadEvent& event)
{
    wxObject* owner = event.GetEventObject();
    switch (event.GetId()) {
    case EVT_UNREGISTER_DEVICE_MENU_HANDLER: hubMenuHandlers.erase(owner); break;
    case EVT_UNREGISTER_DEVICE_ACTIVATE_HANDLER: deviceMenuHandlers.erase(owner); break;
    case EVT_UNREGISTER_DEVICE_EVENT_HANDLER: deviceIconHandlers.erase(owner); break;
    case EVT_UNREGISTER_DEVICE_BOUND_FILTER: boundDeviceFilters.erase(owner); break;
    default: break;
    }
}
