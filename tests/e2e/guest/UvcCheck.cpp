// The KVM capture layer and the Motion-JPEG decoder against the kernel's USB video driver
// (uvcvideo) bound to the fake server's camera (tests/support/uvc_device.py), for the guest.
// The device is named by the unique id the client's device monitor reported for it.
//
//   qx-uvccheck list ID              the formats offered, the panel's list and default
//   qx-uvccheck stream ID FRAMES     FRAMES frames in two formats, decoded, pattern checked
//   qx-uvccheck vanish ID MARKER     streams, writes MARKER, then waits for the device to go
// Exit status 0 when every check passed; the reasons are printed.
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kvmip/media/JpegHuffman.h"
#include "kvmip/media/MjpegDecoder.h"
#include "kvmip/media/V4l2Capture.h"
#include "kvmip/media/VideoFormats.h"
#include "tests/e2e/guest/CheckReport.h"

namespace {
std::string formatText(const CaptureFormat& f)
{
    return fourccText(f.fourcc) + " " + std::to_string(f.width) + "x" + std::to_string(f.height) + "@"
        + std::to_string(f.fps);
}

// The camera's picture (uvc_device.frame_pattern): eight colour bars over the top three
// quarters, the frame counter in eight black/white cells below, bit 7 on the left.
constexpr uint8_t kBars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                 {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
// Largest allowed difference per colour channel, since JPEG is lossy. The counter cells use it
// too: a level above 215 is white, below 40 black.
constexpr int kTolerance = 40;

// The mean colour of the 8x8 block centred on (x, y).
void meanColour(const std::vector<uint8_t>& rgb, uint32_t width, uint32_t x, uint32_t y, int out[3])
{
    // The block spans x-4 to x+3 and y-4 to y+3 with no bounds check, so the caller must keep the
    // centre at least 4 pixels from the left and top edges and more than 3 from the others.
    long sum[3] = {0, 0, 0};
    for (uint32_t dy = 0; dy < 8; ++dy)
        for (uint32_t dx = 0; dx < 8; ++dx) {
            const size_t at = (static_cast<size_t>(y - 4 + dy) * width + (x - 4 + dx)) * 3;
            for (int c = 0; c < 3; ++c)
                sum[c] += rgb[at + c];
        }
    for (int c = 0; c < 3; ++c)
        out[c] = static_cast<int>(sum[c] / 64);
}

// True when the bars are right; counter is the frame counter the cells show.
bool readPattern(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h, int& counter, std::string& why)
{
    // Each bar is w/8 wide and is sampled at its middle, away from the blurred borders: at
    // 1280x720 bar 0 is read at x = 80 and bar 7 at x = 1200. Row h * 3 / 8 = 270 is the middle of
    // the top three quarters.
    for (uint32_t i = 0; i < 8; ++i) {
        int c[3];
        meanColour(rgb, w, (2 * i + 1) * w / 16, h * 3 / 8, c);
        for (int k = 0; k < 3; ++k) {
            if (std::abs(c[k] - kBars[i][k]) > kTolerance) {
                why = "bar " + std::to_string(i) + " is " + std::to_string(c[0]) + "," + std::to_string(c[1]) + ","
                    + std::to_string(c[2]);
                return false;
            }
        }
    }
    // The cells are read left to right as binary digits, so five black cells followed by white,
    // black, white give 00000101 = 5. Row h * 7 / 8 (630 of 720) is the middle of the bottom
    // quarter. After a grey cell counter holds only part of the number, so it counts only when the
    // result is true.
    counter = 0;
    for (uint32_t i = 0; i < 8; ++i) {
        int c[3];
        meanColour(rgb, w, (2 * i + 1) * w / 16, h * 7 / 8, c);
        const int level = (c[0] + c[1] + c[2]) / 3;
        // A level from 40 to 215 is neither black nor white; it fails the frame, because a guessed
        // bit would show up later as a false jump of the counter.
        if (level > 255 - kTolerance)
            counter = counter * 2 + 1;
        else if (level < kTolerance)
            counter = counter * 2;
        else {
            why = "counter cell " + std::to_string(i) + " is grey (" + std::to_string(level) + ")";
            return false;
        }
    }
    return true;
}

// Collects the formats by index. One that can't be read keeps its place as nullopt, so a position
// in the result is still the index that cap knows the format by.
std::vector<std::optional<CaptureFormat>> allFormats(V4l2Capture& cap, int device)
{
    std::vector<std::optional<CaptureFormat>> all;
    for (int f = 0; f < cap.formatCount(device); ++f) {
        CaptureFormat info;
        all.push_back(cap.formatInfo(device, f, info) ? std::optional<CaptureFormat>(info) : std::nullopt);
    }
    return all;
}

// Looks the camera up by id and records a failed check when it is missing. The result is then
// negative, and callers must not use it as a device number.
int findCamera(V4l2Capture& cap, const std::string& id)
{
    const int device = cap.findDevice(id);
    std::printf("capture devices: %d, \"%s\" is device %d\n", cap.deviceCount(), id.c_str(), device);
    check(device >= 0, "the device monitor's id names a capture device");
    return device;
}

// Counts the entries of /dev whose names begin with "video", whatever kind of node they are; 0
// when the directory can't be opened.
int videoNodes()
{
    int n = 0;
    if (DIR* d = ::opendir("/dev")) {
        while (dirent* e = ::readdir(d))
            n += std::strncmp(e->d_name, "video", 5) == 0;
        ::closedir(d);
    }
    return n;
}

int list(const std::string& id)
{
    V4l2Capture cap;
    const int device = findCamera(cap, id);
    if (device < 0)
        return 1;
    std::printf("video nodes: %d\n", videoNodes());
    // Both counts are needed: one capture device proves that the metadata node was filtered out
    // only if the driver really made two nodes.
    check(videoNodes() == 2 && cap.deviceCount() == 1, "the driver's metadata node is not a capture device");
    const auto all = allFormats(cap, device);
    std::string offered;
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> got;
    for (const auto& f : all) {
        offered += " " + (f ? formatText(*f) : std::string("(unreadable)"));
        // An unreadable format appears in the printed line but not in got, which holds only real
        // values to compare.
        if (f)
            got.emplace_back(f->fourcc, f->width, f->height, f->fps);
    }
    std::printf("formats the driver offers:%s\n", offered.c_str());
    // Comparing vectors covers length and order as well as values. The order matters, because the
    // saved texts checked below contain these indexes.
    const std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> expected = {
        {kFourccMjpeg, 1280, 720, 30}, {kFourccMjpeg, 640, 480, 30}, {kFourccMjpeg, 640, 480, 15}};
    check(got == expected, "the camera's three Motion-JPEG frame sizes and rates, in its order");

    const auto panel = buildVideoFormats(all);
    std::string entries;
    for (const auto& e : panel)
        entries += " " + std::to_string(e.width) + "x" + std::to_string(e.height) + "@" + std::to_string(e.fps) + "="
            + savedVideoFormatText(videoFormatKey(e));
    std::printf("the panel's list (size@rate=saved text):%s\n", entries.c_str());
    std::vector<std::string> keys;
    for (const auto& e : panel)
        keys.push_back(savedVideoFormatText(videoFormatKey(e)));
    // Each text is the rate, then the index of the driver's format. Format 0 (1280x720 at 30)
    // gives "30,0" and the derived "15,0"; format 1 (640x480 at 30) gives "30,1" and "15,1";
    // format 2 is the camera's own 15 fps entry, "15,2".
    check(keys == std::vector<std::string>({"30,0", "15,0", "30,1", "15,1", "15,2"}),
          "30 fps formats get a derived 15 fps entry, largest first");
    const uint64_t chosen = chooseDefaultFormat(panel);
    std::printf("default: %s\n", savedVideoFormatText(chosen).c_str());
    check(chosen == videoFormatKey(30, 0), "the default is 1280x720 at 30 fps");
    return checkFailures ? 1 : 0;
}

// Streams count frames of one format: every frame taken as the device sent it, decoded,
// its pattern checked and its counter later than the one before.
void streamFormat(V4l2Capture& cap, int device, int index, int count)
{
    CaptureFormat f;
    cap.formatInfo(device, index, f);
    const std::string name = formatText(f);
    // Taken before the stream is opened, so the times and rates printed below include the
    // start-up.
    const auto start = std::chrono::steady_clock::now();
    const int s = cap.openStream(device, index);
    check(s > 0, name + ": the stream opens");
    if (s <= 0)
        return;
    MjpegDecoder decoder;
    // Three bytes per pixel, 2764800 for 1280x720. The cast makes the product size_t from the
    // first factor on. The buffer is reused for each frame, so it always shows the last decode.
    std::vector<uint8_t> rgb(static_cast<size_t>(f.width) * f.height * 3);
    int decoded = 0, stripped = 0, patternErrors = 0, orderErrors = 0, last = -1, timeouts = 0;
    std::set<int> counters;
    std::string firstProblem;
    // Three failed waits in total end the loop, not three in a row: timeouts is not reset when a
    // frame arrives. A short run is then reported by the decoded == count check.
    while (decoded < count && timeouts < 3) {
        if (!cap.waitForFrame(s, 5000)) {
            ++timeouts;
            continue;
        }
        const uint8_t* data = nullptr;
        size_t size = 0;
        if (cap.takeRawFrame(s, data, size) != CaptureStatus::Ok)
            continue;
        stripped += jpegLacksHuffmanTables(data, size);
        const CaptureStatus st = decoder.decode(data, size, f.width, f.height, rgb.data(), rgb.size());
        // Counts frames taken, whether or not the decode worked. A failed decode leaves pattern
        // false and so ends up in patternErrors.
        ++decoded;
        int counter = -1;
        std::string why;
        bool pattern = false;
        if (st != CaptureStatus::Ok)
            why = std::string("decode: ") + captureStatusText(st);
        else if ((pattern = readPattern(rgb, f.width, f.height, counter, why))) {
            // The counter has eight bits, so the step is taken modulo 256: 254 to 1 is a step of 3
            // and passes, 10 to 10 is 0 and 10 to 9 is 255, which both fail. Dropped frames are
            // accepted up to a step of 128; anything larger is read as going back.
            const int step = (counter - last + 256) % 256;
            if (last >= 0 && (step == 0 || step > 128))
                why = "counter " + std::to_string(counter) + " after " + std::to_string(last);
            // Updated after an order error too, so one jump back is not counted again on the
            // frames that follow it. A frame with a bad pattern leaves last alone.
            last = counter;
            counters.insert(counter);
        }
        if (!why.empty()) {
            // When the pattern was read, only the step test can have set why, so pattern tells the
            // two kinds of error apart.
            ++(pattern ? orderErrors : patternErrors);
            if (firstProblem.empty())
                firstProblem = "frame " + std::to_string(decoded) + " (" + std::to_string(size) + " bytes): " + why;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    V4l2StreamStats stats;
    cap.streamStats(s, stats);
    std::printf("%s: %d frames decoded in %.2f s (%.1f fps), %d without Huffman tables, %zu distinct counters, "
                "driver frames %llu, failed buffers %llu, last frame %u bytes%s%s\n",
                name.c_str(), decoded, seconds, decoded / seconds, stripped, counters.size(),
                static_cast<unsigned long long>(stats.frames), static_cast<unsigned long long>(stats.skippedErrors),
                stats.lastBytes, firstProblem.empty() ? "" : "; first problem: ", firstProblem.c_str());
    std::printf("bench mjpeg_%ux%u_%u driver_fps=%.1f decoded_fps=%.1f frame_bytes=%u\n", f.width, f.height, f.fps,
                stats.frames / seconds, decoded / seconds, stats.lastBytes);
    check(decoded == count, name + ": " + std::to_string(count) + " frames arrive");
    check(patternErrors == 0, name + ": every frame decodes to the camera's bars and counter cells");
    check(orderErrors == 0, name + ": the counters only go forward");
    // Both kinds must occur in the run, otherwise one of the decoder's two cases would go
    // untested. A very short run can fail here even if all its frames decode.
    check(stripped > 0 && stripped < decoded, name + ": frames with and without Huffman tables both decode");
    // The capture layer's own decode of the newest frame.
    cap.waitForFrame(s, 5000);
    // Unlike the loop above, which took raw frames and ran its own MjpegDecoder, this has the
    // capture layer fill rgb itself.
    const CaptureStatus own = cap.captureFrame(s, rgb.data(), rgb.size());
    int counter = -1;
    std::string why;
    check(own == CaptureStatus::Ok && readPattern(rgb, f.width, f.height, counter, why),
          name + ": the capture layer's decode shows the pattern too (" + captureStatusText(own) + why + ")");
    check(cap.streamStatus(s) == CaptureStatus::Ok, name + ": the stream is healthy");
    // stream() opens the next format on the same device right after this returns.
    cap.closeStream(s);
}

// Returns the first Motion-JPEG match or -1. Width alone is not enough: 640 is offered at 30 fps
// (index 1) and at 15 fps (index 2). Height is not compared.
int findFormat(V4l2Capture& cap, int device, uint32_t width, uint32_t fps)
{
    for (int f = 0; f < cap.formatCount(device); ++f) {
        CaptureFormat info;
        if (cap.formatInfo(device, f, info) && info.fourcc == kFourccMjpeg && info.width == width && info.fps == fps)
            return f;
    }
    return -1;
}

int stream(const std::string& id, int frames)
{
    V4l2Capture cap;
    const int device = findCamera(cap, id);
    if (device < 0)
        return 1;
    // One size at each rate. A missing format is recorded as a failure, and the other one is still
    // streamed.
    for (auto [width, fps] : {std::pair<uint32_t, uint32_t>{1280, 30}, {640, 15}}) {
        const int index = findFormat(cap, device, width, fps);
        check(index >= 0, "a " + std::to_string(width) + "-wide format at " + std::to_string(fps) + " fps");
        if (index >= 0)
            streamFormat(cap, device, index, frames);
    }
    return checkFailures ? 1 : 0;
}

int vanish(const std::string& id, const std::string& marker)
{
    V4l2Capture cap;
    const int device = findCamera(cap, id);
    // A failed lookup is passed on as -1, so the single test of s below covers a missing camera, a
    // missing format and a failed open.
    const int index = device < 0 ? -1 : findFormat(cap, device, 640, 30);
    const int s = index < 0 ? -1 : cap.openStream(device, index);
    check(s > 0, "the stream opens");
    if (s <= 0)
        return 1;
    int frames = 0;
    std::vector<uint8_t> rgb(640 * 480 * 3);
    // Only successful decodes count, and the first wait that fails ends the loop. Five frames show
    // that the stream really runs before the marker is written.
    while (frames < 5 && cap.waitForFrame(s, 5000))
        frames += cap.captureFrame(s, rgb.data(), rgb.size()) == CaptureStatus::Ok;
    check(frames == 5, "frames decode before the device goes");
    // The temporary stream is closed at the end of this statement, so the marker's text is written
    // out before the wait for the device begins.
    std::ofstream(marker) << "streaming\n";
    // The device is released now (the scenario's STOP USING): frames until it is gone.
    const auto start = std::chrono::steady_clock::now();
    int after = 0;
    // Ends when the status turns to DeviceGone or after 60 seconds. The short waits let the status
    // be read again soon even when no frames arrive.
    while (cap.streamStatus(s) != CaptureStatus::DeviceGone
           && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
        if (cap.waitForFrame(s, 200))
            after += cap.captureFrame(s, rgb.data(), rgb.size()) == CaptureStatus::Ok;
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("stream status %.0f ms after the marker: %s (%d frames decoded meanwhile)\n", ms,
                captureStatusText(cap.streamStatus(s)), after);
    check(cap.streamStatus(s) == CaptureStatus::DeviceGone, "the stream reports the device gone");
    const uint8_t* data = nullptr;
    size_t size = 0;
    // The result is ignored on purpose: it may be that last frame or already DeviceGone. Only the
    // next call has a definite answer to check.
    cap.takeRawFrame(s, data, size);  // a frame that arrived before may still be there
    check(cap.takeRawFrame(s, data, size) == CaptureStatus::DeviceGone, "taking a frame says so too");
    check(cap.captureFrame(s, rgb.data(), rgb.size()) == CaptureStatus::DeviceGone, "and so does a capture");
    cap.closeStream(s);
    // Uses the device and index that opened successfully before, so the refusal comes from the
    // camera's absence and not from bad arguments.
    check(cap.openStream(device, index) == -1, "opening the released device fails cleanly");
    V4l2Capture after2;
    std::printf("capture devices now: %d\n", after2.deviceCount());
    check(after2.findDevice(id) == -1, "a new context no longer finds the id");
    return checkFailures ? 1 : 0;
}
}  // namespace

// Status 2 means wrong usage, for an unknown command or too few arguments, and is kept apart from
// 1 for failed checks. FRAMES goes through atoi, so text that is not a number becomes 0; no frames
// are then taken and the Huffman table check fails.
int main(int argc, char** argv)
{
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "list" && argc > 2)
        return list(argv[2]);
    if (cmd == "stream" && argc > 3)
        return stream(argv[2], std::atoi(argv[3]));
    if (cmd == "vanish" && argc > 3)
        return vanish(argv[2], argv[3]);
    std::fprintf(stderr, "usage: qx-uvccheck list ID | stream ID FRAMES | vanish ID MARKER\n");
    return 2;
}
