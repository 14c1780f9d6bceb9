#pragma once
// One remote device attached to a vhci_hcd port: its socket, its descriptors and current
// configuration, the transfer types of its endpoints, and its requests awaiting answers.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "usbdevice/DeviceSocket.h"
#include "usbdevice/PendingTable.h"

// Transfer type codes of an endpoint, as the server knows them.
enum EndpointType : uint8_t {
    EP_ISOCHRONOUS = 0,
    EP_INTERRUPT = 1,
    EP_BULK = 3,
    EP_NONE = 4,
    EP_UNKNOWN = 0xff,  // not worked out yet
};

// Device key: connection id in bits 32 to 47, the device's server address in bits 0 to 31.
inline uint64_t deviceKey(uint16_t connectionId, uint32_t address)
{
    return (uint64_t(connectionId) << 32) | address;
}

inline constexpr size_t kDescriptorBlockSize = 65553;

struct AttachedDevice {
    uint64_t key = 0;
    uint16_t connectionId = 0;
    uint32_t address = 0;
    uint8_t deviceId = 0;
    int portNumber = -1;
    std::shared_ptr<DeviceSocket> socket;
    // The 18-byte device descriptor followed by every configuration, whole.
    std::vector<uint8_t> descriptorBlock;

    // Guards everything below; one lock per device, so devices never wait for each other.
    std::mutex lock;
    int currentConfiguration = 1;
    // By endpoint number, plus 16 for in endpoints. Written under the lock; the request
    // thread reads a code worked out already without it (a plain load, where the lock
    // would cost two locked instructions per request).
    std::atomic<uint8_t> endpointTypes[32];
    PendingTable pending;
    // Set (under the lock) when the device leaves; read without it as a hint.
    std::atomic<bool> detached {false};

    AttachedDevice() { clearEndpointTypes(); }
    void clearEndpointTypes()
    {
        for (auto& t : endpointTypes)
            t.store(EP_UNKNOWN, std::memory_order_release);
    }
};

// The transfer type of an endpoint in the configuration of that value, from a descriptor
// block; EP_NONE when the configuration has no such endpoint or the block is malformed.
uint8_t endpointTypeFromDescriptors(const uint8_t* block, size_t size, int configurationValue,
                                    uint8_t endpointAddress);
