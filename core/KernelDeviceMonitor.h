#pragma once
// Watches the kernel's device events (netlink uevents) for video capture, CDC-ACM serial
// and sound capture nodes that appear below vhci_hcd, and reports each with its virtual
// port as an EVT_OS_*_DEVICE_ADDED event.

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "core/RequestPayloads.h"

// The capture-device questions asked of a video node; replaceable for tests.
class V4l2Probe {
public:
    virtual ~V4l2Probe() = default;
    // True when the node at path is a video capture device; card and busInfo are then set.
    virtual bool queryCaptureDevice(const std::string& path, std::string& card, std::string& busInfo) = 0;
};

// Asks the real node with the V4L2 ioctls; opens it without blocking.
V4l2Probe& systemV4l2Probe();

struct OsDeviceReport {
    int eventId;  // EVT_OS_VIDEO_DEVICE_ADDED, EVT_OS_SERIAL_DEVICE_ADDED or EVT_OS_SOUND_DEVICE_ADDED
    OSDeviceAddedPayload payload;
};

// What one uevent datagram reports, if anything.
std::optional<OsDeviceReport> classifyUevent(const char* data, std::size_t size, V4l2Probe& probe);

// Reads datagrams from a bound, non-blocking socket until stop is set or the socket fails;
// hands every report to sink. A stop is noticed at once when wakeFd (an eventfd, or -1)
// becomes readable after it was set, else within one poll period.
void monitorUevents(int fd, const std::atomic<bool>& stop, V4l2Probe& probe,
                    const std::function<void(const OsDeviceReport&)>& sink, int wakeFd = -1);

// The monitor thread: opens the netlink socket and posts every report to the application.
void linuxMonitoringThreadRoutine(std::atomic<bool>& stop, int wakeFd = -1);
