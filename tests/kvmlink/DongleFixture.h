#pragma once
// A dongle object on one side of a pty and the fake dongle on the other, with the event
// loop of the test program as the GUI thread.

#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "core/RequestPayloads.h"
#include "kvmip/link/Dongle.h"
#include "tests/support/WxTestEnvironment.h"
#include "tests/support/kvm/FakeDongle.h"

using Bytes = std::vector<uint8_t>;

inline constexpr uint16_t kConn = 3;
inline constexpr uint32_t kAddr = 0x10007;

inline OsDeviceBoundEventPayload boundFor(const std::string& path, const wxString& serial = "ABCDEF0123456789")
{
    OsDeviceBoundEventPayload p;
    p.connectionId = kConn;
    p.address = kAddr;
    p.idVendor = 0x1209;
    p.idProduct = 1;
    p.deviceSerial = serial;
    p.osDevice = wxString::FromUTF8(path);
    p.connectionName = "server-1";
    return p;
}

inline Bytes hex(const char* text)
{
    return hexBytes(text);
}

// The base class alone; records the frames it does not handle itself.
class PlainDongle : public Dongle {
public:
    ~PlainDongle() override { shutdown(); }
    std::vector<DongleFrame> frames()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    std::atomic<bool> slow {false};

protected:
    explicit PlainDongle(const OsDeviceBoundEventPayload& bound) : Dongle(bound) {}
    friend class Dongle;
    void handleFrame(const DongleFrame& frame) override
    {
        if (slow)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(frame);
    }

private:
    std::mutex mutex;
    std::vector<DongleFrame> seen;
};
