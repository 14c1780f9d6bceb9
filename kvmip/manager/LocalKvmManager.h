#pragma once
// The KVM manager as the running client holds it: created when the client starts, ended
// before the connections close.

#include <memory>

#include "core/Subsystems.h"
#include "kvmip/manager/KVMIP.h"
#include "kvmip/manager/KvmEnvironment.h"

class LocalKvmManager : public KvmManagerComponent {
public:
    LocalKvmManager(LocalApplication& application, KvmViewerFactory viewerFactory, KvmDongleFactory dongleFactory);
    ~LocalKvmManager() override;
    void start() override;
    void stop() override;
    // Null while stopped.
    KVMIP* getKVMIP() const { return kvmip.get(); }
    KvmEnvironment& getEnvironment() { return environment; }

private:
    LocalKvmEnvironment environment;
    KvmViewerFactory viewerFactory;
    KvmDongleFactory dongleFactory;
    std::unique_ptr<KVMIP> kvmip;
};

// The serial link's emulator and ATX dongle objects.
std::unique_ptr<wxEvtHandler> makeSerialDongle(Application& application, const OsDeviceBoundEventPayload& bound,
                                               KvmDeviceKind kind);

// The daemon's manager (LocalApplication::setKvmManagerFactory): viewers without a window,
// the serial link's dongles.
std::unique_ptr<KvmManagerComponent> makeHeadlessKvmManager(LocalApplication& application,
                                                            KvmDongleFactory dongleFactory = makeSerialDongle);
