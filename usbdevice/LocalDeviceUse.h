#pragma once
// The device-use logic wired to the real application object: its configuration, its
// connection table, its run modes and client driver, and hooks run through the shell.

#include <functional>
#include <memory>
#include <vector>

#include "core/Subsystems.h"
#include "usbdevice/DeviceUse.h"

class LocalApplication;

class LocalDeviceUseHost : public DeviceUseHost {
public:
    // Hooks run on runner (the client's own runner in the program).
    LocalDeviceUseHost(LocalApplication& application, HookRunner& runner) : app(application), hooks(runner) {}

    Application& settings() override;
    bool deleteSetting(const wxString& key) override;
    DeviceLookup lookupDevice(uint16_t connectionId, uint32_t address) override;
    std::vector<ConnectionSnapshot> snapshotConnections() override;
    bool ensureClientDriver() override;
    bool passesForeignStops() override;
    wxString debugMarker() override;
    bool qualifyByName() override;
    bool qualifyByInterface() override;
    void runHooks(std::vector<HookCall> calls, const HookEnvironment& env, std::function<void()> done) override;
    // Ends the running hook and drops the queued ones (final shutdown step).
    void stopHooks() { hooks.stop(); }

protected:
    LocalApplication& app;
    HookRunner& hooks;
};

class DeviceUseModule : public DeviceUseLogic {
public:
    DeviceUseModule(LocalApplication& application, std::unique_ptr<LocalDeviceUseHost> host);
    void start() override { logic.start(); }
    void stop() override
    {
        logic.stop();
        host->stopHooks();
    }
    DeviceUse& deviceUse() { return logic; }

private:
    std::unique_ptr<LocalDeviceUseHost> host;
    DeviceUse logic;
};

// The factory handed to the core (AppComponents::makeDeviceUse).
std::unique_ptr<DeviceUseLogic> makeDeviceUse(LocalApplication& application);
