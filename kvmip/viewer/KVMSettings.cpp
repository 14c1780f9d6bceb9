#include "kvmip/viewer/KVMSettings.h"

KVMSettings::KVMSettings(Application& application, wxWindow*, uint64_t, const std::vector<VideoFormatEntry>&,
                         const OsDeviceBoundEventPayload& captureDevice)
    : application(application), captureDevice(captureDevice)
{
}

KVMSettings::~KVMSettings() = default;

int KVMSettings::showModal()
{
    return 0;
}
