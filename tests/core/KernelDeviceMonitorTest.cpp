// Which kernel device events the monitor reports, and how its loop stops.

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/Events.h"
#include "core/KernelDeviceMonitor.h"
#include "tests/support/FakeKernelRoot.h"

namespace {
// Stands in for the real video query. It notes every path it is asked about and gives one fixed
// card and bus name, so the video cases can expect the exact text "/dev/video2 USB3 Capture
// usb-vhci_hcd.0-1".
class FakeProbe : public V4l2Probe {
public:
    bool capture = true;
    std::vector<std::string> asked;
    bool queryCaptureDevice(const std::string& path, std::string& card, std::string& busInfo) override
    {
        // Recorded before the refusal below, so a test can still tell which node was asked when
        // the answer is false.
        asked.push_back(path);
        if (!capture)
            return false;
        card = "USB3 Capture";
        busInfo = "usb-vhci_hcd.0-1";
        return true;
    }
};

std::string datagram(const std::string& header)
{
    // The length must be given: without it the string would end at its first NUL and add nothing.
    // The 24 bytes are NUL, ACTION=add (10), NUL, SUBSYSTEM=x (11) and the final NUL.
    return header + std::string("\0ACTION=add\0SUBSYSTEM=x\0", 24);
}

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // One attached port: the row has port 0002 and bus id 3-1. The cases below expect port 3
        // for it, one above the number in the row.
        kernel.write("/sys/devices/platform/vhci_hcd.0/status",
                     "hub port sta spd dev      sockfd local_busid\n"
                     "hs  0002 006 002 00010002 000005 3-1\n");
    }
    std::optional<OsDeviceReport> classify(const std::string& bytes)
    {
        // Pointer and size are passed on, so the NUL bytes inside the datagram reach the
        // classifier.
        return classifyUevent(bytes.data(), bytes.size(), probe);
    }
    FakeKernelRoot kernel;
    FakeProbe probe;
};

// The 3-1 in this path is the local_busid of the status row written in SetUp, which is how the
// port can be found. A device under 3-4 has no row.
const std::string kBase = "add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0";
}

TEST_F(MonitorTest, ReportsTheThreeKindsBelowVhci)
{
    struct Case { std::string header; int eventId; std::string osDevice; int port; };
    // The text reported differs by kind: a tty gives its /dev node, a video node adds card and bus
    // from the probe, and a sound device gives the whole header, "add@" included.
    const std::vector<Case> cases = {
        {kBase + "/tty/ttyACM0", EVT_OS_SERIAL_DEVICE_ADDED, "/dev/ttyACM0", 3},
        {kBase + "/video4linux/video2", EVT_OS_VIDEO_DEVICE_ADDED, "/dev/video2 USB3 Capture usb-vhci_hcd.0-1", 3},
        {kBase + "/sound/card1/pcmC1D0c", EVT_OS_SOUND_DEVICE_ADDED, kBase + "/sound/card1/pcmC1D0c", 3},
        // Video wins over ttyACM when both appear.
        {kBase + "/ttyACM/video4linux/video0", EVT_OS_VIDEO_DEVICE_ADDED, "/dev/video0 USB3 Capture usb-vhci_hcd.0-1", 3},
        // Port not found: posted with 0.
        {"add@/devices/platform/vhci_hcd.0/usb3/3-4/3-4:1.0/tty/ttyACM3", EVT_OS_SERIAL_DEVICE_ADDED, "/dev/ttyACM3", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        auto r = classify(datagram(c.header));
        // Stops the test on an empty result, as the lines below dereference it.
        ASSERT_TRUE(r);
        EXPECT_EQ(r->eventId, c.eventId);
        EXPECT_EQ(std::string(r->payload.osDevice.utf8_str()), c.osDevice);
        EXPECT_EQ(r->payload.vhciPort, c.port);
    }
}

TEST_F(MonitorTest, IgnoresEverythingElse)
{
    // Each header differs in one respect from an accepted one, such as the action, the place in
    // the device tree or the node name, or is no device header at all.
    const std::vector<std::string> headers = {
        "remove@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/tty/ttyACM0",
        "change@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/tty/ttyACM0",
        "add@/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/tty/ttyACM0",   // not below vhci_hcd
        kBase + "/tty/ttyS0",
        kBase + "/tty/ttyACM0/../../watchdog",                                  // not an ACM node name
        kBase + "/video4linux/watchdog",
        kBase + "/video4linux/v4l-subdev0",
        kBase + "/sound/card1/pcmC1D0p",                                        // playback
        kBase + "/sound/card12/pcmC12D0c",                                      // two-digit card
        kBase + "/sound/card1/controlC1",
        "libudev",
        "",
    };
    for (const std::string& h : headers) {
        SCOPED_TRACE(h);
        EXPECT_FALSE(classify(datagram(h)));
    }
    probe.capture = false;  // a metadata node answers no capture format
    EXPECT_FALSE(classify(datagram(kBase + "/video4linux/video1")));
    // Shows that the refusal came from the probe: the path itself was accepted and looked up.
    EXPECT_EQ(probe.asked.back(), "/dev/video1");
    // Bytes that are not UTF-8 make an empty header.
    EXPECT_FALSE(classify(datagram("add@/devices/platform/vhci_hcd.0/usb3/3-1/\xff/tty/ttyACM0")));
}

TEST_F(MonitorTest, HeaderWithoutNulIsCutAtTheReceivedBytes)
{
    // The header is 462 bytes long: 49 for the base, 1 for the slash, 400 for the filler and 12
    // for the tty part.
    std::string header = kBase + "/" + std::string(400, 'x') + "/tty/ttyACM7";
    auto r = classifyUevent(header.data(), header.size(), probe);  // no NUL at all
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload.osDevice, "/dev/ttyACM7");
    // The 7 still lies in memory just behind the given length. A reader that ran past the size
    // would report /dev/ttyACM7 again; one that keeps to it sees a name without a number.
    r = classifyUevent(header.data(), header.size() - 1, probe);   // "ttyACM" cut to "ttyACM"
    EXPECT_FALSE(r);
}

TEST_F(MonitorTest, LoopReportsQueuedDatagramsAndStopsWithinItsPollPeriod)
{
    int fds[2];
    // Datagram sockets keep message borders, so one send below is one event for the loop, as with
    // the kernel's socket.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    std::atomic<bool> stop{false};
    std::vector<OsDeviceReport> reports;
    std::mutex m;
    std::thread loop([&] {
        monitorUevents(fds[0], stop, probe, [&](const OsDeviceReport& r) {
            // The callback runs on the loop's thread while the test polls the same vector, so both
            // sides take the lock.
            std::lock_guard<std::mutex> lock(m);
            reports.push_back(r);
        });
    });
    // Three are sent but two reports are expected, because ttyS1 is not an ACM node.
    for (const std::string& h : {kBase + "/tty/ttyACM0", kBase + "/tty/ttyS1", kBase + "/sound/card0/pcmC0D1c"}) {
        std::string d = datagram(h);
        ASSERT_EQ(::send(fds[1], d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
    }
    // An oversized datagram is cut to 512 bytes and must not upset the loop.
    std::string big(2000, 'a');
    ::send(fds[1], big.data(), big.size(), 0);
    // Waits up to two seconds (200 times 10 ms) for both reports. The inner block releases the
    // lock before the sleep, so the callback is not held up.
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard<std::mutex> lock(m);
            if (reports.size() == 2)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto start = std::chrono::steady_clock::now();
    stop = true;
    loop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
    // No lock is needed from here on, as the join has ended the only other user of the vector.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].eventId, EVT_OS_SERIAL_DEVICE_ADDED);
    EXPECT_EQ(reports[1].eventId, EVT_OS_SOUND_DEVICE_ADDED);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(MonitorThread, StartsAndStopsPromptly)
{
    // The real netlink socket: binds (port chosen by the kernel) and ends within its poll period.
    std::atomic<bool> stop{false};
    std::thread t([&] { linuxMonitoringThreadRoutine(stop); });
    // Gives the thread time to reach its wait, so the stop is meant to meet a waiting monitor and
    // not one still starting.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    stop = true;
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
}

TEST(MonitorThread, WakeDescriptorEndsItAtOnce)
{
    // With a wake-up descriptor the monitor waits without any period: only the wake-up can
    // end it, so a join that returns at all shows the stop got through.
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(wake, 0);
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    std::thread t([&] {
        linuxMonitoringThreadRoutine(stop, wake);
        ended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Set before the wake-up is written, so the woken thread already finds the flag true.
    stop = true;
    uint64_t one = 1;
    // An eventfd takes its value as eight bytes, hence the 64-bit variable and the expected result
    // of 8.
    ASSERT_EQ(::write(wake, &one, sizeof(one)), 8);
    // Polls for at most five seconds, so a missed wake-up is reported as a failed check before the
    // join, which has no limit.
    for (int i = 0; i < 500 && !ended; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ended);
    t.join();
    ::close(wake);
}
