// The KVM capture layer against a real kernel capture driver, for the guest (vivid, the
// kernel's virtual video test driver): enumeration, the unique id, the flattened format
// list, streaming with the buffer rotation, a driver that answers another size than the
// list promised, and a device that vanishes mid-stream.
//
//   qx-capturecheck list              capture devices, ids, the formats offered
//   qx-capturecheck stream [FRAMES]   streams the first 640x480 format, checks the rotation
//   qx-capturecheck mismatch          the list taken on one input, the stream opened on an
//                                     input with a fixed size: the open must fail cleanly
//   qx-capturecheck vanish UNBIND DEV streams, then unbinds the driver's device: a status
// Exit status 0 when every check passed; the reasons are printed.
#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/CaptureDeviceId.h"
#include "core/KernelDeviceMonitor.h"
#include "kvmip/media/V4l2Capture.h"
#include "kvmip/media/VideoFormats.h"
#include "tests/e2e/guest/CheckReport.h"

namespace {
// Counts the entries of /proc/self/fd. The descriptor that opendir itself holds is counted too, so
// a result means something only when compared with another from this function: equal counts before
// and after mean nothing was left open. Returns 0 if the directory cannot be read.
int openDescriptors()
{
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

// Goes by name alone: every /dev entry that starts with "video" is returned, whether or not it can
// capture, in the order readdir gives. Nothing is opened.
std::vector<std::string> videoNodes()
{
    std::vector<std::string> out;
    if (DIR* d = ::opendir("/dev")) {
        while (dirent* e = ::readdir(d)) {
            if (std::strncmp(e->d_name, "video", 5) == 0)
                out.push_back(std::string("/dev/") + e->d_name);
        }
        ::closedir(d);
    }
    return out;
}

// A failed check doesn't end the walk over the devices; it only raises checkFailures, which
// decides the exit status at the end.
int list()
{
    V4l2Capture cap;
    const int n = cap.deviceCount();
    std::printf("video nodes: %zu, capture devices: %d\n", videoNodes().size(), n);
    check(n >= 1, "at least one capture device");
    // Strictly greater, so the test machine needs at least one node that cannot capture: four
    // nodes with two capture devices pass, two with two fail.
    check(static_cast<int>(videoNodes().size()) > n, "output and metadata nodes are not counted");
    for (int d = 0; d < n; ++d) {
        const std::string path = cap.devicePath(d);
        std::string card, bus;
        // Card and bus are asked for here through the monitor's own probe, so the id below is
        // built on a second path and not read back from cap.
        const bool probed = systemV4l2Probe().queryCaptureDevice(path, card, bus);
        std::printf("device %d: \"%s\"\n", d, cap.deviceUniqueId(d).c_str());
        // A failed probe fails the check before any id is built from empty card and bus texts.
        check(probed && cap.deviceUniqueId(d) == captureDeviceId(path, card, bus),
              "unique id equals the device monitor's text for " + path);
        const int formats = cap.formatCount(d);
        std::map<std::string, std::set<std::string>> offered;
        std::vector<std::optional<CaptureFormat>> all;
        for (int f = 0; f < formats; ++f) {
            CaptureFormat info;
            const bool ok = cap.formatInfo(d, f, info);
            // An unreadable format still takes a slot, so the position in this vector stays equal
            // to the flattened index.
            all.push_back(ok ? std::optional<CaptureFormat>(info) : std::nullopt);
            // A size offered at several frame rates is several flattened formats but one entry in
            // the set.
            if (ok)
                offered[fourccText(info.fourcc)].insert(std::to_string(info.width) + "x" + std::to_string(info.height));
        }
        std::printf("flattened formats: %d, pixel formats: %zu\n", formats, offered.size());
        std::string fourccs;
        // Merged over all pixel formats and sorted as text, so 1280x720 is printed before 320x180.
        // The rates further down are numbers and sort by value.
        std::set<std::string> sizes;
        for (auto& [fourcc, s] : offered) {
            fourccs += " " + fourcc;
            sizes.insert(s.begin(), s.end());
        }
        std::printf("  pixel formats:%s\n", fourccs.c_str());
        std::string sizeLine;
        for (auto& s : sizes)
            sizeLine += " " + s;
        std::printf("  frame sizes:%s\n", sizeLine.c_str());
        std::set<uint32_t> rates;
        for (auto& f : all) {
            if (f)
                rates.insert(f->fps);
        }
        std::string rateLine;
        for (auto r : rates)
            rateLine += " " + std::to_string(r);
        std::printf("  rates (fps):%s\n", rateLine.c_str());
        check(formats > 0, "formats listed");
        // The index is saved in the configuration: a second context must list the same.
        V4l2Capture again;
        // Starts with the counts, then the loop stops at the first difference. Both formatInfo
        // calls must succeed before a and b are compared.
        bool same = again.formatCount(d) == formats;
        for (int f = 0; same && f < formats; ++f) {
            CaptureFormat a, b;
            same = cap.formatInfo(d, f, a) && again.formatInfo(d, f, b) && a.width == b.width && a.height == b.height
                && a.fourcc == b.fourcc && a.fps == b.fps;
        }
        check(same, "a second context lists the same formats at the same indices");
        // Only printed, not checked: a device without Motion-JPEG doesn't fail this command.
        const auto panel = buildVideoFormats(all);
        std::printf("Motion-JPEG entries for the panel: %zu%s\n", panel.size(),
                    panel.empty() ? " (the panel would report that the dongle supports no resolution)" : "");
    }
    return checkFailures ? 1 : 0;
}

// The device's fastest 320-wide YUYV format up to 30 fps (cheap for a software-emulated
// guest), else its first format.
int pickFormat(V4l2Capture& cap, int device, CaptureFormat& chosen)
{
    // Stays -1 when no format can be read, and chosen is then left as the caller passed it.
    int pick = -1;
    for (int f = 0; f < cap.formatCount(device); ++f) {
        CaptureFormat info;
        if (!cap.formatInfo(device, f, info))
            continue;
        const bool wanted = info.fourcc == fourccCode('Y', 'U', 'Y', 'V') && info.width == 320 && info.fps <= 30;
        // The first readable format is taken as the fallback, then gives way to a wanted one;
        // after that only a higher rate wins. With MJPEG 640x480 first, then YUYV 320 wide at 15,
        // 30 and 60 fps, the choice moves from the first to 15 to 30; 60 is not wanted. On equal
        // rates the earlier index stays.
        const bool better = wanted && (chosen.fourcc != info.fourcc || chosen.width != 320 || info.fps > chosen.fps);
        if (pick < 0 || better) {
            pick = f;
            chosen = info;
        }
    }
    return pick;
}

// Takes frames until count arrived; false on a time-out or a stream failure.
bool takeFrames(V4l2Capture& cap, int stream, const CaptureFormat& f, int count, int& sizeErrors)
{
    // Only a frame that was really taken advances the count; the wait limit applies to each wait
    // and not to the whole run.
    for (int got = 0; got < count;) {
        if (!cap.waitForFrame(stream, 5000))
            return false;
        const uint8_t* data = nullptr;
        size_t size = 0;
        // A wake-up without a usable frame is not an error here. The next wait decides whether the
        // stream still delivers.
        if (cap.takeRawFrame(stream, data, size) != CaptureStatus::Ok)
            continue;
        // YUYV stores two bytes a pixel, so 320x180 must give exactly 115200 bytes. Other formats
        // are not measured, since compressed frames vary in length.
        if (f.fourcc == fourccCode('Y', 'U', 'Y', 'V') && size != static_cast<size_t>(f.width) * f.height * 2)
            ++sizeErrors;
        ++got;
    }
    return true;
}

int stream(int frames)
{
    V4l2Capture cap;
    check(cap.deviceCount() >= 1, "a capture device");
    // Everything below uses device 0, so there is no point in going on without one.
    if (checkFailures)
        return 1;
    CaptureFormat f;
    const int index = pickFormat(cap, 0, f);
    std::printf("format %d: %s %ux%u at %u fps\n", index, fourccText(f.fourcc).c_str(), f.width, f.height, f.fps);
    // Taken after the enumeration and before the first open, so whatever cap holds by then is in
    // both counts.
    const int fdsBefore = openDescriptors();
    // The second round opens the same format on the same context, which works only if closeStream
    // gave back what the first round held.
    for (int round = 0; round < 2; ++round) {
        // The clock starts before the open, so the printed rate includes the time the stream needs
        // to start.
        const auto start = std::chrono::steady_clock::now();
        const int s = cap.openStream(0, index);
        check(s > 0, "stream opens (S_FMT, G_FMT agrees, REQBUFS, mmap, STREAMON)");
        if (s <= 0)
            return 1;
        int sizeErrors = 0;
        const bool ok = takeFrames(cap, s, f, frames, sizeErrors);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        check(ok, std::to_string(frames) + " frames arrive");
        check(sizeErrors == 0, "every frame has the format's size");
        V4l2StreamStats st;
        cap.streamStats(s, st);
        std::printf("round %d: %llu frames in %.2f s (%.1f fps), %u buffers, seen mask 0x%x, last sequence %u, %u bytes\n",
                    round, static_cast<unsigned long long>(st.frames), seconds, st.frames / seconds, st.buffers,
                    st.buffersSeen, st.lastSequence, st.lastBytes);
        // One bit a buffer: with 4 buffers the mask must be (1 << 4) - 1 = 0xf. With fewer than
        // two there would be no rotation to check.
        check(st.buffers >= 2 && st.buffersSeen == (1u << st.buffers) - 1, "every buffer came round");
        std::vector<uint8_t> rgb(static_cast<size_t>(f.width) * f.height * 3);
        // The result is not looked at; captureFrame below reports what came of it.
        cap.waitForFrame(s, 5000);
        const CaptureStatus decoded = cap.captureFrame(s, rgb.data(), rgb.size());
        std::printf("capture as RGB: %s\n", captureStatusText(decoded));
        // A Motion-JPEG frame must decode, while any other format must give NotMjpeg.
        check(f.fourcc == kFourccMjpeg ? decoded == CaptureStatus::Ok : decoded == CaptureStatus::NotMjpeg,
              "a frame of another format is a status, not a decode");
        // The refused decode concerns one frame and must not have marked the whole stream as
        // failed.
        check(cap.streamStatus(s) == CaptureStatus::Ok, "the stream is healthy");
        cap.closeStream(s);
    }
    check(openDescriptors() == fdsBefore, "no descriptor left open after closing");
    return checkFailures ? 1 : 0;
}

// Repeats the call while a signal interrupts it. Any other failure is returned as a negative value
// with errno intact.
int xioctl(int fd, unsigned long request, void* arg)
{
    int r;
    do
        r = ::ioctl(fd, request, arg);
    while (r < 0 && errno == EINTR);
    return r;
}

// The format list is taken on vivid's webcam input, which offers sizes up to 3840x2160;
// then the device is switched to a TV input, where (vivid loaded without a scaler) every
// size is the TV standard's. S_FMT then succeeds with the standard's size: the layer must
// see in G_FMT that the frames would not be the listed size and refuse the stream.
int mismatch()
{
    V4l2Capture cap;
    check(cap.deviceCount() >= 1, "a capture device");
    if (checkFailures)
        return 1;
    const std::string path = cap.devicePath(0);
    const uint32_t yuyv = fourccCode('Y', 'U', 'Y', 'V');
    int index = -1;
    CaptureFormat f;
    // Stops at the first match. The index has to stay valid through both opens below, so the same
    // cap is used for them.
    for (int i = 0; index < 0 && i < cap.formatCount(0); ++i) {
        CaptureFormat info;
        if (cap.formatInfo(0, i, info) && info.fourcc == yuyv && info.width == 1280 && info.height == 720) {
            index = i;
            f = info;
        }
    }
    check(index >= 0, "the list offers YUYV 1280x720");
    // A descriptor of this function's own, beside whatever cap uses: the input is a property of
    // the device, so a switch made here also applies to the stream cap opens later.
    const int fd = ::open(path.c_str(), O_RDWR);
    check(fd >= 0, "the node opens for switching its input");
    if (checkFailures)
        return 1;
    v4l2_input webcam{}, tv{};
    bool haveTv = false;
    // The driver ends the list by rejecting the first index past its last input; 16 is only an
    // upper bound.
    for (uint32_t i = 0; i < 16; ++i) {
        v4l2_input in{};
        in.index = i;
        if (xioctl(fd, VIDIOC_ENUMINPUT, &in) != 0)
            break;
        std::printf("input %u: %s, type %u, standards 0x%llx\n", in.index, reinterpret_cast<const char*>(in.name),
                    in.type, static_cast<unsigned long long>(in.std));
        // Input 0 is remembered as the one to return to after the refused open.
        if (i == 0)
            webcam = in;
        // Only inputs with analogue TV standards have a non-zero std, and the first of them is
        // used.
        if (!haveTv && in.std != 0) {
            tv = in;
            haveTv = true;
        }
    }
    check(haveTv, "a TV input");
    int selected = static_cast<int>(tv.index);
    // Without a TV input, tv.index is still 0 and would select the first input, so haveTv is
    // tested before the call.
    check(haveTv && xioctl(fd, VIDIOC_S_INPUT, &selected) == 0, "switched to the TV input");
    if (checkFailures) {
        ::close(fd);
        return 1;
    }
    v4l2_format asked{};
    asked.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    asked.fmt.pix.width = f.width;
    asked.fmt.pix.height = f.height;
    asked.fmt.pix.pixelformat = f.fourcc;
    asked.fmt.pix.field = V4L2_FIELD_ANY;
    // TRY_FMT negotiates like S_FMT but leaves the device's current format alone, so it shows the
    // driver's answer without preparing the stream for the layer.
    xioctl(fd, VIDIOC_TRY_FMT, &asked);
    std::printf("the driver answers %ux%u for %ux%u\n", asked.fmt.pix.width, asked.fmt.pix.height, f.width, f.height);
    check(asked.fmt.pix.width != f.width || asked.fmt.pix.height != f.height, "the driver adjusts the size");
    // fd is open in this count, so it must not be closed before the second count.
    const int fdsBefore = openDescriptors();
    check(cap.openStream(0, index) == -1, "the stream is refused: G_FMT disagrees with the list");
    check(openDescriptors() == fdsBefore, "the refused open leaves no descriptor open");
    selected = static_cast<int>(webcam.index);
    check(xioctl(fd, VIDIOC_S_INPUT, &selected) == 0, "switched back to the webcam input");
    ::close(fd);
    // Same context and same index as the refused open, so success here shows that the input was
    // the reason for the refusal.
    const int s = cap.openStream(0, index);
    check(s > 0, "there the same format opens");
    if (s > 0) {
        int sizeErrors = 0;
        check(takeFrames(cap, s, f, 3, sizeErrors) && sizeErrors == 0, "and delivers frames of its size");
        cap.closeStream(s);
    }
    return checkFailures ? 1 : 0;
}

// Writes device into the file named by unbind while a stream is running, then follows how the
// layer reports the loss, both on the open stream and on a new open.
int vanish(const std::string& unbind, const std::string& device)
{
    V4l2Capture cap;
    check(cap.deviceCount() >= 1, "a capture device");
    if (checkFailures)
        return 1;
    CaptureFormat f;
    const int index = pickFormat(cap, 0, f);
    const int s = cap.openStream(0, index);
    check(s > 0, "stream opens");
    if (s <= 0)
        return 1;
    int sizeErrors = 0;
    check(takeFrames(cap, s, f, 5, sizeErrors), "frames arrive before the device goes");
    {
        std::ofstream out(unbind);
        // The flush makes the write happen now. Without it the text could stay in the buffer until
        // the destructor, after the check had already read the stream's state.
        out << device << std::flush;
        check(static_cast<bool>(out), "driver unbound from " + device);
    }
    const auto start = std::chrono::steady_clock::now();
    // The short waits let the status and the ten-second limit be looked at again between them.
    // What a wait returns doesn't matter, since only the status ends the loop early.
    while (cap.streamStatus(s) != CaptureStatus::DeviceGone
           && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
        cap.waitForFrame(s, 200);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("stream status after %.0f ms: %s\n", ms, captureStatusText(cap.streamStatus(s)));
    check(cap.streamStatus(s) == CaptureStatus::DeviceGone, "the stream reports the device gone");
    const uint8_t* data = nullptr;
    size_t size = 0;
    cap.takeRawFrame(s, data, size);  // a frame that arrived before may still be there
    check(cap.takeRawFrame(s, data, size) == CaptureStatus::DeviceGone, "taking a frame says so too");
    cap.closeStream(s);
    // cap still has the list from before the unbind, so the index refers to a format of the device
    // that is gone.
    check(cap.openStream(0, index) == -1, "opening the vanished device fails cleanly");
    // A fresh context enumerates again. The count is only printed, as other capture devices may
    // remain.
    V4l2Capture after;
    std::printf("capture devices now: %d\n", after.deviceCount());
    return checkFailures ? 1 : 0;
}
}

// Exit status 2 means the command line was not understood, as distinct from 1 for a failed check.
// A vanish without both arguments ends there too.
int main(int argc, char** argv)
{
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "list")
        return list();
    if (cmd == "stream")
        return stream(argc > 2 ? std::atoi(argv[2]) : 30);
    if (cmd == "mismatch")
        return mismatch();
    if (cmd == "vanish" && argc > 3)
        return vanish(argv[2], argv[3]);
    std::fprintf(stderr, "usage: qx-capturecheck list | stream [FRAMES] | mismatch | vanish UNBIND DEVICE\n");
    return 2;
}
