/*
 * Checks the table of connections and their devices that the application builds from events, and
 * the requests it sends on in answer to others. Tests post events, which wait in a queue until
 * deliver() pumps them on the main thread; only then do the lookups reflect them. Results are read
 * through the finders, a snapshot or a callback on the table, while an EventSink collects the
 * events that come out. The device limit is tested on a ConnectionState directly, without the
 * queue. The last test runs the finders on other threads while the main thread applies events.
 */
#include <atomic>
#include <thread>
#include <vector>

#include "core/Events.h"
#include "core/Payloads.h"
#include "core/RequestPayloads.h"
#include "tests/support/EventSink.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestApplication.h"
#include "tests/support/WxTestEnvironment.h"

namespace {
// Server name and host name are derived from the id, so connection 1 can be looked up as "host1"
// without further setup.
ConnectionEvent connection(uint16_t id, int32_t state, const wxString& host = "10.0.0.1", int32_t port = 7575)
{
    ConnectionEvent c;
    c.connectionId = id;
    c.state = state;
    c.host = host;
    c.port = port;
    c.serverName = wxString::Format("server%u", id);
    c.hostname = wxString::Format("host%u", id);
    return c;
}

// The hub address is 40 plus the device address, so a lookup that returned another device's hub
// would be noticed: device 5 has hub 45.
DeviceEvent device(uint16_t connectionId, uint32_t address, uint8_t state, const wxString& serial = "SN")
{
    DeviceEvent d;
    d.connectionId = connectionId;
    d.address = address;
    d.state = state;
    d.idVendor = 0x1234;
    d.idProduct = 0x5678;
    d.deviceSerial = serial;
    d.nickname = wxString::Format("nick%u", address);
    d.parentHubAddress = 40 + address;
    d.parentHubPort = 3;
    d.parentHubContainerIDPrefix = 7;
    d.parentHubContainerID.fill(0xAB);
    return d;
}

OsDeviceBoundEventPayload bound(uint16_t connectionId, uint32_t address, const wxString& node)
{
    OsDeviceBoundEventPayload p;
    p.connectionId = connectionId;
    p.address = address;
    p.osDevice = node;
    return p;
}

class ConnectionTableTest : public WxLoopTest {
protected:
    // The application is created after the base class has set up its environment and destroyed
    // before that is taken down.
    void SetUp() override
    {
        WxLoopTest::SetUp();
        app = std::make_unique<BoundTestApplication>();
    }
    void TearDown() override
    {
        app.reset();
        WxLoopTest::TearDown();
    }
    void deliver() { pumpPending(); }

    // Copies the addresses in table order, so tests can check the order as well as the content. An
    // unknown connection and one without devices both give an empty list.
    std::vector<uint32_t> addresses(uint16_t id)
    {
        std::vector<uint32_t> out;
        app->withConnectionTable([&](const ConnectionTable& t) {
            if (const ConnectionState* s = t.find(id))
                for (const DeviceEvent& d : s->devices)
                    out.push_back(d.address);
            // The callback's result becomes the result of withConnectionTable(). It is not used
            // here, as the list is filled by reference.
            return 0;
        });
        return out;
    }
    // The marker text separates a missing connection from a known one whose device has no names,
    // which gives an empty string.
    wxString osNames(uint16_t id, uint32_t address)
    {
        return app->withConnectionTable([&](const ConnectionTable& t) {
            const ConnectionState* s = t.find(id);
            return s ? s->osDeviceNamesOf(address) : wxString("<no record>");
        });
    }

    std::unique_ptr<BoundTestApplication> app;
};
}

TEST_F(ConnectionTableTest, OpenStatesKeepDevicesAndCloseRemovesRecordAndPurgesItsListEntries)
{
    postEvent(EVT_CONNECTION_CHANGED, connection(1, 4));
    postEvent(EVT_DEVICE_CHANGED, device(1, 5, 1));
    // The name is bound after the device event, because a device event with state 1 clears the
    // names. The two connection events that follow must leave both device and name in place while
    // they replace the state and host.
    postEvent(EVT_OS_SERIAL_DEVICE_BOUND, bound(1, 5, "/dev/ttyACM0"));
    postEvent(EVT_CONNECTION_CHANGED, connection(1, 1, "10.0.0.9"));
    postEvent(EVT_CONNECTION_CHANGED, connection(1, 3, "10.0.0.9"));
    deliver();

    ConnectionEvent seen;
    ASSERT_TRUE(app->findConnection(1, seen));
    EXPECT_EQ(seen.state, 3);
    EXPECT_EQ(seen.host, "10.0.0.9");
    EXPECT_EQ(addresses(1), std::vector<uint32_t>({5}));
    EXPECT_EQ(osNames(1, 5), "/dev/ttyACM0");

    // State 8 removes the record together with its devices and names, so opening the same id again
    // below must not bring them back.
    postEvent(EVT_CONNECTION_CHANGED, connection(1, 8));
    deliver();
    EXPECT_FALSE(app->findConnection(1, seen));

    // A reused id starts afresh.
    postEvent(EVT_CONNECTION_CHANGED, connection(1, 4));
    deliver();
    EXPECT_TRUE(addresses(1).empty());
    EXPECT_EQ(osNames(1, 5), "");
}

TEST_F(ConnectionTableTest, ClosedEventForUnknownIdChangesNothing)
{
    postEvent(EVT_CONNECTION_CHANGED, connection(2, 1));
    deliver();
    postEvent(EVT_CONNECTION_CHANGED, connection(3, 8));
    deliver();
    // Connection 2 must be the only record: a closing event for an id not in the table must not
    // create one.
    ASSERT_EQ(app->snapshotConnectionTable().size(), 1u);
    EXPECT_EQ(app->snapshotConnectionTable()[0].connectionEvent.connectionId, 2);
}

TEST_F(ConnectionTableTest, DeviceRecordsKeepOneEntryPerAddressNewestFirst)
{
    postEvent(EVT_CONNECTION_CHANGED, connection(1, 3));
    postEvent(EVT_DEVICE_CHANGED, device(1, 5, 1));
    postEvent(EVT_DEVICE_CHANGED, device(1, 6, 3));
    postEvent(EVT_DEVICE_CHANGED, device(1, 7, 1));
    postEvent(EVT_DEVICE_CHANGED, device(9, 8, 1));  // no such connection: ignored
    deliver();
    // New devices go to the front, so the order is the reverse of their arrival. Device 8 belongs
    // to an id that has no record and appears nowhere.
    EXPECT_EQ(addresses(1), std::vector<uint32_t>({7, 6, 5}));

    // An update overwrites in place; state 0 removes; state 0 of an unknown device changes nothing.
    DeviceEvent renamed = device(1, 6, 3);
    renamed.nickname = "renamed";
    postEvent(EVT_DEVICE_CHANGED, renamed);
    postEvent(EVT_DEVICE_CHANGED, device(1, 5, 0));
    postEvent(EVT_DEVICE_CHANGED, device(1, 99, 0));
    deliver();
    // Device 6 was updated last but stays behind 7, which shows that an update does not move an
    // entry to the front.
    EXPECT_EQ(addresses(1), std::vector<uint32_t>({7, 6}));
    EXPECT_EQ(app->findDeviceName(1, 6), "renamed");
}

// A server cannot make the table grow without end: records of new addresses beyond the
// limit are refused with one log line, while the devices already listed still update and
// a freed slot can be taken again.
TEST(ConnectionStateLimits, DevicesPerServerAreCapped)
{
    LineLogCapture log;
    ConnectionState state;
    state.connectionEvent = connection(1, 3);
    const size_t limit = ConnectionState::kMaxDevicesPerServer;
    // With the limit of 4096 the loop offers 4146 addresses: the first 4096 return true and the
    // last 50 false. All the refusals together produce one log line.
    for (uint32_t a = 1; a <= limit + 50; ++a)
        EXPECT_EQ(state.applyDeviceEvent(device(1, a, 1)), a <= limit) << a;
    EXPECT_EQ(state.devices.size(), limit);
    EXPECT_EQ(log.count("lists more than 4096 devices"), 1u);
    EXPECT_EQ(state.devices.begin()->address, limit);  // newest first
    // The table is full here, yet an address already listed is still accepted. Removing device 2
    // then frees the slot that address 4097 takes, so the size ends at the limit again.
    EXPECT_TRUE(state.applyDeviceEvent(device(1, 1, 3)));
    EXPECT_EQ(state.findDevice(1)->state, 3);
    EXPECT_TRUE(state.applyDeviceEvent(device(1, 2, 0)));
    EXPECT_TRUE(state.applyDeviceEvent(device(1, limit + 1, 1)));
    EXPECT_EQ(state.devices.begin()->address, limit + 1);
    EXPECT_EQ(state.devices.size(), limit);

    // A copy has an index of its own.
    ConnectionState copy = state;
    state.devices.clear();
    ASSERT_NE(copy.findDevice(7), nullptr);
    EXPECT_EQ(copy.findDevice(7)->address, 7u);
}

TEST_F(ConnectionTableTest, OsDeviceNamesJoinAndAreForgottenWhenTheDeviceIsFreeOrGone)
{
    postEvent(EVT_CONNECTION_CHANGED, connection(1, 3));
    postEvent(EVT_DEVICE_CHANGED, device(1, 5, 3));
    postEvent(EVT_DEVICE_CHANGED, device(1, 6, 3));
    postEvent(EVT_OS_SERIAL_DEVICE_BOUND, bound(1, 5, "/dev/ttyACM0"));
    postEvent(EVT_OS_SERIAL_DEVICE_BOUND, bound(1, 5, "/dev/ttyACM1"));
    postEvent(EVT_OS_SERIAL_DEVICE_BOUND, bound(1, 6, "/dev/ttyACM2"));
    postEvent(EVT_OS_SERIAL_DEVICE_BOUND, bound(1, 6, "/dev/ttyACM2"));
    postEvent(EVT_OS_SERIAL_DEVICE_BOUND, bound(4, 6, "/dev/ttyACM3"));  // unknown connection
    deliver();
    // Names are joined with commas in the order they arrived. Repeats are kept, so binding the
    // same node twice lists it twice.
    EXPECT_EQ(osNames(1, 5), "/dev/ttyACM0,/dev/ttyACM1");
    EXPECT_EQ(osNames(1, 6), "/dev/ttyACM2,/dev/ttyACM2");

    postEvent(EVT_DEVICE_CHANGED, device(1, 5, 1));  // present and free
    postEvent(EVT_DEVICE_CHANGED, device(1, 6, 0));  // gone
    deliver();
    EXPECT_EQ(osNames(1, 5), "");
    EXPECT_EQ(osNames(1, 6), "");

    postEvent(EVT_DEVICE_CHANGED, device(1, 6, 3));  // used again: starts with none
    deliver();
    EXPECT_EQ(osNames(1, 6), "");
}

TEST_F(ConnectionTableTest, TableEventsArePassedOnToEarlierHandlers)
{
    EventSink before({EVT_CONNECTION_CHANGED, EVT_DEVICE_CHANGED, EVT_OS_SERIAL_DEVICE_BOUND});
    // The sink was bound after the application: rebind the application so the sink is older.
    app->unbindHandlers();
    // Handlers bound later are called first. Binding the application again puts it ahead of the
    // sink, which then sees an event only if the application passes it on.
    app->bindHandlers();
    postEvent(EVT_CONNECTION_CHANGED, connection(1, 3));
    postEvent(EVT_DEVICE_CHANGED, device(1, 5, 3));
    postEvent(EVT_OS_SERIAL_DEVICE_BOUND, bound(1, 5, "/dev/ttyACM0"));
    postEvent(EVT_CONNECTION_CHANGED, connection(1, 8));
    deliver();
    EXPECT_EQ(before.ids(), std::vector<int>({EVT_CONNECTION_CHANGED, EVT_DEVICE_CHANGED, EVT_OS_SERIAL_DEVICE_BOUND,
                                             EVT_CONNECTION_CHANGED}));
}

TEST_F(ConnectionTableTest, RenameIsQualifiedByTheTwoSettings)
{
    struct Case {
        bool byAddress;
        bool bySerial;
        uint16_t vendor;
        uint16_t product;
        const char* serial;
    };
    // Qualifying by address takes precedence: vendor and product are then 0xFFFF and the serial is
    // empty, whatever the second setting says. Otherwise the device's real ids are sent, with the
    // serial only if the second setting is on.
    const Case cases[] = {
        {true, true, 0xFFFF, 0xFFFF, ""},
        {true, false, 0xFFFF, 0xFFFF, ""},
        {false, true, 0x1234, 0x5678, "SN5"},
        {false, false, 0x1234, 0x5678, ""},
    };
    postEvent(EVT_CONNECTION_CHANGED, connection(1, 3));
    postEvent(EVT_DEVICE_CHANGED, device(1, 5, 1, "SN5"));
    deliver();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "byAddress=" << c.byAddress << " bySerial=" << c.bySerial);
        app->configWriteBool("/General/QualifyNicknameByAddress", c.byAddress);
        app->configWriteBool("/General/QualifyNicknameBySerial", c.bySerial);
        // A new sink for each case starts empty, so the size check counts this round alone. The
        // two requests for an unknown device or connection must produce nothing, which leaves one
        // event.
        EventSink sink({EVT_SET_DEVICE_NICKNAME});
        postEvent(EVT_RENAME_DEVICE, AddressConnIdStringPayload(5, 1, "Printer"));
        postEvent(EVT_RENAME_DEVICE, AddressConnIdStringPayload(6, 1, "nobody"));  // unknown device
        postEvent(EVT_RENAME_DEVICE, AddressConnIdStringPayload(5, 2, "nobody"));  // unknown connection
        deliver();
        ASSERT_EQ(sink.size(), 1u);
        auto p = sink.payload<SetDeviceNicknamePayload>(EVT_SET_DEVICE_NICKNAME);
        EXPECT_EQ(p.address, 5u);
        EXPECT_EQ(p.connectionId, 1);
        EXPECT_EQ(p.idVendor, c.vendor);
        EXPECT_EQ(p.idProduct, c.product);
        EXPECT_EQ(p.deviceSerial, c.serial);
        EXPECT_EQ(p.nickname, "Printer");
    }
}

TEST_F(ConnectionTableTest, IgnoreRequestBecomesTheServerRequestUnchanged)
{
    EventSink sink({EVT_IGNORE_DEVICE});
    IgnoreDevicePayload request;
    request.idVendor = 0x0451;
    request.idProduct = 0x16a8;
    request.connectionId = 4;
    // Characters with a meaning in markup must come through as they are; no escaping takes place
    // at this step.
    request.deviceSerial = "X\"&<";
    request.qualifyBySerial = true;
    postEvent(EVT_IGNORE_DEVICE_REQUEST, request);
    deliver();
    ASSERT_EQ(sink.size(), 1u);
    auto p = sink.payload<IgnoreDevicePayload>(EVT_IGNORE_DEVICE);
    EXPECT_EQ(p.idVendor, 0x0451);
    EXPECT_EQ(p.idProduct, 0x16a8);
    EXPECT_EQ(p.connectionId, 4);
    EXPECT_EQ(p.deviceSerial, "X\"&<");
    EXPECT_TRUE(p.qualifyBySerial);
}

TEST_F(ConnectionTableTest, FindersReportMissesAndLeaveOutputsAlone)
{
    postEvent(EVT_CONNECTION_CHANGED, connection(1, 3));
    postEvent(EVT_DEVICE_CHANGED, device(1, 5, 1, "SERIAL"));
    deliver();

    uint32_t hub = 0;
    Id16 container {};
    uint8_t prefix = 0, port = 0;
    bool found = false;
    app->findDeviceInfo(1, 5, hub, container, prefix, port, found);
    EXPECT_TRUE(found);
    EXPECT_EQ(hub, 45u);
    EXPECT_EQ(container[15], 0xAB);
    EXPECT_EQ(prefix, 7);
    EXPECT_EQ(port, 3);

    // Set to a value no device here has, so that a write during the failed lookup would show. The
    // found flag is still true from before and must be reset by the call.
    hub = 1;
    app->findDeviceInfo(1, 6, hub, container, prefix, port, found);
    EXPECT_FALSE(found);
    EXPECT_EQ(hub, 1u);

    uint16_t vid = 11, pid = 22;
    EXPECT_EQ(app->findDeviceSerial(1, 5, vid, pid, found), "SERIAL");
    EXPECT_TRUE(found);
    EXPECT_EQ(vid, 0x1234);
    EXPECT_EQ(pid, 0x5678);
    // Both are set back to values that differ from the device's ids, to show that a miss returns
    // an empty serial and writes neither.
    vid = 11;
    pid = 22;
    EXPECT_EQ(app->findDeviceSerial(2, 5, vid, pid, found), "");
    EXPECT_FALSE(found);
    EXPECT_EQ(vid, 11);
    EXPECT_EQ(pid, 22);

    EXPECT_EQ(app->findDeviceName(1, 5), "nick5");
    EXPECT_EQ(app->findDeviceName(1, 6), "");
    // Host names match without regard to case, but a trailing space is not trimmed. The result for
    // no match is 0.
    EXPECT_EQ(app->findConnectionIdByHostname("HOST1"), 1);
    EXPECT_EQ(app->findConnectionIdByHostname("host1 "), 0);
    EXPECT_EQ(app->getConnectionIPAsString(1), "");
}

// Finders run on four threads while the main thread keeps applying connection and device
// events; run under ThreadSanitizer to catch an unguarded access.
TEST_F(ConnectionTableTest, FindersAreSafeWhileTheMainThreadAppliesEvents)
{
    // The flag and the counter are shared between the test and its reader threads without a lock,
    // so both have to be atomic.
    std::atomic<bool> stop {false};
    std::atomic<long> hits {0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            while (!stop) {
                bool found = false;
                uint16_t vid = 0, pid = 0;
                // Even-numbered threads look up device 5 and odd ones device 6, which comes and
                // goes. A hit needs the complete serial, so a half-written string would not count.
                wxString serial = app->findDeviceSerial(1, 5 + t % 2, vid, pid, found);
                if (found && serial == "SN")
                    ++hits;
                wxString name = app->findDeviceName(1, 5);
                DeviceEvent d;
                app->findDevice(1, 6, d);
                app->snapshotConnectionTable();
                app->findConnectionIdByHostname("host1");
            }
        });
    }
    std::thread poster([] {
        for (int round = 0; round < 300; ++round) {
            // Every third round closes the connection and the next one opens it again, so readers
            // meet records being created, changed and removed.
            postEvent(EVT_CONNECTION_CHANGED, connection(1, round % 3 == 2 ? 8 : 3));
            postEvent(EVT_DEVICE_CHANGED, device(1, 5, 3));
            postEvent(EVT_DEVICE_CHANGED, device(1, 6, round % 2 ? 1 : 0));
            postEvent(EVT_OS_SERIAL_DEVICE_BOUND, bound(1, 5, "/dev/ttyACM0"));
        }
    });
    poster.join();
    // Round 299 is the last and leaves remainder 2, so it closes the connection and its device
    // events are ignored. These two events put device 5 back, so the readers can score a hit once
    // the queue has been worked through.
    postEvent(EVT_CONNECTION_CHANGED, connection(1, 3));
    postEvent(EVT_DEVICE_CHANGED, device(1, 5, 3));
    // The main thread applies the queued events inside this call, while the readers are still
    // looking things up.
    pumpUntil([&] { return hits.load() > 0; });
    // The readers use the application and local variables by reference, so they must be stopped
    // and joined before the test returns and TearDown destroys the application.
    stop = true;
    for (auto& r : readers)
        r.join();
    deliver();
    EXPECT_GT(hits.load(), 0);
}
