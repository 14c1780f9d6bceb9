/*
 * Runs the kernel device monitor on its own thread and ends it through a stop flag and an eventfd.
 */
#include "core/Controller.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <wx/log.h>

#include "core/KernelDeviceMonitor.h"

Controller::Controller(const wxString& logOpt, LocalApplication* app, bool admin)
    : logOption(logOpt), application(app), adminMode(admin)
{
    monitorWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    try {
        monitorThread = std::thread([this] { linuxMonitoringThreadRoutine(monitorStop, monitorWake); });
    } catch (const std::system_error& e) {
        // The controller goes on without a monitor; the thread is then not joinable and the
        // destructor skips the join.
        wxLogError("Kernel device monitor thread could not be started: %s", e.what());
    }
}

Controller::~Controller()
{
    // Set before the wake-up, so the woken thread finds it.
    monitorStop = true;
    if (monitorWake >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(monitorWake, &one, sizeof(one));
    }
    if (monitorThread.joinable())
        monitorThread.join();
    // Closed only after the join, as the thread uses it until then.
    if (monitorWake >= 0)
        ::close(monitorWake);
}
