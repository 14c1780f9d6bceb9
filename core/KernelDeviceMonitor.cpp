#include "core/KernelDeviceMonitor.h"

#include <chrono>
#include <thread>

void linuxMonitoringThreadRoutine(std::atomic<bool>& stop)
{
    // The uevent watcher arrives with the device-node matching; until then only the stop
    // contract is kept.
    while (!stop)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}
