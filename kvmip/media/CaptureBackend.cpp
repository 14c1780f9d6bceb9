/*
 * Gives capture back ends a device search by id and a four-byte frame built on their three-byte
 * capture.
 */
#include "kvmip/media/CaptureBackend.h"

int CaptureBackend::findDevice(const std::string& uniqueId)
{
    const int n = deviceCount();
    for (int i = 0; i < n; ++i) {
        if (deviceUniqueId(i) == uniqueId)
            return i;
    }
    return -1;
}

CaptureStatus CaptureBackend::captureFrameRgbx(int stream, uint8_t* buffer, size_t size)
{
    // Offers captureFrame only the three-byte share: 32 bytes are 8 pixels, so it gets 24.
    const size_t pixels = size / 4;
    const CaptureStatus status = captureFrame(stream, buffer, pixels * 3);
    if (status != CaptureStatus::Ok)
        return status;
    // Back to front, so no pixel is overwritten before it is moved.
    for (size_t i = pixels; i-- > 0;) {
        // All three bytes are read before any is written, as the ranges can overlap: pixel 1 moves
        // from bytes 3..5 to 4..7.
        const uint8_t r = buffer[i * 3], g = buffer[i * 3 + 1], b = buffer[i * 3 + 2];
        buffer[i * 4] = r;
        buffer[i * 4 + 1] = g;
        buffer[i * 4 + 2] = b;
        buffer[i * 4 + 3] = 0xFF;
    }
    return status;
}

CaptureStatus CaptureBackend::captureScaledFrameRgbx(int stream, DecodeScale scale, uint8_t* buffer, size_t size)
{
    if (scale != DecodeScale::Full)
        return CaptureStatus::BufferTooSmall;
    return captureFrameRgbx(stream, buffer, size);
}
