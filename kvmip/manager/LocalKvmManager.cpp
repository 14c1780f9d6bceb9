/*
 * Owns the KVM manager object between start and stop, and chooses the dongle class for each device
 * kind when the serial factory is used.
 */
#include "kvmip/manager/LocalKvmManager.h"

#include "kvmip/link/ATXDongle.h"
#include "kvmip/link/EmulatorDongle.h"
#include "kvmip/manager/HeadlessKvmViewer.h"

LocalKvmManager::LocalKvmManager(LocalApplication& application, KvmViewerFactory viewerFactory,
                                 KvmDongleFactory dongleFactory)
    : environment(application), viewerFactory(std::move(viewerFactory)), dongleFactory(std::move(dongleFactory))
{
}

LocalKvmManager::~LocalKvmManager()
{
    stop();
}

void LocalKvmManager::start()
{
    // A second start keeps the running object. The factories are passed without std::move, so they
    // are still there for a start after a stop.
    if (!kvmip)
        kvmip = std::make_unique<KVMIP>(environment, viewerFactory, dongleFactory);
}

void LocalKvmManager::stop()
{
    // Harmless when already stopped, so the destructor can follow an explicit stop.
    kvmip.reset();
}

std::unique_ptr<wxEvtHandler> makeSerialDongle(Application& application, const OsDeviceBoundEventPayload& bound,
                                               KvmDeviceKind kind)
{
    switch (kind) {
    case KvmDeviceKind::Emulator:
        return Dongle::create<EmulatorDongle>(application, bound);
    case KvmDeviceKind::AtxDongle:
        return Dongle::create<ATXDongle>(bound);
    // Capture cards, hubs and generic serial devices have no dongle object here; callers must
    // expect null.
    default:
        return nullptr;
    }
}

std::unique_ptr<KvmManagerComponent> makeHeadlessKvmManager(LocalApplication& application,
                                                            KvmDongleFactory dongleFactory)
{
    return std::make_unique<LocalKvmManager>(application, &HeadlessKvmViewer::create, std::move(dongleFactory));
}
