/*
 * Lists the capture nodes and their formats once, in the constructor, and then serves streams by
 * number. openStream settles format and rate with the driver, and Stream::start maps the driver's
 * buffers and launches a thread. That thread copies a filled buffer into a slot, swaps it in as
 * the newest frame and gives the buffer back to the driver; the consumer swaps the newest slot out
 * and decodes it on its own thread. Stream numbers are looked up under streamsMutex, while inside
 * a stream consumerMutex is taken before mutex, and new code has to keep that order.
 */
#include "kvmip/media/V4l2Capture.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "core/CaptureDeviceId.h"
#include "kvmip/media/MjpegDecoder.h"

namespace {
// Nominal bits per pixel stored with a listed format; nothing in the streaming path sizes a buffer
// from it.
uint32_t bitsPerPixel(uint32_t fourcc)
{
    switch (fourcc) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
    case V4L2_PIX_FMT_YVYU:
    case V4L2_PIX_FMT_VYUY:
    case V4L2_PIX_FMT_RGB565:
        return 16;
    // 4:2:0 formats: 8 bits of luma per pixel plus two chroma samples shared by four pixels, so 8
    // + 16 / 4 = 12.
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_NV21:
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_YVU420:
        return 12;
    case V4L2_PIX_FMT_RGB32:
    case V4L2_PIX_FMT_BGR32:
    case V4L2_PIX_FMT_XBGR32:
    case V4L2_PIX_FMT_XRGB32:
    case V4L2_PIX_FMT_ABGR32:
    case V4L2_PIX_FMT_ARGB32:
        return 32;
    default:
        return 24;  // RGB24 and the compressed formats, which decode to RGB24
    }
}

// An interval is seconds per frame, so the rate is its inverse. Adding half the divisor rounds to
// the nearest: 1001/30000 gives (30000 + 500) / 1001 = 30. The sum is done in 64 bits so a large
// denominator cannot wrap. A zero numerator yields 0, the same value the list uses for an unknown
// rate.
uint32_t roundedFps(const v4l2_fract& interval)
{
    if (interval.numerator == 0)
        return 0;
    return static_cast<uint32_t>((static_cast<uint64_t>(interval.denominator) + interval.numerator / 2)
                                 / interval.numerator);
}

// Pixel format x frame size x frame interval, in the driver's own enumeration order, so a
// format's index (which is saved in the configuration) is the same run after run.
// Stepwise and continuous ranges contribute their largest size and highest rate only.
std::vector<CaptureFormat> flattenFormats(V4l2Io& io, int fd)
{
    std::vector<CaptureFormat> out;
    // Both bounds matter: kMaxEnumeration ends the walk on a driver that answers every index, and
    // kMaxFormats caps the list across all pixel formats and sizes.
    for (uint32_t f = 0; f < V4l2Capture::kMaxEnumeration && out.size() < V4l2Capture::kMaxFormats; ++f) {
        v4l2_fmtdesc desc{};
        desc.index = f;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // A refused index is the normal end of a V4L2 enumeration, not an error. The two inner
        // loops end the same way, so a pixel format without any listed size adds nothing.
        if (io.control(fd, VIDIOC_ENUM_FMT, &desc) != 0)
            break;
        for (uint32_t s = 0; s < V4l2Capture::kMaxEnumeration; ++s) {
            v4l2_frmsizeenum size{};
            size.index = s;
            size.pixel_format = desc.pixelformat;
            if (io.control(fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0)
                break;
            uint32_t w = 0, h = 0;
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                w = size.discrete.width;
                h = size.discrete.height;
            } else {
                w = size.stepwise.max_width;
                h = size.stepwise.max_height;
            }
            bool any = false;
            for (uint32_t i = 0; i < V4l2Capture::kMaxEnumeration && out.size() < V4l2Capture::kMaxFormats; ++i) {
                v4l2_frmivalenum ival{};
                ival.index = i;
                ival.pixel_format = desc.pixelformat;
                ival.width = w;
                ival.height = h;
                if (io.control(fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) != 0)
                    break;
                // The shortest interval of a range is its highest rate. Stepwise and continuous
                // ranges both fill the stepwise member.
                const v4l2_fract& fr = ival.type == V4L2_FRMIVAL_TYPE_DISCRETE ? ival.discrete : ival.stepwise.min;
                out.push_back(CaptureFormat{w, h, desc.pixelformat, roundedFps(fr), bitsPerPixel(desc.pixelformat)});
                any = true;
                // A range is described completely by its first answer, so there is no further
                // index to ask for.
                if (ival.type != V4L2_FRMIVAL_TYPE_DISCRETE)
                    break;
            }
            // A size without announced intervals is still a format; its rate is unknown.
            if (!any && out.size() < V4l2Capture::kMaxFormats)
                out.push_back(CaptureFormat{w, h, desc.pixelformat, 0, bitsPerPixel(desc.pixelformat)});
            if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE || out.size() >= V4l2Capture::kMaxFormats)
                break;
        }
    }
    return out;
}
}

// One open stream: the driver's buffers, and three frame slots of the largest buffer's
// size handed round between the capture thread and the consumer (the thread fills one,
// "latest" holds the newest whole frame, the consumer decodes from its own), so neither
// waits for the other and nothing is allocated per frame.
class V4l2Capture::Stream {
public:
    // Takes over fd: stop() closes it, so dropping the Stream is enough to release the node on a
    // failed open.
    Stream(std::shared_ptr<V4l2Io> io, int fd, const CaptureFormat& format) : io(std::move(io)), fd(fd), format(format) {}

    ~Stream() { stop(); }

    // Needs the format already set on fd, because the driver sizes its buffers from it. On failure
    // it returns at once and leaves the clean-up to stop(), which the destructor runs and which
    // copes with a half-finished start.
    bool start()
    {
        v4l2_requestbuffers req{};
        req.count = kBufferCount;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        // The driver may grant another count than requested. With fewer than two it would have
        // nothing to fill while one buffer is being copied; 32 is the number of bits in
        // buffersSeen.
        if (io->control(fd, VIDIOC_REQBUFS, &req) != 0 || req.count < 2 || req.count > 32)
            return false;
        size_t largest = 0;
        for (uint32_t i = 0; i < req.count; ++i) {
            v4l2_buffer b{};
            b.index = i;
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            if (io->control(fd, VIDIOC_QUERYBUF, &b) != 0 || b.length == 0 || b.length > kMaxFrameBytes)
                return false;
            void* p = io->mapBuffer(fd, b.length, b.m.offset);
            if (!p)
                return false;
            // Recorded straight away, so stop() unmaps the earlier buffers if a later one fails.
            // The position in this list equals the driver's buffer index.
            mapped.push_back({p, b.length});
            largest = std::max<size_t>(largest, b.length);
        }
        // The driver needs empty buffers in its queue before streaming starts, or it has nowhere
        // to put the first frames.
        for (uint32_t i = 0; i < req.count; ++i) {
            if (!queue(i))
                return false;
        }
        // Sized once, before the thread exists. The slots are not resized later, so a pointer
        // handed out by take() stays valid while slots change roles.
        for (auto& s : slots)
            s.resize(largest);
        decoder.reserve(largest);
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (io->control(fd, VIDIOC_STREAMON, &type) != 0)
            return false;
        streaming = true;
        stats.buffers = req.count;
        // Last step: the thread uses mapped and slots without a lock, so both must be complete by
        // now.
        thread = std::thread([this] { captureThreadRoutine(); });
        return true;
    }

    // The order matters: the thread is joined first because it may be copying from a mapping, then
    // streaming is switched off, the buffers are unmapped and the node is closed. A second call
    // finds nothing to join, unmap or close, so the destructor can follow an explicit stop().
    void stop()
    {
        stopping = true;
        if (thread.joinable())
            thread.join();
        if (streaming) {
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            io->control(fd, VIDIOC_STREAMOFF, &type);
            streaming = false;
        }
        for (auto& m : mapped)
            io->unmapBuffer(m.first, m.second);
        mapped.clear();
        if (fd >= 0) {
            io->closeNode(fd);
            fd = -1;
        }
        std::lock_guard<std::mutex> lock(mutex);
        newFrame.notify_all();
    }

    bool hasNew()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return fresh;
    }

    // Wakes early when the device is lost, but the result tells only whether a frame is waiting. A
    // false can therefore mean a time-out or a lost device; status() tells them apart.
    bool waitNew(int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(mutex);
        newFrame.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return fresh || gone; });
        return fresh;
    }

    CaptureStatus status()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return gone ? CaptureStatus::DeviceGone : CaptureStatus::Ok;
    }

    // Moves the newest frame into the consumer's slot.
    CaptureStatus take(const uint8_t*& data, size_t& size)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A frame that arrived before the device was lost is still delivered; DeviceGone comes
        // after it has been taken.
        if (!fresh)
            return gone ? CaptureStatus::DeviceGone : CaptureStatus::NoFrame;
        // Swaps indices, not bytes. From writing 0, latest 1, reading 2 this gives latest 2,
        // reading 1. Slot 2 now holds an old frame, which is why fresh must be cleared in the same
        // locked section.
        std::swap(reading, latest);
        readingSize = latestSize;
        fresh = false;
        data = slots[reading].data();
        size = readingSize;
        return CaptureStatus::Ok;
    }

    // Holds consumerMutex through the decode, so a second capture cannot swap the reading slot
    // away or use the decoder meanwhile. The inner mutex is held just for the swap in take(), so
    // the capture thread keeps running during a slow decode.
    CaptureStatus capture(uint8_t* buffer, size_t size, PixelLayout layout, DecodeScale scale = DecodeScale::Full)
    {
        std::lock_guard<std::mutex> consumer(consumerMutex);
        // Checked before take(), so a refused call leaves the frame in place for takeRaw().
        if (format.fourcc != kFourccMjpeg)
            return CaptureStatus::NotMjpeg;
        const uint8_t* data = nullptr;
        size_t n = 0;
        const CaptureStatus s = take(data, n);
        if (s != CaptureStatus::Ok)
            return s;
        return decoder.decode(data, n, format.width, format.height, buffer, size, layout, scale);
    }

    // The pointer leads into the reading slot and no lock outlives the call. The caller must keep
    // the stream open and hold off other captures on it while reading the data.
    CaptureStatus takeRaw(const uint8_t*& data, size_t& size)
    {
        std::lock_guard<std::mutex> consumer(consumerMutex);
        return take(data, size);
    }

    V4l2StreamStats statistics()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return stats;
    }

private:
    // Gives a buffer to the driver. Its mapped memory must not be read again until VIDIOC_DQBUF
    // returns the same index.
    bool queue(uint32_t index)
    {
        v4l2_buffer b{};
        b.index = index;
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        return io->control(fd, VIDIOC_QBUF, &b) == 0;
    }

    // Final for this stream: gone is not cleared again. The node and mappings stay until stop(),
    // so the owner still has to close the stream.
    void markGone()
    {
        std::lock_guard<std::mutex> lock(mutex);
        gone = true;
        newFrame.notify_all();
    }

    // Runs until stop() sets the flag or the device fails. One round waits, dequeues a buffer,
    // copies it, publishes the copy and requeues the buffer.
    void captureThreadRoutine()
    {
        // Short waits so a close never waits long for a silent device.
        constexpr int kWaitMs = 50;
        while (!stopping) {
            const int ready = io->waitReadable(fd, kWaitMs);
            if (ready == 0)
                continue;
            if (ready < 0) {
                markGone();
                return;
            }
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            if (io->control(fd, VIDIOC_DQBUF, &b) != 0) {
                // The node is non-blocking, so a wake-up with no finished buffer shows up as
                // EAGAIN and is simply waited for again.
                if (errno == EAGAIN || errno == EINTR)
                    continue;
                markGone();
                return;
            }
            // The index is used to address mapped, so it is checked before the first access.
            if (b.index >= mapped.size()) {
                markGone();  // not a buffer we own
                return;
            }
            // The byte count comes from the driver, so it is cut to both the mapping and the slot.
            // Reading writing without the lock is fine because this thread alone changes it.
            const size_t n = std::min(std::min<size_t>(b.bytesused, mapped[b.index].second), slots[writing].size());
            // A failed or empty buffer leaves the newest good frame untouched, yet still goes back
            // to the driver below; otherwise the rotation would shrink with every error.
            if ((b.flags & V4L2_BUF_FLAG_ERROR) || n == 0) {
                std::lock_guard<std::mutex> lock(mutex);
                ++stats.skippedErrors;
            } else {
                // Copied before taking the lock: the writing slot belongs to this thread, so a
                // consumer does not wait for the copy.
                std::memcpy(slots[writing].data(), mapped[b.index].first, n);
                std::lock_guard<std::mutex> lock(mutex);
                // Publishes the copy and takes back the previous latest slot. If nobody fetched
                // that frame, it is overwritten next time, so a slow consumer skips frames instead
                // of falling behind.
                std::swap(writing, latest);
                latestSize = n;
                fresh = true;
                ++stats.frames;
                stats.buffersSeen |= b.index < 32 ? (1u << b.index) : 0;
                stats.lastSequence = b.sequence;
                stats.lastBytes = static_cast<uint32_t>(n);
                newFrame.notify_all();
            }
            // Must follow the copy, since the driver may refill the buffer as soon as it is
            // queued.
            if (!queue(b.index)) {
                markGone();
                return;
            }
        }
    }

    std::shared_ptr<V4l2Io> io;
    int fd;
    const CaptureFormat format;
    std::vector<std::pair<void*, size_t>> mapped;
    bool streaming = false;
    // Atomic because stop() sets it while the thread polls it without holding mutex.
    std::atomic<bool> stopping{false};
    std::thread thread;

    std::mutex consumerMutex;  // one capture at a time owns the reading slot
    std::mutex mutex;          // guards the slot hand-over, the flags and the statistics
    std::condition_variable newFrame;
    std::vector<uint8_t> slots[3];
    // Slot roles, at every moment a permutation of 0, 1 and 2 because they change by swaps alone.
    // That is what keeps the two threads on different slots.
    int writing = 0, latest = 1, reading = 2;
    size_t latestSize = 0, readingSize = 0;
    bool fresh = false;
    bool gone = false;
    V4l2StreamStats stats;
    MjpegDecoder decoder;
};

// The device list is filled here and not changed afterwards, so the accessors read it without a
// lock, and a node that appears later is not seen. Nodes are closed again after listing, leaving
// them free until openStream.
V4l2Capture::V4l2Capture(std::shared_ptr<V4l2Io> ioIn) : io(std::move(ioIn))
{
    // A capture node answers QUERYCAP and lists at least one capture format: the same test
    // the kernel device monitor applies before it reports the node.
    for (const std::string& path : io->videoNodes()) {
        const int fd = io->openNode(path);
        if (fd < 0)
            continue;
        v4l2_fmtdesc first{};
        first.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        v4l2_capability cap{};
        if (io->control(fd, VIDIOC_ENUM_FMT, &first) == 0 && io->control(fd, VIDIOC_QUERYCAP, &cap) == 0)
            devices.push_back(Device{path, captureDeviceId(path, cap), flattenFormats(*io, fd)});
        io->closeNode(fd);
    }
}

// Takes the streams out under the lock and stops them outside it, because stop() joins a thread.
// Stopping explicitly releases the device even if some caller still holds a reference to the
// Stream.
V4l2Capture::~V4l2Capture()
{
    std::map<int, std::shared_ptr<Stream>> open;
    {
        std::lock_guard<std::mutex> lock(streamsMutex);
        open.swap(streams);
    }
    for (auto& s : open)
        s.second->stop();
}

int V4l2Capture::deviceCount()
{
    return static_cast<int>(devices.size());
}

std::string V4l2Capture::deviceUniqueId(int device)
{
    return device >= 0 && device < deviceCount() ? devices[device].uniqueId : std::string();
}

std::string V4l2Capture::devicePath(int device)
{
    return device >= 0 && device < deviceCount() ? devices[device].path : std::string();
}

// Returns -1 for an unknown device, as distinct from 0 for a device without formats.
int V4l2Capture::formatCount(int device)
{
    return device >= 0 && device < deviceCount() ? static_cast<int>(devices[device].formats.size()) : -1;
}

bool V4l2Capture::formatInfo(int device, int format, CaptureFormat& out)
{
    // Covers a bad device too: its count is -1, so any format number from 0 up is refused.
    if (format < 0 || format >= formatCount(device))
        return false;
    out = devices[device].formats[format];
    return true;
}

// Returns a stream number from 1 up, or -1. The sequence is fixed by V4L2: format first, then
// rate, then buffers and streaming.
int V4l2Capture::openStream(int device, int format)
{
    CaptureFormat f;
    if (!formatInfo(device, format, f))
        return -1;
    const int fd = io->openNode(devices[device].path);
    if (fd < 0)
        return -1;
    // Created before the first request so that it owns fd; each early return below then closes the
    // node through the destructor.
    auto stream = std::make_shared<Stream>(io, fd, f);
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = f.width;
    fmt.fmt.pix.height = f.height;
    fmt.fmt.pix.pixelformat = f.fourcc;
    fmt.fmt.pix.field = V4L2_FIELD_ANY;
    if (io->control(fd, VIDIOC_S_FMT, &fmt) != 0)
        return -1;
    // The driver may adjust what it was asked for; frames of another size or format than
    // the list promised must not reach a buffer sized from the list.
    v4l2_format got{};
    got.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (io->control(fd, VIDIOC_G_FMT, &got) != 0 || got.fmt.pix.width != f.width || got.fmt.pix.height != f.height
        || got.fmt.pix.pixelformat != f.fourcc)
        return -1;
    // A rate of 0 means the driver announced none, so its current setting is kept. Otherwise 30
    // fps is asked for as an interval of 1/30 s.
    if (f.fps > 0) {
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parm.parm.capture.timeperframe.numerator = 1;
        parm.parm.capture.timeperframe.denominator = f.fps;
        io->control(fd, VIDIOC_S_PARM, &parm);  // a device without rate control still streams
    }
    if (!stream->start())
        return -1;
    std::lock_guard<std::mutex> lock(streamsMutex);
    // Numbers count up and are not handed out again after a close, so an outdated number does not
    // reach a newer stream.
    const int id = nextStreamId++;
    streams[id] = std::move(stream);
    return id;
}

// Returns a shared reference, so a Stream stays alive for the length of a call even if another
// thread closes it meanwhile.
std::shared_ptr<V4l2Capture::Stream> V4l2Capture::find(int stream)
{
    std::lock_guard<std::mutex> lock(streamsMutex);
    auto it = streams.find(stream);
    return it == streams.end() ? nullptr : it->second;
}

// Removes the entry first, so new calls get NoStream, then stops outside the lock so that joining
// the thread does not hold up other streams. An unknown number is ignored.
void V4l2Capture::closeStream(int stream)
{
    std::shared_ptr<Stream> s;
    {
        std::lock_guard<std::mutex> lock(streamsMutex);
        auto it = streams.find(stream);
        if (it == streams.end())
            return;
        s = std::move(it->second);
        streams.erase(it);
    }
    s->stop();
}

bool V4l2Capture::hasNewFrame(int stream)
{
    auto s = find(stream);
    return s && s->hasNew();
}

bool V4l2Capture::waitForFrame(int stream, int timeoutMs)
{
    auto s = find(stream);
    return s && s->waitNew(timeoutMs);
}

CaptureStatus V4l2Capture::captureFrame(int stream, uint8_t* buffer, size_t size)
{
    auto s = find(stream);
    return s ? s->capture(buffer, size, PixelLayout::Rgb24) : CaptureStatus::NoStream;
}

CaptureStatus V4l2Capture::captureFrameRgbx(int stream, uint8_t* buffer, size_t size)
{
    auto s = find(stream);
    return s ? s->capture(buffer, size, PixelLayout::Rgbx32) : CaptureStatus::NoStream;
}

CaptureStatus V4l2Capture::captureScaledFrameRgbx(int stream, DecodeScale scale, uint8_t* buffer, size_t size)
{
    auto s = find(stream);
    return s ? s->capture(buffer, size, PixelLayout::Rgbx32, scale) : CaptureStatus::NoStream;
}

CaptureStatus V4l2Capture::takeRawFrame(int stream, const uint8_t*& data, size_t& size)
{
    auto s = find(stream);
    return s ? s->takeRaw(data, size) : CaptureStatus::NoStream;
}

CaptureStatus V4l2Capture::streamStatus(int stream)
{
    auto s = find(stream);
    return s ? s->status() : CaptureStatus::NoStream;
}

bool V4l2Capture::streamStats(int stream, V4l2StreamStats& out)
{
    auto s = find(stream);
    if (!s)
        return false;
    out = s->statistics();
    return true;
}
