#include "kvmip/manager/LocalKvmManager.h"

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
    if (!kvmip)
        kvmip = std::make_unique<KVMIP>(environment, viewerFactory, dongleFactory);
}

void LocalKvmManager::stop()
{
    kvmip.reset();
}

std::unique_ptr<KvmManagerComponent> makeHeadlessKvmManager(LocalApplication& application,
                                                            KvmDongleFactory dongleFactory)
{
    return std::make_unique<LocalKvmManager>(application, &HeadlessKvmViewer::create, std::move(dongleFactory));
}
