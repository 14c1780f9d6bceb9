/*
 * Forwards the KVM managers' requests to the running client and turns a missing device, driver or
 * connection manager into an empty string, 0 or false.
 */
#include "kvmip/manager/KvmEnvironment.h"

#include "core/DeviceEvent.h"
#include "core/LocalApplication.h"
#include "core/Subsystems.h"

Application& LocalKvmEnvironment::settings()
{
    return application;
}

wxString LocalKvmEnvironment::deviceNickname(uint16_t connectionId, uint32_t address)
{
    DeviceEvent device;
    if (!application.findDevice(connectionId, address, device))
        return wxString();
    return device.nickname;
}

bool LocalKvmEnvironment::findDevice(uint16_t connectionId, uint32_t address, DeviceEvent& out)
{
    return application.findDevice(connectionId, address, out);
}

uint16_t LocalKvmEnvironment::attachedPort(uint16_t connectionId, uint32_t address)
{
    // The driver may be null; the 0 returned then reads the same as a device that is not attached.
    ClientDriver* driver = application.getClientDriver();
    return driver ? driver->attachedPort(connectionId, address) : 0;
}

bool LocalKvmEnvironment::queueMsg(uint16_t connectionId, Message& msg)
{
    ConnectionManagerBase* manager = application.getConnectionManager();
    // Without a manager the message is left untouched, so it stays the caller's.
    return manager && manager->queueMsg(connectionId, msg);
}
