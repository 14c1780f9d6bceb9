#pragma once
// A scripted V4L2 device for the capture layer's tests: nodes with format lists, frames
// handed in by the test into the buffers the layer queued, unplugging, and a negotiation
// that can answer with another size than asked.
#include <linux/videodev2.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kvmip/media/V4l2Io.h"

struct FakeV4l2Node {
    struct Size {
        uint32_t width = 0;
        uint32_t height = 0;
        std::vector<v4l2_fract> intervals;  // {numerator, denominator}
        bool stepwise = false;               // announced as a stepwise range up to this size
    };
    struct Format {
        uint32_t fourcc = 0;
        std::vector<Size> sizes;
    };
    std::string path;
    std::string card = "QX Capture";
    std::string busInfo = "usb-vhci_hcd.0-1";
    bool capture = true;                // false: an output or metadata node
    std::vector<Format> formats;
    uint32_t forceWidth = 0;            // G_FMT answers this width instead (0: as set)
    uint32_t bufferLength = 256 * 1024;
    uint32_t grantBuffers = 0;          // REQBUFS grants this many (0: as asked)
};

class FakeV4l2Io : public V4l2Io {
public:
    void addNode(const FakeV4l2Node& node);
    // Puts a frame into the oldest buffer the layer queued on the node's stream; false when
    // no stream runs or no buffer is queued. bytesUsed overrides the reported size.
    bool deliver(const std::string& path, const std::vector<uint8_t>& frame, bool errorFlag = false,
                 int64_t bytesUsed = -1);
    // The device goes away: waits report failure and every call fails with ENODEV.
    void unplug(const std::string& path);
    int openDescriptors() const;
    int mappedBuffers() const;
    int queuedBuffers(const std::string& path) const;
    // The buffer indices in the order the layer dequeued them.
    std::vector<uint32_t> dequeueOrder(const std::string& path) const;

    std::vector<std::string> videoNodes() override;
    int openNode(const std::string& path) override;
    void closeNode(int fd) override;
    int control(int fd, unsigned long request, void* arg) override;
    void* mapBuffer(int fd, size_t length, uint32_t offset) override;
    void unmapBuffer(void* address, size_t length) override;
    int waitReadable(int fd, int timeoutMs) override;

private:
    struct Buffer {
        std::vector<uint8_t> memory;
        bool queued = false;
        uint32_t bytesUsed = 0;
        uint32_t flags = 0;
        uint32_t sequence = 0;
    };
    struct Open {
        std::string path;
        uint32_t width = 0, height = 0, fourcc = 0;
        bool streaming = false;
        std::vector<Buffer> buffers;
        std::deque<uint32_t> queue;  // queued, in order
        std::deque<uint32_t> done;   // filled, in order
        uint32_t sequence = 0;
    };
    FakeV4l2Node* node(const std::string& path);
    Open* streamOf(const std::string& path);
    int handle(Open& o, FakeV4l2Node& n, unsigned long request, void* arg);

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<FakeV4l2Node> nodes;
    std::map<std::string, bool> unplugged;
    std::map<int, Open> open;
    std::map<std::string, std::vector<uint32_t>> dequeued;
    int nextFd = 100;
    int mapped = 0;
};
