/*
 * Wires a real DeviceUse module to the wx application object and gives tests both ends of it. A
 * test fills host with connections, devices and settings, sends a request through post or bindAck,
 * and then reads posted, host.hooks or host.config. wx calls the handler bound last first, so the
 * order in SetUp decides who sees what: requests sees an event before the module and passes it on,
 * while posted sees it after the module. Time comes from clockMs, which moves only when a test
 * changes it.
 */
#pragma once
// A device-use module on the real event bus with an in-memory host: settings in a map,
// a connection table of copies, and hooks recorded instead of run.

#include <map>
#include <memory>
#include <vector>

#include <wx/log.h>

#include "core/AppPayloads.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "tests/support/WxTestEnvironment.h"
#include "usbdevice/DeviceUse.h"

// Keeps each value as text, whatever type it was written with, so a test can compare or preset
// entries as plain strings.
class MapSettings : public Application {
public:
    std::map<wxString, wxString> values;
    bool configWriteString(const wxString& key, const wxString& value) override
    {
        values[key] = value;
        return true;
    }
    // Booleans are stored as "1" or "0", the form configReadBool expects.
    bool configWriteBool(const wxString& key, bool value) override { return configWriteString(key, value ? "1" : "0"); }
    bool configWriteInt(const wxString& key, int value, bool) override
    {
        return configWriteString(key, wxString::Format("%d", value));
    }
    bool configReadString(const wxString& key, wxString& out) override
    {
        auto it = values.find(key);
        if (it == values.end())
            return false;
        out = it->second;
        return true;
    }
    // On a missing key it still fills out with the default; the return value tells whether the key
    // was there.
    bool configReadString(const wxString& key, wxString& out, const wxString& def) override
    {
        if (configReadString(key, out))
            return true;
        out = def;
        return false;
    }
    wxString configReadString(const wxString& key, const wxString& def) override
    {
        wxString out;
        configReadString(key, out, def);
        return out;
    }
    bool configReadLong(const wxString& key, long& out, long def) override
    {
        // A missing key and a text that is not entirely a number both give the default. The
        // function returns true even then, so the result does not tell whether the key exists.
        wxString s;
        out = configReadString(key, s) && s.ToLong(&out) ? out : def;
        return true;
    }
    long configReadLong(const wxString& key, long def) override
    {
        long out;
        configReadLong(key, out, def);
        return out;
    }
    int configReadInt(const wxString& key, int def) override { return static_cast<int>(configReadLong(key, def)); }
    bool configReadBool(const wxString& key, bool def) override
    {
        wxString s;
        // Only "1" reads as true; a stored "true" gives false, and the default applies just to a
        // missing key.
        return configReadString(key, s) ? s == "1" : def;
    }
    wxString getConnectionIPAsString(uint16_t) override { return wxString(); }
    wxString getSSLPeerInfoString(uint16_t) override { return wxString(); }
    wxString getLogPath() override { return wxString(); }
    bool hasCmdLineArg(const wxString&) override { return false; }
};

class FakeHost : public DeviceUseHost {
public:
    MapSettings config;
    std::vector<ConnectionSnapshot> connections;
    std::vector<std::pair<wxString, wxString>> hooks;  // key, command
    std::vector<int> postedBeforeHook;                 // events recorded when each hook ran
    // Set by the fixture to count the events in posted. Without it runHooks records 0.
    std::function<size_t()> postedCount;
    bool driver = true;
    bool foreignStops = false;
    bool byName = false, byInterface = false;

    Application& settings() override { return config; }
    // Reports whether there was an entry to delete.
    bool deleteSetting(const wxString& key) override { return config.values.erase(key) > 0; }
    DeviceLookup lookupDevice(uint16_t connectionId, uint32_t address) override
    {
        // Connection and device are reported separately, so a known connection with an unknown
        // address gives connectionFound without deviceFound. The result holds copies, so later
        // changes to the table do not reach it.
        DeviceLookup r;
        for (const ConnectionSnapshot& c : connections) {
            if (c.connection.connectionId != connectionId)
                continue;
            r.connectionFound = true;
            r.connection = c.connection;
            for (const DeviceEvent& d : c.devices) {
                if (d.address == address && d.connectionId == connectionId) {
                    r.deviceFound = true;
                    r.device = d;
                    break;
                }
            }
        }
        return r;
    }
    std::vector<ConnectionSnapshot> snapshotConnections() override { return connections; }
    bool ensureClientDriver() override { return driver; }
    bool passesForeignStops() override { return foreignStops; }
    wxString marker = "1700000000123456";
    wxString debugMarker() override { return marker; }
    bool qualifyByName() override { return byName; }
    bool qualifyByInterface() override { return byInterface; }
    HookEnvironment lastEnv;
    // Records the calls instead of running them and calls done before returning, so whatever
    // depends on the hooks happens within the same call. A test of the order can compare
    // postedBeforeHook with the events in posted.
    void runHooks(std::vector<HookCall> calls, const HookEnvironment& env, std::function<void()> done) override
    {
        for (const HookCall& c : calls) {
            hooks.emplace_back(c.key, c.command);
            postedBeforeHook.push_back(postedCount ? static_cast<int>(postedCount()) : 0);
        }
        // An empty call list keeps the environment of the last real hook run.
        if (!calls.empty())
            lastEnv = env;
        if (done)
            done();
    }

    ConnectionEvent& addConnection(uint16_t id, const wxString& serial, const wxString& name = "hub")
    {
        ConnectionSnapshot c;
        c.connection.connectionId = id;
        c.connection.serverSerial = serial;
        c.connection.serverName = name;
        c.connection.host = "10.0.0.7";
        c.connection.port = 7575;
        c.connection.state = 3;
        connections.push_back(c);
        // The reference points into a vector: it is good for adjusting the new entry, but adding
        // another connection may move the entries and invalidate it.
        return connections.back().connection;
    }
    // A device of a connection added before; mine: used by this client; elsewhere: by another.
    DeviceEvent& addDevice(uint16_t connectionId, uint32_t address, uint8_t state, bool mine = false)
    {
        for (ConnectionSnapshot& c : connections) {
            if (c.connection.connectionId != connectionId)
                continue;
            DeviceEvent d;
            d.idVendor = 0x0951;
            d.idProduct = 0x1666;
            d.address = address;
            d.connectionId = connectionId;
            d.state = state;
            d.product = "DataTraveler";
            d.serverSerial = c.connection.serverSerial;
            // Ownership is expressed by comparing two ids. The connection's id is filled with 1;
            // the bound id gets 1 if the device is ours, 2 if the state says in use by someone
            // else, and 0 if it is free.
            d.connectionUUID.fill(1);
            if (mine)
                d.boundConnectionUUID.fill(1);
            else
                d.boundConnectionUUID.fill(state & kDeviceInUse ? 2 : 0);
            c.devices.push_back(d);
            return c.devices.back();
        }
        // A device needs its connection first; a wrong id stops the test here instead of leaving
        // the table quietly without the device.
        throw std::runtime_error("no such connection");
    }
};

// Records the events that the module posts, and log lines.
class EventRecorder : public wxEvtHandler {
public:
    struct Item {
        int id;
        std::unique_ptr<wxThreadEvent> event;
    };
    std::vector<Item> items;
    std::vector<int> ids;

    // Can be called more than once. The ids are kept so that the destructor can unbind exactly
    // what was bound.
    void listen(std::initializer_list<int> list)
    {
        for (int id : list) {
            wxTheApp->Bind(wxEVT_THREAD, &EventRecorder::handle, this, id);
            ids.push_back(id);
        }
    }
    ~EventRecorder() override
    {
        for (int id : ids)
            wxTheApp->Unbind(wxEVT_THREAD, &EventRecorder::handle, this, id);
    }
    void handle(wxThreadEvent& e)
    {
        // The event is gone once dispatch ends, so a clone is stored.
        items.push_back({e.GetId(), std::unique_ptr<wxThreadEvent>(static_cast<wxThreadEvent*>(e.Clone()))});
        // Without Skip the recorder would swallow the event, and handlers bound earlier, such as
        // the module's for requests, would never run.
        e.Skip();
    }
    size_t count(int id) const
    {
        size_t n = 0;
        for (const Item& i : items)
            n += i.id == id;
        return n;
    }
    // The caller must name the payload type that this id carries, because the result of payloadOf
    // is dereferenced unchecked.
    template <class T>
    std::vector<T> payloads(int id) const
    {
        std::vector<T> out;
        for (const Item& i : items) {
            if (i.id == id)
                out.push_back(*payloadOf<T>(*i.event));
        }
        return out;
    }
};

class DeviceUseTest : public WxLoopTest {
protected:
    FakeHost host;
    // Declared after host and so destroyed before it, since the module is constructed with a
    // reference to host.
    std::unique_ptr<DeviceUse> use;
    EventRecorder posted;  // bound before the module: sees only what the module passes on
    int64_t clockMs = 1000000;

    void SetUp() override
    {
        WxLoopTest::SetUp();
        posted.listen({EVT_PERFORM_USE_DEVICE, EVT_PERFORM_STOP_USING_DEVICE, EVT_DISPLAY_COALESCABLE_MESSAGE_BOX,
                       EVT_REQUEST_DEVICE_PASSWORD, EVT_SEND_DEVICE_PASSWORD, EVT_POWER_CYCLE_PORT, EVT_CLAIM_PORT,
                       EVT_RELEASE_PORT, EVT_AUTOPROBE_OFF, EVT_AUTOPROBE_ON, EVT_PORT_POWER_CONTROL,
                       EVT_SEND_CUSTOM_EVENT, EVT_TOGGLE_AUTO_USE_HUB});
        use = std::make_unique<DeviceUse>(host, *wxTheApp);
        // The clock is replaced before start(), so the module runs on test time from the
        // beginning.
        use->nowMs = [this] { return clockMs; };
        use->start();
        // Bound after the module, so it sees the requests the module receives first.
        requests.listen({EVT_USE_DEVICE, EVT_SAVE_DEVICE_PASSWORD, EVT_EDIT_CLIENT_EVENT_HOOK,
                         EVT_TOGGLE_AUTO_USE_DEVICE_PORT, EVT_TOGGLE_AUTO_USE_DEVICE, EVT_TOGGLE_AUTO_USE_PORT});
        host.postedCount = [this] { return posted.items.size(); };
    }
    void TearDown() override
    {
        // Delivers what is still queued while the module can handle it, and only then stops the
        // module.
        pumpPending();
        use->stop();
        WxLoopTest::TearDown();
    }
    // Posts and then drains the queue, so the handlers have run when it returns. A failed ASSERT
    // leaves only this helper; the test itself goes on.
    template <class T>
    void post(int id, const T& payload)
    {
        ASSERT_TRUE(postEvent(id, payload));
        pumpPending();
    }
    // Plays the server's answer to a bind request; the tests use result 0 for success.
    void bindAck(uint32_t address, uint16_t connectionId, int result)
    {
        BindAckEvent ack;
        ack.address = address;
        ack.connectionId = connectionId;
        ack.result = result;
        post(EVT_BIND_ACK, ack);
    }
    // Holds the requests that reach the module, including those it posts to itself.
    EventRecorder requests;
};
