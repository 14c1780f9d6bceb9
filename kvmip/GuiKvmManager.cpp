/*
 * Adds device-tree menus to the local KVM manager for programs with a GUI. Starting brings up the
 * base manager first, then creates the menus and posts their handlers to the application as
 * events; stopping withdraws the handlers and drops the menus before the base manager ends. The
 * address of one owner object ties the registrations to their later removal.
 */
#include "kvmip/GuiKvmManager.h"

#include "core/EventBus.h"
#include "core/LocalApplication.h"
#include "core/Events.h"
#include "core/Translation.h"
#include "gui/GUIController.h"
#include "kvmip/KvmResource.h"
#include "kvmip/viewer/KVMViewer.h"

namespace {
// Wraps the callable in a thread event and queues it for the application. When checkPost refuses
// the post, nothing is allocated and the registration is silently dropped.
template <class F>
void postRegistration(int id, F callable, wxObject* owner)
{
    if (!eventbus_detail::checkPost(id, PayloadKind::Callable, nullptr))
        return;
    auto* event = new wxThreadEvent(wxEVT_THREAD, id);
    event->SetPayload(std::move(callable));
    event->SetEventObject(owner);
    eventbus_detail::queueToApp(event);
}
}  // namespace

void registerKvmMenus(const std::shared_ptr<KvmMenus>& menus, wxObject* owner)
{
    // The handlers hold only a weak reference, so being registered does not keep the menus alive.
    // A handler called after stop() has released them finds nothing to lock and does nothing,
    // which covers the time until the unregister events are handled. While a call runs, its lock
    // keeps the menus in existence.
    std::weak_ptr<KvmMenus> weak = menus;
    postRegistration(EVT_REGISTER_DEVICE_ACTIVATE_HANDLER,
                     GUIController::DeviceMenuHandler([weak](bool admin, DeviceTreeItemData* item, wxMenu* menu,
                                                             wxFrame* parent, const wxString& selection) {
                         if (auto m = weak.lock())
                             m->buildContextMenu(admin, item, menu, parent, selection);
                     }),
                     owner);
    postRegistration(EVT_REGISTER_DEVICE_MENU_HANDLER,
                     GUIController::HubMenuHandler([weak](DeviceTreeItemData* hub, DeviceTreeItemData* parentHub,
                                                          wxMenu* menu) {
                         if (auto m = weak.lock())
                             m->buildHubControlMenu(hub, parentHub, menu);
                     }),
                     owner);
}

// Must get the same owner pointer as the registration, since these events carry nothing else to
// identify the handlers.
void unregisterKvmMenus(wxObject* owner)
{
    postObjectEvent(EVT_UNREGISTER_DEVICE_ACTIVATE_HANDLER, owner);
    postObjectEvent(EVT_UNREGISTER_DEVICE_MENU_HANDLER, owner);
}

GuiKvmManager::GuiKvmManager(LocalApplication& application, KvmViewerFactory viewerFactory,
                             KvmDongleFactory dongleFactory)
    : LocalKvmManager(application, std::move(viewerFactory), std::move(dongleFactory))
{
}

GuiKvmManager::~GuiKvmManager()
{
    // Inside a destructor this runs this class's own stop(), while its members still exist. It
    // also runs after an explicit stop().
    stop();
}

void GuiKvmManager::start()
{
    LocalKvmManager::start();
    // A repeated start must not register a second set of handlers, and without a KVMIP object
    // there is no hub manager to build menus from.
    if (menus || !getKVMIP())
        return;
    loadKvmResource(currentLanguage());
    KVMIP& kvmip = *getKVMIP();
    menus = std::make_shared<KvmMenus>(getEnvironment(), kvmip.getHubManager(), kvmip.getVendorId());
    registerKvmMenus(menus, &registrationOwner);
}

void GuiKvmManager::stop()
{
    // Makes unregistering happen once per registration, however often stop() is called. The menus
    // were built from the KVMIP's hub manager, so they go before the base class stops.
    if (menus) {
        unregisterKvmMenus(&registrationOwner);
        menus.reset();
    }
    LocalKvmManager::stop();
    // The viewers ended with the manager; their streams close on threads of their own,
    // which must not outlive the program.
    waitForCaptureCloses(std::chrono::seconds(5));
}

std::unique_ptr<KvmManagerComponent> makeGuiKvmManager(LocalApplication& application)
{
    return makeGuiKvmManager(application, KVMViewer::factory(application));
}

std::unique_ptr<KvmManagerComponent> makeGuiKvmManager(LocalApplication& application, KvmViewerFactory viewerFactory,
                                                       KvmDongleFactory dongleFactory)
{
    return std::make_unique<GuiKvmManager>(application, std::move(viewerFactory), std::move(dongleFactory));
}
