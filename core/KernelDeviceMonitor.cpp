/*
 * Turns kernel uevent datagrams into device reports. linuxMonitoringThreadRoutine binds a netlink
 * socket and lends it to monitorUevents, which waits, drains the queue and gives each datagram to
 * classifyUevent. A report that comes back goes through the sink to postEvent and, by way of the
 * main thread, to the log. The probe is the one step that opens a device node, and it is passed in
 * so that another can take its place.
 */
#include "core/KernelDeviceMonitor.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <wx/app.h>
#include <wx/log.h>

#include "core/CaptureDeviceId.h"
#include "core/EventBus.h"
#include "core/Events.h"
#include "core/KernelPaths.h"
#include "core/ThreadName.h"
#include "core/Utilities.h"

namespace {
// Limits how long a stop can go unnoticed when there is no wake-up descriptor.
constexpr int kPollIntervalMs = 500;
// recv cuts a longer datagram to this size; classification needs just the header at its front.
constexpr std::size_t kBufferSize = 512;

class SystemV4l2Probe : public V4l2Probe {
public:
    bool queryCaptureDevice(const std::string& path, std::string& card, std::string& busInfo) override
    {
        // Never block on a node, never follow a link, never leak it into a child.
        int fd = ::open(kernelPath(path).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
        // A link also ends here, because O_NOFOLLOW makes open fail on it.
        if (fd < 0)
            return false;
        bool ok = false;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) {
            // Asks for the first capture format. A node that has none fails the ioctl and so does
            // not count as a capture device.
            v4l2_fmtdesc fmt {};
            fmt.index = 0;
            fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            v4l2_capability cap {};
            if (::ioctl(fd, VIDIOC_ENUM_FMT, &fmt) == 0 && ::ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
                // The kernel's fields are fixed arrays, so the length is capped at the array size
                // in case no NUL ends the text.
                card.assign(reinterpret_cast<const char*>(cap.card), strnlen(reinterpret_cast<const char*>(cap.card), sizeof(cap.card)));
                busInfo.assign(reinterpret_cast<const char*>(cap.bus_info),
                               strnlen(reinterpret_cast<const char*>(cap.bus_info), sizeof(cap.bus_info)));
                ok = true;
            }
        }
        ::close(fd);
        return ok;
    }
};

// "add@/devices/x/video4linux/video0" gives "video0"; text without a slash comes back whole.
std::string lastPiece(const std::string& header)
{
    size_t slash = header.rfind('/');
    return slash == std::string::npos ? header : header.substr(slash + 1);
}

// The whole header has the form ".*/sound/card./pcm.*c": a capture PCM node (name ending
// in "c") of a sound card numbered with one character. No part may hold a line break.
bool isSoundCaptureHeader(const std::string& header)
{
    if (header.empty() || header.back() != 'c' || header.find_first_of("\r\n") != std::string::npos
        || header.find("\xE2\x80\xA8") != std::string::npos || header.find("\xE2\x80\xA9") != std::string::npos)
        return false;
    static const std::string card = "/sound/card", pcm = "/pcm";
    // Tries every "/sound/card" in turn, since an early one may not be followed by a PCM part.
    // With "/sound/card1/pcmC1D0c", p skips the card text and one character and lands on "/pcm";
    // with "card10" it lands on "0/pc" and does not match.
    for (size_t i = header.find(card); i != std::string::npos; i = header.find(card, i + 1)) {
        const size_t p = i + card.size() + 1;
        // The size test has to come first: compare throws when p lies past the end.
        if (p + pcm.size() < header.size() && header.compare(p, pcm.size(), pcm) == 0)
            return true;
    }
    return false;
}

// Wants the prefix and then at least one digit, and nothing else: "video0" passes, "video" and
// "video0a" do not. As no slash or dot can pass, a path built from the name stays directly in
// /dev.
bool nodeNamed(const std::string& name, const char* prefix)
{
    const size_t n = std::strlen(prefix);
    if (name.size() <= n || name.compare(0, n, prefix) != 0)
        return false;
    for (size_t i = n; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            return false;
    }
    return true;
}
}

V4l2Probe& systemV4l2Probe()
{
    // Made on the first call and kept until the process ends; callers must not delete it.
    static SystemV4l2Probe probe;
    return probe;
}

// The kinds are tried in the order video, serial, sound. A header that mentions video4linux or
// ttyACM but fails its name test ends there and is not tried as a later kind.
std::optional<OsDeviceReport> classifyUevent(const char* data, std::size_t size, V4l2Probe& probe)
{
    // The header runs up to the first NUL; the key=value lines after it are not needed.
    const char* nul = static_cast<const char*>(std::memchr(data, '\0', size));
    const std::size_t length = nul ? static_cast<std::size_t>(nul - data) : size;
    // FromUTF8 gives an empty string for invalid UTF-8, so such a header fails the "add@" test
    // below.
    const wxString decoded = wxString::FromUTF8(data, length);
    const std::string header(decoded.utf8_str());
    if (header.compare(0, 4, "add@") != 0 || header.find("vhci_hcd.") == std::string::npos)
        return std::nullopt;

    const wxString headerText = wxString::FromUTF8(header.c_str());
    if (header.find("video4linux") != std::string::npos) {
        // Only real video nodes are opened (a crafted name could point at any /dev node).
        const std::string name = lastPiece(header);
        if (!nodeNamed(name, "video"))
            return std::nullopt;
        const std::string path = "/dev/" + name;
        std::string card, busInfo;
        if (!probe.queryCaptureDevice(path, card, busInfo))
            return std::nullopt;
        return OsDeviceReport{EVT_OS_VIDEO_DEVICE_ADDED,
                              OSDeviceAddedPayload(wxString::FromUTF8(captureDeviceId(path, card, busInfo).c_str()),
                                                   readVhciPortStatus(headerText))};
    }
    if (header.find("ttyACM") != std::string::npos) {
        const std::string name = lastPiece(header);
        if (!nodeNamed(name, "ttyACM"))
            return std::nullopt;
        // The serial node is reported by its path alone, without being opened.
        return OsDeviceReport{EVT_OS_SERIAL_DEVICE_ADDED,
                              OSDeviceAddedPayload(wxString::FromUTF8(("/dev/" + name).c_str()), readVhciPortStatus(headerText))};
    }
    // Sound reports carry the whole header as the device text, not a /dev path as the other two
    // kinds do.
    if (isSoundCaptureHeader(header))
        return OsDeviceReport{EVT_OS_SOUND_DEVICE_ADDED, OSDeviceAddedPayload(headerText, readVhciPortStatus(headerText))};
    return std::nullopt;
}

// The sink runs on the calling thread, so a slow one delays reading. The socket stays the caller's
// to close.
void monitorUevents(int fd, const std::atomic<bool>& stop, V4l2Probe& probe,
                    const std::function<void(const OsDeviceReport&)>& sink, int wakeFd)
{
    char buffer[kBufferSize];
    while (!stop) {
        // Nothing here reads wakeFd, so stop must be set before it becomes readable; otherwise
        // poll would return at once, again and again, until stop is true.
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        pollfd& pfd = fds[0];
        // With a wake-up descriptor the stop arrives through it: no periodic wake-ups.
        int r = ::poll(fds, wakeFd >= 0 ? 2 : 1, wakeFd >= 0 ? -1 : kPollIntervalMs);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (r == 0)
            continue;
        if (pfd.revents & (POLLERR | POLLNVAL))
            return;
        // Drain what is queued, still minding the stop flag.
        while (!stop) {
            std::memset(buffer, 0, sizeof(buffer));
            // MSG_DONTWAIT makes an empty queue end this loop instead of blocking, so control
            // returns to poll.
            ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n <= 0)
                break;
            if (auto report = classifyUevent(buffer, static_cast<std::size_t>(n), probe))
                sink(*report);
        }
    }
}

void linuxMonitoringThreadRoutine(std::atomic<bool>& stop, int wakeFd)
{
    nameThisThread("qx-devmon");
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) {
        // Saved first, because logging may change errno.
        int err = errno;
        wxLogMessage("Error %d opening netlink socket for monitoring kernel events, %s", err, std::strerror(err));
        return;
    }
    // Port id 0 lets the kernel choose a free one: the process id may already be taken by
    // another netlink socket of this process.
    sockaddr_nl addr {};
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = 0;
    // Joins all multicast groups; messages that do not begin with "add@" are dropped by
    // classifyUevent.
    addr.nl_groups = 0xFFFFFFFF;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        int err = errno;
        wxLogMessage("Error %d binding netlink socket for monitoring kernel events, %s", err, std::strerror(err));
        ::close(fd);
        return;
    }
    monitorUevents(fd, stop, systemV4l2Probe(), [](const OsDeviceReport& report) {
        postEvent(report.eventId, report.payload);
        // Noted by the main thread, so the line reaches the log at once.
        if (wxAppConsole* app = wxAppConsole::GetInstance()) {
            // The lambda holds its own copies, because the report is gone by the time the main
            // thread runs it.
            app->CallAfter([device = report.payload.osDevice, port = report.payload.vhciPort] {
                wxLogMessage("Kernel device %s added, vhciPort %u", device, static_cast<unsigned>(port));
            });
        }
    }, wakeFd);
    ::close(fd);
}
