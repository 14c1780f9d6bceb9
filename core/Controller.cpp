#include "core/Controller.h"

#include <wx/log.h>

#include "core/KernelDeviceMonitor.h"

Controller::Controller(const wxString& logOpt, LocalApplication* app, bool admin)
    : logOption(logOpt), application(app), adminMode(admin)
{
    try {
        monitorThread = std::thread([this] { linuxMonitoringThreadRoutine(monitorStop); });
    } catch (const std::system_error& e) {
        wxLogError("Kernel device monitor thread could not be started: %s", e.what());
    }
}

Controller::~Controller()
{
    monitorStop = true;
    if (monitorThread.joinable())
        monitorThread.join();
}
