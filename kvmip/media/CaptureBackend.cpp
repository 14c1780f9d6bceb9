#include "kvmip/media/CaptureBackend.h"

int CaptureBackend::findDevice(const std::string& uniqueId)
{
    const int n = deviceCount();
    for (int i = 0; i < n; ++i) {
        if (deviceUniqueId(i) == uniqueId)
            return i;
    }
    return -1;
}
