// Device-node matching: a node the kernel made below vhci_hcd, reported with its port + 1,
// becomes a bound event naming the remote device the driver attached on that port.
#include <gtest/gtest.h>

#include "core/EventBus.h"
#include "core/Events.h"
#include "core/RequestPayloads.h"
#include "tests/usbdevice/DriverHarness.h"
#include "usbdevice/DeviceNodeMatching.h"

namespace {

const Id16 kHubId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A connection table with device 5 of connection 1 ("SERIAL-A") and device 6 of
// connection 2, whose connection has no name; tests remove pieces of it.
struct FakeTable {
    // Each flag makes one lookup fail, so a test can take away a single piece of information.
    bool knowsSerial = true;
    bool knowsInfo = true;
    // The two device lookups capture this and read the flags when they are called. The table must
    // therefore outlive the sources, and a flag changed later affects sources handed out earlier.
    std::shared_ptr<DeviceNodeSources> sources()
    {
        auto s = std::make_shared<DeviceNodeSources>();
        s->connectionName = [](uint16_t id) { return id == 1 ? wxString("SERIAL-A") : wxString(); };
        // When the device is not found, vendor and product are left untouched, so a caller has to
        // look at found before using them.
        s->findDeviceSerial = [this](uint16_t id, uint32_t address, uint16_t& vendor, uint16_t& product, bool& found) {
            found = knowsSerial && (id == 1 || id == 2) && (address == 5 || address == 6);
            if (!found)
                return wxString();
            vendor = 0x1209;
            product = 0x000A;
            return wxString("QXE2E0001");
        };
        // Ignores connection and address: whether information exists depends on knowsInfo alone.
        s->findDeviceInfo = [this](uint16_t, uint32_t, uint32_t& hubAddress, Id16& hubId, uint8_t& prefix,
                                   uint8_t& hubPort, bool& found) {
            found = knowsInfo;
            if (found) {
                hubAddress = 77;
                hubId = kHubId;
                prefix = 9;
                hubPort = 4;
            }
        };
        return s;
    }
};

TEST(DeviceNodeMatching, PortLookupTakesTheDeviceOnThatPortOnly)
{
    // The table maps a device key, made of connection id and address, to the port recorded for it.
    // The lookup goes the other way, from port to key.
    const std::unordered_map<uint64_t, uint16_t> ports = {{deviceKey(1, 5), 3}, {deviceKey(2, 6), 1}};
    EXPECT_EQ(deviceOnPort(ports, 3), deviceKey(1, 5));
    EXPECT_EQ(deviceOnPort(ports, 1), deviceKey(2, 6));
    EXPECT_EQ(deviceOnPort(ports, 2), std::nullopt);
    EXPECT_EQ(deviceOnPort(ports, 0), std::nullopt);
    // Port 0 means "not found" even should a table ever hold it.
    EXPECT_EQ(deviceOnPort({{deviceKey(3, 1), 0}}, 0), std::nullopt);
}

TEST(DeviceNodeMatching, PayloadNeedsNameSerialAndInfo)
{
    FakeTable table;
    const OSDeviceAddedPayload node("/dev/ttyACM0", 3);
    // Device 5 of connection 1 has all three pieces, so this is the complete case. The checks
    // below show which source each field comes from: the node path from the report, connection and
    // address from the key, the rest from the lookups.
    auto bound = boundNodePayload(node, deviceKey(1, 5), *table.sources());
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->connectionId, 1);
    EXPECT_EQ(bound->address, 5u);
    EXPECT_EQ(bound->idVendor, 0x1209);
    EXPECT_EQ(bound->idProduct, 0x000A);
    EXPECT_EQ(bound->deviceSerial, "QXE2E0001");
    EXPECT_EQ(bound->osDevice, "/dev/ttyACM0");
    EXPECT_EQ(bound->connectionName, "SERIAL-A");
    EXPECT_EQ(bound->parentHubAddress, 77);
    EXPECT_EQ(bound->parentHubContainerID, kHubId);
    EXPECT_EQ(bound->parentHubContainerIDPrefix, 9);
    EXPECT_EQ(bound->parentHubPort, 4);

    // Connection 2 does have serial and device information in the table, so the empty connection
    // name alone causes the refusal.
    EXPECT_FALSE(boundNodePayload(node, deviceKey(2, 6), *table.sources())) << "connection without a name";
    table.knowsSerial = false;
    EXPECT_FALSE(boundNodePayload(node, deviceKey(1, 5), *table.sources())) << "device not in the table";
    // Restored so that the next check fails for the missing device information and not for the
    // serial.
    table.knowsSerial = true;
    table.knowsInfo = false;
    EXPECT_FALSE(boundNodePayload(node, deviceKey(1, 5), *table.sources())) << "no device information";
    // Default-constructed sources hold no functions to call; the result must be empty here too.
    EXPECT_FALSE(boundNodePayload(node, deviceKey(1, 5), DeviceNodeSources {})) << "no sources at all";
}

// Collects bound events, and added events that reach a handler after the driver's.
struct NodeEvents : wxEvtHandler {
    // Listens to both halves of each pair on the application object, where the events are
    // dispatched.
    NodeEvents()
    {
        for (const DeviceNodeEventPair& p : kDeviceNodeEventPairs) {
            wxTheApp->Bind(wxEVT_THREAD, &NodeEvents::onBound, this, p.bound);
            wxTheApp->Bind(wxEVT_THREAD, &NodeEvents::onAdded, this, p.added);
        }
    }
    ~NodeEvents() override
    {
        // Unbind finds an entry only if event type, method, handler and id are the same as in
        // Bind, so this loop mirrors the constructor.
        for (const DeviceNodeEventPair& p : kDeviceNodeEventPairs) {
            wxTheApp->Unbind(wxEVT_THREAD, &NodeEvents::onBound, this, p.bound);
            wxTheApp->Unbind(wxEVT_THREAD, &NodeEvents::onAdded, this, p.added);
        }
    }
    // Records the fields that tell one report from another. An event without the expected payload
    // is ignored and would show up as a missing entry.
    void onBound(wxThreadEvent& e)
    {
        if (auto p = payloadOf<OsDeviceBoundEventPayload>(e))
            bound.push_back({e.GetId(), p->osDevice.utf8_string(), p->address});
    }
    // Reached only if the driver's handler skipped the event, so an entry here means that the
    // report was passed on.
    void onAdded(wxThreadEvent& e) { passedOn.push_back(e.GetId()); }
    struct Bound {
        int id;
        std::string node;
        uint32_t address;
        // Lets a test compare the whole list at once, which checks order and number as well as
        // content.
        bool operator==(const Bound& o) const { return id == o.id && node == o.node && address == o.address; }
    };
    std::vector<Bound> bound;
    std::vector<int> passedOn;
};

class DeviceNodeDriverTest : public WxLoopTest {
protected:
    // The observer is bound before the driver: the driver's handler runs first and decides
    // whether the added event goes on.
    NodeEvents events;
    // Declared before the driver and so destroyed after it, because the driver's node sources
    // point back into this table.
    FakeTable table;
    std::shared_ptr<FakeVhci> vhci = std::make_shared<FakeVhci>(1);
    std::shared_ptr<FakeUsbServer> server = std::make_shared<FakeUsbServer>();
    std::unique_ptr<LinuxClientDriver> driver;

    void SetUp() override
    {
        WxLoopTest::SetUp();
        // Replaces the server, the vhci layer, the kernel version and the node lookups, and gives
        // the listener a name of its own.
        ClientDriverSeams seams;
        seams.server = server;
        seams.vhci = vhci;
        seams.kernel = KernelVersion {6, 1};
        seams.listenerName = uniqueListenerName();
        seams.nodeSources = table.sources();
        driver = std::make_unique<LinuxClientDriver>(nullptr, seams);
        // The fake server takes a plain pointer, so the driver must exist first, and the
        // connection is in place before the driver starts.
        server->setDriver(driver.get());
        server->addConnection(1);
        ASSERT_TRUE(driver->start());
    }
    void TearDown() override
    {
        // Stops the driver while the server can still reach it, then clears the server's plain
        // pointer before the driver is destroyed, so that the pointer never dangles.
        driver->stop();
        server->setDriver(nullptr);
        driver.reset();
        WxLoopTest::TearDown();
    }
    // Attaches a device and returns the port the driver recorded, which is the vhci port plus 1.
    // That leaves 0 free to mean failure: no attach was seen, or the driver did not record it in
    // time.
    uint16_t attach(uint32_t address, int port)
    {
        server->deliver(1, FakeUsbServer::bindAck(address, 2));
        if (!vhci->waitForAttach(port))
            return 0;
        // The attach reaches the fake vhci before the driver has necessarily noted it, so the loop
        // is pumped until the port appears. A timeout is not reported here; the caller sees it as
        // a returned 0.
        pumpUntil([&] { return driver->attachedPort(1, address) != 0; });
        return driver->attachedPort(1, address);
    }
};

TEST_F(DeviceNodeDriverTest, NodesOnTheAttachedPortAreBoundToThatDevice)
{
    // Vhci port 0 is recorded as 1, so the reports below use 1 for the attached device and 2 for a
    // port without one.
    const uint16_t port = attach(5, 0);
    ASSERT_EQ(port, 1) << "port 0 is recorded as 1";
    postEvent(EVT_OS_SERIAL_DEVICE_ADDED, OSDeviceAddedPayload("/dev/ttyACM0", port));
    postEvent(EVT_OS_SERIAL_DEVICE_ADDED, OSDeviceAddedPayload("/dev/ttyACM1", port));
    postEvent(EVT_OS_SOUND_DEVICE_ADDED, OSDeviceAddedPayload("add@/devices/x/sound/card1/pcmC1D0c", port));
    postEvent(EVT_OS_SERIAL_DEVICE_ADDED, OSDeviceAddedPayload("/dev/ttyACM7", port + 1));  // nobody there
    postEvent(EVT_OS_SERIAL_DEVICE_ADDED, OSDeviceAddedPayload("/dev/ttyACM8", 0));         // port unknown
    // Waits for the three expected events and then drains the queue, so that a wrongly bound
    // ttyACM7 or ttyACM8 would still make the comparison fail.
    ASSERT_TRUE(pumpUntil([&] { return events.bound.size() >= 3; }));
    pumpPending();
    const std::vector<NodeEvents::Bound> expected = {
        {EVT_OS_SERIAL_DEVICE_BOUND, "/dev/ttyACM0", 5},
        {EVT_OS_SERIAL_DEVICE_BOUND, "/dev/ttyACM1", 5},
        {EVT_OS_SOUND_DEVICE_BOUND, "add@/devices/x/sound/card1/pcmC1D0c", 5},
    };
    EXPECT_EQ(events.bound, expected);
    EXPECT_TRUE(events.passedOn.empty()) << "serial and sound reports stop at the driver";
}

TEST_F(DeviceNodeDriverTest, EachPairPostsItsOwnBoundEventAndOnlyOnePassesOn)
{
    const uint16_t port = attach(5, 0);
    ASSERT_NE(port, 0);
    // The same node and port go out for each pair, so the bound events can differ only by id.
    for (const DeviceNodeEventPair& p : kDeviceNodeEventPairs)
        postEvent(p.added, OSDeviceAddedPayload("node", port));
    ASSERT_TRUE(pumpUntil([&] { return events.bound.size() >= 6; }));
    pumpPending();
    // Bound events must arrive in the order of the table, which ties each added id to its own
    // bound id.
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(events.bound[i].id, kDeviceNodeEventPairs[i].bound);
    EXPECT_EQ(events.passedOn, std::vector<int>({EVT_OS_DEVICE_ADDED_117}));
}

TEST_F(DeviceNodeDriverTest, DetachedDeviceIsNoLongerBound)
{
    const uint16_t port = attach(5, 0);
    ASSERT_NE(port, 0);
    // The acknowledgement makes the driver forget the port. The wait comes before the report,
    // since otherwise the node could still be matched with the old entry.
    server->deliver(1, FakeUsbServer::unbindAck(5));
    ASSERT_TRUE(pumpUntil([&] { return driver->attachedPort(1, 5) == 0; }));
    postEvent(EVT_OS_SERIAL_DEVICE_ADDED, OSDeviceAddedPayload("/dev/ttyACM0", port));
    // Nothing is expected, so there is no condition to wait for; draining the queue gives a wrong
    // event the chance to appear.
    pumpPending();
    EXPECT_TRUE(events.bound.empty());
}

}  // namespace
