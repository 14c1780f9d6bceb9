#include "usbdevice/LinuxClientDriver.h"

#include <unistd.h>

#include <wx/app.h>

#include "core/EventBus.h"
#include "core/Events.h"
#include "core/KernelPaths.h"

LinuxClientDriver::LinuxClientDriver(LocalApplication* app) : application(app)
{
    wxTheApp->Bind(wxEVT_THREAD, &LinuxClientDriver::handleStopClientDriver, this, EVT_STOP_CLIENT_DRIVER);
    bound = true;
}

LinuxClientDriver::~LinuxClientDriver()
{
    unbindAll();
}

void LinuxClientDriver::unbindAll()
{
    if (!bound || !wxTheApp)
        return;
    wxTheApp->Unbind(wxEVT_THREAD, &LinuxClientDriver::handleStopClientDriver, this, EVT_STOP_CLIENT_DRIVER);
    bound = false;
}

size_t LinuxClientDriver::attachedDeviceCount()
{
    std::lock_guard<std::mutex> lock(attachedPortsLock);
    return attachedPorts.size();
}

void LinuxClientDriver::handleStopClientDriver(wxThreadEvent&)
{
    unbindAll();
    {
        std::lock_guard<std::mutex> lock(attachedPortsLock);
        attachedPorts.clear();
    }
    postEvent(EVT_STOP_CONNECTIONS);
}

bool preloadClientDriver()
{
    return ::access(kernelPath("/sys/bus/platform/drivers/vhci_hcd").c_str(), F_OK) == 0;
}
