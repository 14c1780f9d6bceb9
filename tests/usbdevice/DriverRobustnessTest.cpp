// The driver under the conditions that break a naive one: equal sequence numbers on two
// host-controller halves, late replies after a detach, unlinks racing completions, and
// stopping with devices attached.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <random>

#include <gtest/gtest.h>

#include "core/AppPayloads.h"
#include "core/ConnectionEvent.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/Payloads.h"
#include "core/RequestPayloads.h"
#include "tests/support/LogCapture.h"
#include "tests/usbdevice/DriverHarness.h"

using U = FakeUsbServer;

namespace {

// Records the events the driver posts to the application.
struct EventRecorder : wxEvtHandler {
    EventRecorder()
    {
        wxTheApp->Bind(wxEVT_THREAD, &EventRecorder::onStopUsing, this, EVT_PERFORM_STOP_USING_DEVICE);
        wxTheApp->Bind(wxEVT_THREAD, &EventRecorder::onBox, this, EVT_DISPLAY_SINGLE_MESSAGE_BOX);
        wxTheApp->Bind(wxEVT_THREAD, &EventRecorder::onConnection, this, EVT_CONNECTION_CHANGED);
    }
    ~EventRecorder() override
    {
        wxTheApp->Unbind(wxEVT_THREAD, &EventRecorder::onStopUsing, this, EVT_PERFORM_STOP_USING_DEVICE);
        wxTheApp->Unbind(wxEVT_THREAD, &EventRecorder::onBox, this, EVT_DISPLAY_SINGLE_MESSAGE_BOX);
        wxTheApp->Unbind(wxEVT_THREAD, &EventRecorder::onConnection, this, EVT_CONNECTION_CHANGED);
    }
    void onStopUsing(wxThreadEvent& e)
    {
        if (auto p = payloadOf<QualifiedAddressPayload>(e))
            stopUsing.push_back({p->address, p->connectionId});
    }
    void onBox(wxThreadEvent& e)
    {
        if (auto p = payloadOf<MessageBoxEvent>(e))
            boxes.push_back({p->message.utf8_string(), p->style});
    }
    void onConnection(wxThreadEvent&) { ++connectionEventsSeen; }
    std::vector<std::pair<uint32_t, uint16_t>> stopUsing;
    std::vector<std::pair<std::string, long>> boxes;
    int connectionEventsSeen = 0;
};

// Answers bulk in requests with the device's address in every byte.
Bytes addressStamped(const Bytes& req)
{
    uint32_t len = U::u32(req, 42);
    Bytes b = U::header(19, U::u32(req, 5), U::u32(req, 25), 4 + len);
    U::put32(b, 33, len);
    std::fill(b.begin() + 37, b.end(), uint8_t(U::u32(req, 25)));
    return b;
}

using DriverTest = WxLoopTest;

}  // namespace

TEST_F(DriverTest, EqualSequenceNumbersOnBothHalvesReachTheirOwnDevices)
{
    DriverHarness h;
    ASSERT_TRUE(h.start());
    auto hs = h.attach(1, 5, 2, 0);  // high speed: first "hs" port
    auto ss = h.attach(1, 6, 3, 8);  // super speed: first "ss" port
    ASSERT_TRUE(hs && ss);
    h.server->answer = addressStamped;
    h.server->hold(true);
    std::vector<uint32_t> a, b;
    for (int i = 0; i < 8; ++i) {
        a.push_back(hs->submit(bulkIn(1, 64)));
        b.push_back(ss->submit(bulkIn(1, 64)));
    }
    EXPECT_EQ(a, b) << "each half numbers its requests on its own";
    ASSERT_TRUE(h.server->waitReceived(16));
    h.server->release();
    for (int i = 0; i < 8; ++i) {
        auto x = hs->waitFor(a[size_t(i)]);
        auto y = ss->waitFor(b[size_t(i)]);
        ASSERT_TRUE(x && y);
        EXPECT_EQ(x->data, Bytes(64, 5));
        EXPECT_EQ(y->data, Bytes(64, 6));
    }
    EXPECT_TRUE(hs->violations().empty());
    EXPECT_TRUE(ss->violations().empty());
}

TEST_F(DriverTest, LateRepliesAfterDetachNeverReachTheNextDevice)
{
    DriverHarness h;
    ASSERT_TRUE(h.start());
    auto old = h.attach(1, 5, 2, 0);
    ASSERT_TRUE(old);
    std::string firstAttach = h.vhci->attachTexts().back();
    h.server->hold(true);
    for (int i = 0; i < 8; ++i)
        old->submit(bulkIn(1, 512));
    ASSERT_TRUE(h.server->waitReceived(8));

    h.server->deliver(1, U::unbindAck(5));
    ASSERT_TRUE(pumpUntil([&] { return h.driver->attachedDeviceCount() == 0 && h.vhci->attachedCount() == 0; }));
    // Let the old socket go entirely (the kernel drops its reference at detach), so the
    // next one gets its descriptor number.
    ASSERT_TRUE(pumpUntil([&] { return old->closedByPeer(); }));
    old.reset();
    usleep(20000);

    // The same remote device comes back on the same port: new socket, same device key.
    // Every descriptor of the old device is closed by now, so the new sockets take the
    // lowest numbers again: the old device's numbers.
    auto fresh = h.attach(1, 5, 2, 0);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(h.vhci->attachTexts().back().substr(0, 2), firstAttach.substr(0, 2)) << "same port";
    h.server->release();  // the eight old answers arrive now
    uint32_t probe = fresh->submit(bulkIn(1, 8));
    h.server->hold(false);
    ASSERT_TRUE(fresh->waitFor(probe));
    usleep(20000);
    EXPECT_EQ(fresh->completionCount(), 1u) << "only the new request is answered";
    EXPECT_TRUE(fresh->violations().empty()) << fresh->violations().front();
}

TEST_F(DriverTest, UnlinkRacingCompletionKeepsTheKernelsRules)
{
    DriverHarness h;
    ASSERT_TRUE(h.start());
    auto dev = h.attach(1, 5, 2, 0);
    ASSERT_TRUE(dev);
    std::mt19937 rng(7);
    const int kIterations = 10000;
    int unlinkedAnswers = 0;
    for (int i = 0; i < kIterations; ++i) {
        uint32_t seq = dev->submit(bulkIn(1, 32 + int(rng() % 64)));
        if (rng() % 4 == 0)
            std::this_thread::yield();
        uint32_t un = dev->unlink(seq);
        (void)un;
        if (i % 64 == 63) {
            ASSERT_TRUE(dev->waitIdle()) << "every request is given back, iteration " << i;
        }
    }
    ASSERT_TRUE(dev->waitIdle());
    for (const auto& c : dev->completions())
        unlinkedAnswers += c.command == kwire::kRetUnlink;
    EXPECT_TRUE(dev->violations().empty()) << dev->violations().front();
    EXPECT_EQ(dev->outstanding(), 0u);
    // Both orders happen; every request was answered exactly once (else the fake would
    // have recorded an unknown sequence number).
    EXPECT_GT(unlinkedAnswers, 0);
    EXPECT_LT(unlinkedAnswers, kIterations);
    RecordProperty("unlinked", unlinkedAnswers);
}

TEST_F(DriverTest, RequestsForwardedCountsEveryRequestOfEveryReceiveThread)
{
    // Each receive thread counts its own requests: the sum must stay exact while threads
    // run, after one of them ended and was joined (a later attach reaps it), and after stop.
    DriverHarness h;
    ASSERT_TRUE(h.start());
    auto a = h.attach(1, 5, 2, 0);
    auto b = h.attach(1, 6, 2, 1);
    ASSERT_TRUE(a && b);
    const uint64_t before = h.driver->requestsForwarded();
    constexpr int kEach = 200;
    for (int i = 0; i < kEach; ++i) {
        a->submit(bulkIn(1, 64));
        b->submit(bulkOut(2, std::vector<uint8_t>(16, uint8_t(i))));
    }
    ASSERT_TRUE(a->waitIdle());
    ASSERT_TRUE(b->waitIdle());
    EXPECT_EQ(h.driver->requestsForwarded() - before, uint64_t(2 * kEach));

    h.server->deliver(1, U::unbindAck(5));
    ASSERT_TRUE(pumpUntil([&] { return a->closedByPeer(); }));
    auto c = h.attach(1, 7, 2, 0);
    ASSERT_TRUE(c);
    uint32_t seq = c->submit(bulkIn(1, 8));
    ASSERT_TRUE(c->waitFor(seq));
    EXPECT_EQ(h.driver->requestsForwarded() - before, uint64_t(2 * kEach + 1));

    h.driver->stop();
    EXPECT_EQ(h.driver->requestsForwarded() - before, uint64_t(2 * kEach + 1));
    EXPECT_EQ(h.driver->stats().requestsForwarded.load() - before, uint64_t(2 * kEach + 1))
        << "every thread's count folded in once joined";
    EXPECT_TRUE(a->violations().empty());
    EXPECT_TRUE(b->violations().empty());
}

TEST_F(DriverTest, StopWithTwoDevicesDetachesBothQuickly)
{
    for (bool failDetach : {false, true}) {
        SCOPED_TRACE(failDetach ? "a detach write fails" : "detaches succeed");
        DriverHarness h;
        ASSERT_TRUE(h.start());
        auto a = h.attach(1, 5, 2, 0);
        auto b = h.attach(1, 6, 2, 1);
        ASSERT_TRUE(a && b);
        h.server->hold(true);
        a->submit(bulkIn(1, 64));
        b->submit(bulkIn(1, 64));
        ASSERT_TRUE(h.server->waitReceived(2));
        if (failDetach)
            h.vhci->failNextDetach = VhciControl::Result::WriteFailed;
        auto t0 = std::chrono::steady_clock::now();
        h.driver->stop();
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_LT(took, std::chrono::seconds(1));
        auto detached = h.vhci->detachTexts();
        std::sort(detached.begin(), detached.end());
        EXPECT_EQ(detached, std::vector<std::string>({"0", "1"}));
        EXPECT_EQ(h.driver->attachedDeviceCount(), 0u);
    }
}

TEST_F(DriverTest, StopReturnsEvenWhenAKernelEndStopsReading)
{
    LogCapture log;
    DriverHarness h;
    ASSERT_TRUE(h.start());
    auto dev = h.attach(1, 5, 2, 0);
    ASSERT_TRUE(dev);
    dev->pauseReading(true);
    // Far more reply data than the socket buffers hold.
    for (int i = 0; i < 40; ++i)
        dev->submit(bulkIn(1, 65536));
    ASSERT_TRUE(h.server->waitReceived(40));
    usleep(50000);
    auto t0 = std::chrono::steady_clock::now();
    h.driver->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    dev->pauseReading(false);
}

// A detach in the middle of a transfer: the kernel closes its end with replies it never
// read, and the device socket reads as reset. That is a detach like any other, not an error.
TEST_F(DriverTest, KernelClosingWithRepliesUnreadIsADetachNotAnError)
{
    LogCapture log;
    DriverHarness h;
    ASSERT_TRUE(h.start());
    auto dev = h.attach(1, 5, 2, 0);
    ASSERT_TRUE(dev);
    dev->pauseReading(true);
    const uint64_t writtenBefore = h.driver->stats().repliesWritten.load();
    for (int i = 0; i < 4; ++i)
        dev->submit(bulkIn(1, 512));
    ASSERT_TRUE(pumpUntil([&] { return h.driver->stats().repliesWritten.load() >= writtenBefore + 4; }));
    dev->closeUnread();
    // The device's receiving thread sees the close at once; its log line would come with it.
    pumpUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(log.count("failed"), 0u);
}

TEST_F(DriverTest, StopClientDriverEventHandsOnToStopConnections)
{
    struct Next : wxEvtHandler {
        void on(wxThreadEvent&) { seen = true; }
        bool seen = false;
    } next;
    wxTheApp->Bind(wxEVT_THREAD, &Next::on, &next, EVT_STOP_CONNECTIONS);
    DriverHarness h;
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(h.attach(1, 5, 2, 0));
    postEvent(EVT_STOP_CLIENT_DRIVER);
    EXPECT_TRUE(pumpUntil([&] { return next.seen; }));
    EXPECT_EQ(h.vhci->attachedCount(), 0u);
    wxTheApp->Unbind(wxEVT_THREAD, &Next::on, &next, EVT_STOP_CONNECTIONS);
}

TEST_F(DriverTest, SuperSpeedOnOldKernelIsReleasedWithOneMessage)
{
    LogCapture log;
    EventRecorder events;
    DriverHarness h(KernelVersion {4, 9});
    ASSERT_TRUE(h.start());
    h.server->deliver(1, U::bindAck(5, 3, "Fast Disk"));
    ASSERT_TRUE(pumpUntil([&] { return !events.boxes.empty() && !events.stopUsing.empty(); }));
    EXPECT_EQ(events.boxes[0].first, "\"Fast Disk\" is a USB 3.0 device, please plug it into a USB 2.0 hub or port "
                                     "before using.\nOR use Linux kernel 4.13 or later");
    EXPECT_EQ(events.boxes[0].second, 260);
    EXPECT_EQ(events.stopUsing[0], std::make_pair(5u, uint16_t(1)));
    EXPECT_TRUE(h.vhci->attachTexts().empty());
    EXPECT_TRUE(log.contains("\"Fast Disk\" is a USB 3.0 device, please plug it into a USB 2.0 hub or port, OR use "
                             "Linux kernel 4.13 or later"));
}

TEST_F(DriverTest, AttachFailuresAskTheServerToRelease)
{
    LogCapture log;
    EventRecorder events;
    DriverHarness h;
    ASSERT_TRUE(h.start());
    // Every "hs" port taken: no attach, the server is asked to release.
    for (int p = 0; p < 8; ++p)
        h.vhci->occupy(p);
    h.server->deliver(1, U::bindAck(5, 2));
    ASSERT_TRUE(pumpUntil([&] { return events.stopUsing.size() == 1; }));
    EXPECT_TRUE(log.contains("There are no more free vhci_hcd ports, this device cant be attached!"));

    // The attach write refused by the kernel.
    DriverHarness h2;
    ASSERT_TRUE(h2.start());
    h2.vhci->failNextAttach = VhciControl::Result::WriteFailed;
    h2.server->deliver(1, U::bindAck(7, 2));
    ASSERT_TRUE(pumpUntil([&] { return events.stopUsing.size() == 2; }));
    EXPECT_TRUE(log.contains("Error attaching remote device 7 to vhci_hcd virtual port 0"));
    EXPECT_EQ(h2.driver->attachedDeviceCount(), 0u);
    // The port is still free for the next device.
    EXPECT_TRUE(h2.attach(1, 8, 2, 0));
}

TEST_F(DriverTest, DeviceIdsAreReusedAndNeverZero)
{
    LogCapture log;
    EventRecorder events;
    DriverHarness h;
    ASSERT_TRUE(h.start());
    EXPECT_EQ(h.driver->compressAddress(5, 1), 4);
    EXPECT_EQ(h.driver->compressAddress(5, 1), 4) << "same device, same id";
    for (uint32_t a = 100; a < 350; ++a)
        h.driver->compressAddress(a, 2);
    // All 251 ids taken: the attach is refused rather than made with id 0.
    h.server->deliver(1, U::bindAck(9, 2));
    ASSERT_TRUE(pumpUntil([&] { return events.stopUsing.size() == 1; }));
    EXPECT_TRUE(log.contains("Internal error, out of addresses!"));
    EXPECT_TRUE(h.vhci->attachTexts().empty());

    // Connection 2 closes: its ids are free again, the lowest first.
    ConnectionEvent closed;
    closed.connectionId = 2;
    closed.state = kConnectionClosed;
    postEvent(EVT_CONNECTION_CHANGED, closed);
    ASSERT_TRUE(pumpUntil([&] { return events.connectionEventsSeen == 1; })) << "the event is passed on";
    ASSERT_TRUE(pumpUntil([&] { return h.driver->compressAddress(10, 1) == 5; }));
}

TEST_F(DriverTest, SecondBindOfAnAttachedDeviceIsIgnored)
{
    DriverHarness h;
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(h.attach(1, 5, 2, 0));
    h.server->deliver(1, U::bindAck(5, 2));
    auto other = h.attach(1, 6, 2, 1);
    ASSERT_TRUE(other);
    EXPECT_EQ(h.vhci->attachTexts().size(), 2u);
    EXPECT_EQ(h.driver->attachedPort(1, 5), 1);
    EXPECT_EQ(h.driver->attachedPort(1, 6), 2);
}

TEST_F(DriverTest, ClosedConnectionDetachesItsDevices)
{
    EventRecorder events;
    DriverHarness h;
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(h.attach(1, 5, 2, 0));
    ConnectionEvent closed;
    closed.connectionId = 1;
    closed.state = kConnectionClosed;
    postEvent(EVT_CONNECTION_CHANGED, closed);
    ASSERT_TRUE(pumpUntil([&] { return h.vhci->attachedCount() == 0 && h.driver->attachedDeviceCount() == 0; }));
    EXPECT_EQ(h.vhci->detachTexts(), std::vector<std::string>({"0"}));
}

TEST_F(DriverTest, ForeignProcessOnTheListenerIsTurnedAway)
{
    DriverHarness h;
    ASSERT_TRUE(h.start());
    std::string name = uniqueListenerName();
    // The harness's listener name is private to it; reach it through a fresh driver with
    // a known name instead.
    ClientDriverSeams seams;
    seams.server = h.server;
    seams.vhci = h.vhci;
    seams.kernel = KernelVersion {6, 1};
    seams.listenerName = name;
    LinuxClientDriver driver(nullptr, seams);
    ASSERT_TRUE(driver.start());
    pid_t child = fork();
    if (child == 0) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name.data(), name.size());
        addr.sun_path[0] = '\0';
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), socklen_t(offsetof(sockaddr_un, sun_path) + name.size())))
            _exit(2);
        char c;
        // Closed at once by the driver: the read sees the end.
        _exit(::recv(fd, &c, 1, 0) == 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    driver.stop();
}

TEST_F(DriverTest, DebugLevelBracketsTheSnoopSwitch)
{
    LogCapture log;
    std::vector<std::string> commands;
    ClientDriverSeams seams;
    seams.server = std::make_shared<FakeUsbServer>();
    seams.vhci = std::make_shared<FakeVhci>();
    seams.kernel = KernelVersion {6, 1};
    seams.listenerName = uniqueListenerName();
    seams.runShell = [&](const std::string& c) {
        commands.push_back(c);
        return 0;
    };
    LinuxClientDriver driver(nullptr, seams);
    SetDebugLevelPayload on;
    on.on = 1;
    on.marker = "1734460800123456";
    postEvent(EVT_SET_DRIVER_DEBUG_LEVEL, on);
    SetDebugLevelPayload off = on;
    off.on = 0;
    postEvent(EVT_SET_DRIVER_DEBUG_LEVEL, off);
    SetDebugLevelPayload hostile = on;
    hostile.marker = "1\"; rm -rf /tmp/x; echo \"";
    postEvent(EVT_SET_DRIVER_DEBUG_LEVEL, hostile);
    ASSERT_TRUE(pumpUntil([&] { return commands.size() == 2 && log.contains("Refusing debug marker"); }));
    EXPECT_EQ(commands[0], "logger \"qxui debug on 1734460800123456, 1\";echo \"Y\" > "
                           "/sys/module/usbcore/parameters/usbfs_snoop");
    EXPECT_EQ(commands[1], "logger \"qxui debug off 1734460800123456, 0\";echo \"N\" > "
                           "/sys/module/usbcore/parameters/usbfs_snoop");
}

TEST_F(DriverTest, DeviceAttachedJustBeforeItsConnectionClosedIsDetachedToo)
{
    DriverHarness h;
    ASSERT_TRUE(h.start());
    // The bind acknowledgement was queued before the connection's closing was seen, so no
    // detach request was made for it: the closed marker itself must take it away.
    h.server->deliver(1, U::bindAck(5, 2));
    h.server->deliver(1, U::connectionClosed(1));
    // The detach file is written before the device leaves the driver's map.
    ASSERT_TRUE(pumpUntil([&] {
        return h.vhci->detachTexts().size() == 1 && h.driver->attachedDeviceCount() == 0;
    }));
    EXPECT_EQ(h.vhci->attachedCount(), 0u);
    // Its id is free again for the next device.
    EXPECT_EQ(h.driver->compressAddress(77, 3), 4);
}
