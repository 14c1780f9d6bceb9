#pragma once
// The capture operations the video panel uses, on one capture context (a snapshot of the
// capture devices taken when it was created). Device and format indices are those of
// this context; stream ids are >= 1, -1 means failure.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kvmip/media/CaptureTypes.h"

class CaptureBackend {
public:
    virtual ~CaptureBackend() = default;

    virtual int deviceCount() = 0;
    // Equals the devicePath text the kernel device monitor reports for the node.
    virtual std::string deviceUniqueId(int device) = 0;
    // The index of the device with this unique id, or -1 (a new context may order the
    // devices differently).
    int findDevice(const std::string& uniqueId);
    // -1 for an unknown device.
    virtual int formatCount(int device) = 0;
    virtual bool formatInfo(int device, int format, CaptureFormat& out) = 0;

    virtual int openStream(int device, int format) = 0;
    virtual void closeStream(int stream) = 0;
    virtual bool hasNewFrame(int stream) = 0;
    // Waits up to timeoutMs for a frame newer than the last capture; true when there is one.
    virtual bool waitForFrame(int stream, int timeoutMs) = 0;
    // Decodes the newest frame into buffer as width x height x 3 bytes R, G, B, top row
    // first. Only the newest frame is ever decoded: frames nobody captured are dropped.
    virtual CaptureStatus captureFrame(int stream, uint8_t* buffer, size_t size) = 0;
    // The same as width x height x 4 bytes R, G, B, X. This version widens the RGB24
    // picture in place; a back end that can decode to it directly does so.
    virtual CaptureStatus captureFrameRgbx(int stream, uint8_t* buffer, size_t size);
    // True when captureScaledFrameRgbx can scale; otherwise it takes DecodeScale::Full only.
    virtual bool decodesScaled() const { return false; }
    // R, G, B, X at a scale of the stream's size (scaledDimension of each side, rows packed);
    // the JPEG's own size is still checked against the stream's. This version decodes whole
    // frames only and refuses every other scale as BufferTooSmall.
    virtual CaptureStatus captureScaledFrameRgbx(int stream, DecodeScale scale, uint8_t* buffer, size_t size);
    // DeviceGone once the stream stopped delivering for good, NoStream for an unknown id,
    // otherwise Ok.
    virtual CaptureStatus streamStatus(int stream) = 0;
};
