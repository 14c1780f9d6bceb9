/*
 * Acts out a V4L2 driver in memory. The code under test opens a node, sets it up through control()
 * and queues buffers, while the test plays the hardware with deliver() and unplug(). On delivery a
 * buffer index moves from the open record's queue to its done list, and VIDIOC_DQBUF takes it from
 * there. One mutex covers the shared state: the public methods take it, and the private helpers
 * expect it held. A stream must be on and a buffer queued before a frame can be delivered.
 */
#include "tests/support/media/FakeV4l2Io.h"

#include <cerrno>
#include <chrono>
#include <cstring>

void FakeV4l2Io::addNode(const FakeV4l2Node& n)
{
    std::lock_guard<std::mutex> lock(mutex);
    nodes.push_back(n);
}

// The caller holds the mutex, which is not recursive, so locking here would deadlock. The pointer
// is good only until the next addNode(), which may move the elements.
FakeV4l2Node* FakeV4l2Io::node(const std::string& path)
{
    for (auto& n : nodes) {
        if (n.path == path)
            return &n;
    }
    return nullptr;
}

FakeV4l2Io::Open* FakeV4l2Io::streamOf(const std::string& path)
{
    for (auto& o : open) {
        if (o.second.path == path && o.second.streaming)
            return &o.second;
    }
    return nullptr;
}

bool FakeV4l2Io::deliver(const std::string& path, const std::vector<uint8_t>& frame, bool errorFlag, int64_t bytesUsed)
{
    std::lock_guard<std::mutex> lock(mutex);
    Open* o = streamOf(path);
    // Refused before the sequence number moves, so a frame that finds no buffer leaves no gap in
    // the numbering.
    if (!o || o->queue.empty())
        return false;
    const uint32_t i = o->queue.front();
    o->queue.pop_front();
    Buffer& b = o->buffers[i];
    // A frame longer than the buffer is cut to fit. The reported size is separate from this: with
    // bytesUsed 0 the frame is still copied, but the reader is told 0 bytes.
    const size_t n = std::min(frame.size(), b.memory.size());
    std::memcpy(b.memory.data(), frame.data(), n);
    b.bytesUsed = bytesUsed >= 0 ? static_cast<uint32_t>(bytesUsed) : static_cast<uint32_t>(n);
    b.flags = errorFlag ? V4L2_BUF_FLAG_ERROR : 0;
    b.sequence = o->sequence++;
    b.queued = false;
    o->done.push_back(i);
    changed.notify_all();
    return true;
}

void FakeV4l2Io::unplug(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Open descriptors stay in the map; their next wait or control call finds this mark. Waiters
    // are woken so that they do not sit out their timeout.
    unplugged[path] = true;
    changed.notify_all();
}

int FakeV4l2Io::openDescriptors() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(open.size());
}

int FakeV4l2Io::mappedBuffers() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return mapped;
}

int FakeV4l2Io::queuedBuffers(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& o : open) {
        if (o.second.path == path && o.second.streaming)
            return static_cast<int>(o.second.queue.size());
    }
    return 0;
}

std::vector<uint32_t> FakeV4l2Io::dequeueOrder(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = dequeued.find(path);
    return it == dequeued.end() ? std::vector<uint32_t>{} : it->second;
}

std::vector<std::string> FakeV4l2Io::videoNodes()
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (auto& n : nodes)
        out.push_back(n.path);
    return out;
}

int FakeV4l2Io::openNode(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!node(path) || unplugged[path]) {
        errno = ENOENT;
        return -1;
    }
    // Numbers start at 100 and are not reused, so a closed descriptor stays unknown to later
    // calls. They are keys into the map, not descriptors of the system.
    const int fd = nextFd++;
    open[fd].path = path;
    return fd;
}

void FakeV4l2Io::closeNode(int fd)
{
    std::lock_guard<std::mutex> lock(mutex);
    open.erase(fd);
}

void* FakeV4l2Io::mapBuffer(int fd, size_t length, uint32_t offset)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = open.find(fd);
    // The inverse of the offset VIDIOC_QUERYBUF gives out: buffer 2 gets 8192, and 8192 / 4096 is
    // 2 again. The 4096 only spaces the indices, so buffers may be longer than that.
    const uint32_t index = offset / 4096;
    if (it == open.end() || index >= it->second.buffers.size() || it->second.buffers[index].memory.size() != length)
        return nullptr;
    ++mapped;
    return it->second.buffers[index].memory.data();
}

void FakeV4l2Io::unmapBuffer(void*, size_t)
{
    std::lock_guard<std::mutex> lock(mutex);
    --mapped;
}

int FakeV4l2Io::waitReadable(int fd, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    auto ready = [&] {
        auto it = open.find(fd);
        return it == open.end() || unplugged[it->second.path] || !it->second.done.empty();
    };
    // The condition is tested before sleeping, so a timeout of 0 is a plain poll. The state is
    // looked up again afterwards because the wait also ends by timeout, and unplugging outranks
    // frames still in the done list.
    changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    auto it = open.find(fd);
    if (it == open.end() || unplugged[it->second.path])
        return -1;
    return it->second.done.empty() ? 0 : 1;
}

int FakeV4l2Io::control(int fd, unsigned long request, void* arg)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = open.find(fd);
    if (it == open.end()) {
        errno = EBADF;
        return -1;
    }
    FakeV4l2Node* n = node(it->second.path);
    if (!n || unplugged[it->second.path]) {
        errno = ENODEV;
        return -1;
    }
    // handle() returns 0 or a positive errno value; this turns it into the ioctl convention of -1
    // with errno set.
    const int r = handle(it->second, *n, request, arg);
    if (r != 0)
        errno = r;
    return r == 0 ? 0 : -1;
}

int FakeV4l2Io::handle(Open& o, FakeV4l2Node& n, unsigned long request, void* arg)
{
    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto* cap = static_cast<v4l2_capability*>(arg);
        std::memset(cap, 0, sizeof *cap);
        // The struct is zeroed and each copy stops one byte short of its field, so a name that is
        // too long is cut and still ends in a zero.
        std::strncpy(reinterpret_cast<char*>(cap->driver), "fake", sizeof cap->driver - 1);
        std::strncpy(reinterpret_cast<char*>(cap->card), n.card.c_str(), sizeof cap->card - 1);
        std::strncpy(reinterpret_cast<char*>(cap->bus_info), n.busInfo.c_str(), sizeof cap->bus_info - 1);
        cap->device_caps = n.capture ? V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING : V4L2_CAP_VIDEO_OUTPUT;
        cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    case VIDIOC_ENUM_FMT: {
        auto* d = static_cast<v4l2_fmtdesc*>(arg);
        if (!n.capture || d->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || d->index >= n.formats.size())
            return EINVAL;
        d->pixelformat = n.formats[d->index].fourcc;
        return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        auto* s = static_cast<v4l2_frmsizeenum*>(arg);
        for (auto& f : n.formats) {
            if (f.fourcc != s->pixel_format)
                continue;
            if (s->index >= f.sizes.size())
                return EINVAL;
            const auto& z = f.sizes[s->index];
            if (z.stepwise) {
                s->type = V4L2_FRMSIZE_TYPE_STEPWISE;
                // Smallest, largest and step of the width, then of the height: a 1920x1080 entry
                // is announced as 16 to 1920 by 16 to 1080 in steps of 16.
                s->stepwise = {16, z.width, 16, 16, z.height, 16};
            } else {
                s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
                s->discrete = {z.width, z.height};
            }
            return 0;
        }
        return EINVAL;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* v = static_cast<v4l2_frmivalenum*>(arg);
        for (auto& f : n.formats) {
            if (f.fourcc != v->pixel_format)
                continue;
            for (auto& z : f.sizes) {
                if (z.width != v->width || z.height != v->height)
                    continue;
                if (v->index >= z.intervals.size())
                    return EINVAL;
                v->type = V4L2_FRMIVAL_TYPE_DISCRETE;
                v->discrete = z.intervals[v->index];
                return 0;
            }
        }
        return EINVAL;
    }
    case VIDIOC_S_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        o.width = f->fmt.pix.width;
        o.height = f->fmt.pix.height;
        o.fourcc = f->fmt.pix.pixelformat;
        return 0;
    }
    case VIDIOC_G_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        // With forceWidth 1280 after a request for 1920 the reader is told 1280, while o.width
        // keeps 1920.
        f->fmt.pix.width = n.forceWidth ? n.forceWidth : o.width;
        f->fmt.pix.height = o.height;
        f->fmt.pix.pixelformat = o.fourcc;
        return 0;
    }
    case VIDIOC_S_PARM:
        return 0;
    case VIDIOC_REQBUFS: {
        auto* r = static_cast<v4l2_requestbuffers*>(arg);
        if (r->memory != V4L2_MEMORY_MMAP)
            return EINVAL;
        r->count = n.grantBuffers ? n.grantBuffers : r->count;
        // Replaces the earlier buffers and frees their memory, so addresses from mapBuffer() do
        // not outlive a new request.
        o.buffers.assign(r->count, Buffer{});
        for (auto& b : o.buffers)
            b.memory.assign(n.bufferLength, 0);
        return 0;
    }
    case VIDIOC_QUERYBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= o.buffers.size())
            return EINVAL;
        b->length = static_cast<uint32_t>(o.buffers[b->index].memory.size());
        b->m.offset = b->index * 4096;
        return 0;
    }
    case VIDIOC_QBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        // A buffer can be in the queue only once; deliver() or VIDIOC_STREAMOFF clears the flag
        // again.
        if (b->index >= o.buffers.size() || o.buffers[b->index].queued)
            return EINVAL;
        o.buffers[b->index].queued = true;
        o.queue.push_back(b->index);
        return 0;
    }
    case VIDIOC_DQBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (o.done.empty())
            return EAGAIN;
        const uint32_t i = o.done.front();
        o.done.pop_front();
        dequeued[o.path].push_back(i);
        b->index = i;
        b->bytesused = o.buffers[i].bytesUsed;
        b->flags = o.buffers[i].flags;
        b->sequence = o.buffers[i].sequence;
        b->length = static_cast<uint32_t>(o.buffers[i].memory.size());
        return 0;
    }
    case VIDIOC_STREAMON:
        o.streaming = true;
        return 0;
    case VIDIOC_STREAMOFF:
        o.streaming = false;
        // Frames not yet dequeued are dropped along with the queued buffers, so the reader must
        // queue its buffers again before the next delivery. The sequence counter runs on.
        o.queue.clear();
        o.done.clear();
        for (auto& b : o.buffers)
            b.queued = false;
        return 0;
    default:
        return ENOTTY;
    }
}
