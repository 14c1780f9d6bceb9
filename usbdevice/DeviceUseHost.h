#pragma once
// What the device-use logic needs from the application: settings, copies of connection
// and device records, the run modes, the client driver and the hook runner.
//
// Records are copied out under the connection-table lock and the lock is released before
// anything else happens, so no hook command, configuration write or post ever runs while
// the table is locked.

#include <cstdint>
#include <functional>
#include <vector>

#include <wx/string.h>

#include "core/Application.h"
#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"
#include "core/HookRunner.h"

struct DeviceLookup {
    bool connectionFound = false;
    bool deviceFound = false;  // implies connectionFound
    ConnectionEvent connection;
    DeviceEvent device;
};

struct HookCall {
    wxString key;  // the configuration key, which names the hook in the log
    wxString command;
};

struct ConnectionSnapshot {
    ConnectionEvent connection;
    std::vector<DeviceEvent> devices;
};

class DeviceUseHost {
public:
    virtual ~DeviceUseHost() = default;

    virtual Application& settings() = 0;
    // Removes one configuration entry (and its group when that becomes empty).
    virtual bool deleteSetting(const wxString& key) = 0;

    // The connection and, among its records, the device with this address.
    virtual DeviceLookup lookupDevice(uint16_t connectionId, uint32_t address) = 0;
    // Every open connection with its device records.
    virtual std::vector<ConnectionSnapshot> snapshotConnections() = 0;

    // Creates the client driver when there is none; false when none can be made.
    virtual bool ensureClientDriver() = 0;
    // Administrator or daemon mode: stop requests for devices this client does not use
    // still go to the server.
    virtual bool passesForeignStops() = 0;
    // The number that marks the current USB debug capture in the system log.
    virtual wxString debugMarker() = 0;
    virtual bool qualifyByName() = 0;
    virtual bool qualifyByInterface() = 0;

    // Runs the hooks one after another, each through the shell with a time limit, off the
    // main thread; then calls done (when given) on the main thread. With no hooks, done
    // runs at once. Device and server values reach the commands only through env.
    virtual void runHooks(std::vector<HookCall> hooks, const HookEnvironment& env, std::function<void()> done) = 0;
};

// True when this client is the device's user.
inline bool usedByThisClient(const DeviceEvent& device)
{
    return device.boundConnectionUUID == device.connectionUUID;
}
