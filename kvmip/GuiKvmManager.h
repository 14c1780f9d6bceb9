#pragma once
// The KVM manager of the window: the toolkit-free manager plus its window half (the KVM
// dialog resource, the device menu and hub menu entries, registered with the window's
// registries while it runs).

#include <memory>

#include "kvmip/KvmMenus.h"
#include "kvmip/manager/LocalKvmManager.h"

class GuiKvmManager : public LocalKvmManager {
public:
    GuiKvmManager(LocalApplication& application, KvmViewerFactory viewerFactory, KvmDongleFactory dongleFactory);
    ~GuiKvmManager() override;
    void start() override;
    void stop() override;
    // Null while stopped.
    KvmMenus* getMenus() const { return menus.get(); }

private:
    // The registered callables hold this, not the menus: a popup after stop finds nothing.
    std::shared_ptr<KvmMenus> menus;
    wxEvtHandler registrationOwner;
};

// The window's manager (LocalApplication::setKvmManagerFactory in window mode): viewer
// windows on the kernel's capture devices, the serial link's dongles.
std::unique_ptr<KvmManagerComponent> makeGuiKvmManager(LocalApplication& application);
// The same with other viewers (a window viewer on scripted capture devices, say) or dongles.
std::unique_ptr<KvmManagerComponent> makeGuiKvmManager(LocalApplication& application, KvmViewerFactory viewerFactory,
                                                       KvmDongleFactory dongleFactory = makeSerialDongle);

// Registers the menus' callables with the window's registries under owner; the callables
// hold only a weak reference to the menus.
void registerKvmMenus(const std::shared_ptr<KvmMenus>& menus, wxObject* owner);
void unregisterKvmMenus(wxObject* owner);
