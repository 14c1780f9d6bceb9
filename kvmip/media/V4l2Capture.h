#pragma once
// The capture context on the kernel's V4L2 interface: capture nodes enumerated once, their
// formats flattened, memory-mapped streaming with a capture thread per stream that keeps
// only the newest compressed frame, decoded on request.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kvmip/media/CaptureBackend.h"
#include "kvmip/media/V4l2Io.h"

struct V4l2StreamStats {
    uint64_t frames = 0;          // frames taken from the driver
    uint64_t skippedErrors = 0;   // buffers the driver marked as failed, or empty
    uint32_t buffers = 0;         // buffers in the rotation
    uint32_t buffersSeen = 0;     // bit i: buffer i came back from the driver at least once
    uint32_t lastSequence = 0;
    uint32_t lastBytes = 0;       // size of the newest frame
};

class V4l2Capture : public CaptureBackend {
public:
    explicit V4l2Capture(std::shared_ptr<V4l2Io> io = systemV4l2Io());
    ~V4l2Capture() override;
    V4l2Capture(const V4l2Capture&) = delete;
    V4l2Capture& operator=(const V4l2Capture&) = delete;

    int deviceCount() override;
    std::string deviceUniqueId(int device) override;
    int formatCount(int device) override;
    bool formatInfo(int device, int format, CaptureFormat& out) override;
    int openStream(int device, int format) override;
    void closeStream(int stream) override;
    bool hasNewFrame(int stream) override;
    bool waitForFrame(int stream, int timeoutMs) override;
    CaptureStatus captureFrame(int stream, uint8_t* buffer, size_t size) override;
    CaptureStatus captureFrameRgbx(int stream, uint8_t* buffer, size_t size) override;
    bool decodesScaled() const override { return true; }
    CaptureStatus captureScaledFrameRgbx(int stream, DecodeScale scale, uint8_t* buffer, size_t size) override;
    CaptureStatus streamStatus(int stream) override;

    // For diagnostics and tests.
    std::string devicePath(int device);
    bool streamStats(int stream, V4l2StreamStats& out);
    // The newest frame as the device sent it (any format); valid until the next take or
    // capture on this stream.
    CaptureStatus takeRawFrame(int stream, const uint8_t*& data, size_t& size);

    // Bounds on what a device may announce.
    static constexpr unsigned kMaxFormats = 4096;
    static constexpr unsigned kMaxEnumeration = 256;
    static constexpr unsigned kBufferCount = 4;
    static constexpr size_t kMaxFrameBytes = 64u << 20;

    class Stream;

private:
    struct Device {
        std::string path;
        std::string uniqueId;
        std::vector<CaptureFormat> formats;
    };
    std::shared_ptr<Stream> find(int stream);

    std::shared_ptr<V4l2Io> io;
    std::vector<Device> devices;
    std::mutex streamsMutex;
    std::map<int, std::shared_ptr<Stream>> streams;
    int nextStreamId = 1;
};
