/*
 * Answers the device-use logic's questions from the application object and passes its hooks to a
 * hook runner. Table lookups hand back copies, so what the logic holds may already be outdated
 * when it acts on it. The factory at the end builds the host first and gives it to the module,
 * which owns it and lends it to the logic.
 */
#include "usbdevice/LocalDeviceUse.h"

#include "core/LocalApplication.h"

Application& LocalDeviceUseHost::settings()
{
    return app;
}

bool LocalDeviceUseHost::deleteSetting(const wxString& key)
{
    return app.configDeleteEntry(key);
}

DeviceLookup LocalDeviceUseHost::lookupDevice(uint16_t connectionId, uint32_t address)
{
    // Copies only: the lock is released before any hook, write or post.
    return app.withConnectionTable([&](const ConnectionTable& table) {
        DeviceLookup found;
        const ConnectionState* state = table.find(connectionId);
        if (!state)
            return found;
        found.connectionFound = true;
        found.connection = state->connectionEvent;
        const DeviceEvent* d = state->findDevice(address);
        // A device recorded under another connection counts as not found, while connectionFound
        // stays true.
        if (d && d->connectionId == connectionId) {
            found.deviceFound = true;
            found.device = *d;
        }
        return found;
    });
}

std::vector<ConnectionSnapshot> LocalDeviceUseHost::snapshotConnections()
{
    std::vector<ConnectionSnapshot> out;
    for (ConnectionState& state : app.snapshotConnectionTable())
        out.push_back({state.connectionEvent, state.devices.toVector()});
    return out;
}

bool LocalDeviceUseHost::ensureClientDriver()
{
    return app.ensureClientDriver() != nullptr;
}

bool LocalDeviceUseHost::passesForeignStops()
{
    return app.adminMode || app.daemon;
}

wxString LocalDeviceUseHost::debugMarker()
{
    return app.debugMarker;
}

bool LocalDeviceUseHost::qualifyByName()
{
    return app.qualifyByName;
}

bool LocalDeviceUseHost::qualifyByInterface()
{
    return app.qualifyByInterface;
}

void LocalDeviceUseHost::runHooks(std::vector<HookCall> calls, const HookEnvironment& env, std::function<void()> done)
{
    // With nothing to run, done is called right here, before this method returns.
    if (calls.empty()) {
        if (done)
            done();
        return;
    }
    // The runner works through its queue in order, so the completion of the last hook
    // comes after every one of them has ended.
    for (size_t i = 0; i < calls.size(); ++i) {
        HookRunner::Completion completion;
        // Of three calls only the one at i = 2 carries done; its int result is ignored, so done
        // also follows a failed hook.
        if (i + 1 == calls.size() && done)
            completion = [done](int) { done(); };
        hooks.run(calls[i].key, calls[i].command, env, completion);
    }
}

// The member host is declared before logic, so it is set when logic takes the reference and is
// destroyed after it. The parameter is empty once moved from.
DeviceUseModule::DeviceUseModule(LocalApplication& application, std::unique_ptr<LocalDeviceUseHost> h)
    : host(std::move(h)), logic(*host, *application.getApp())
{
}

std::unique_ptr<DeviceUseLogic> makeDeviceUse(LocalApplication& application)
{
    return std::make_unique<DeviceUseModule>(application,
                                             std::make_unique<LocalDeviceUseHost>(application, clientHookRunner()));
}
