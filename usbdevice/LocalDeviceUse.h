#pragma once
// The device-use logic wired to the real application object: its configuration, its
// connection table, its run modes and client driver, and hooks run through the shell.

#include <chrono>
#include <memory>

#include "core/Subsystems.h"
#include "usbdevice/DeviceUse.h"

class LocalApplication;

class LocalDeviceUseHost : public DeviceUseHost {
public:
    explicit LocalDeviceUseHost(LocalApplication& application) : app(application) {}

    Application& settings() override;
    bool deleteSetting(const wxString& key) override;
    DeviceLookup lookupDevice(uint16_t connectionId, uint32_t address) override;
    std::vector<ConnectionSnapshot> snapshotConnections() override;
    bool ensureClientDriver() override;
    bool passesForeignStops() override;
    bool qualifyByName() override;
    bool qualifyByInterface() override;
    void runHook(const wxString& name, const wxString& command) override;

    // "/General/HookTimeoutSec" (default 60): how long a hook may run before it is stopped.
    std::chrono::milliseconds hookTimeLimit();

protected:
    LocalApplication& app;
};

class DeviceUseModule : public DeviceUseLogic {
public:
    DeviceUseModule(LocalApplication& application, std::unique_ptr<DeviceUseHost> host);
    void start() override { logic.start(); }
    void stop() override { logic.stop(); }
    DeviceUse& deviceUse() { return logic; }

private:
    std::unique_ptr<DeviceUseHost> host;
    DeviceUse logic;
};

// The factory handed to the core (AppComponents::makeDeviceUse).
std::unique_ptr<DeviceUseLogic> makeDeviceUse(LocalApplication& application);
