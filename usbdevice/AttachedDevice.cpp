/*
 * Finds an endpoint's transfer type in two nested walks, an outer one over the configurations and
 * an inner one over the descriptors of the one that matches.
 */
#include "usbdevice/AttachedDevice.h"

uint8_t endpointTypeFromDescriptors(const uint8_t* block, size_t size, int configurationValue,
                                    uint8_t endpointAddress)
{
    constexpr size_t kDeviceDescriptor = 18;
    constexpr size_t kConfigDescriptor = 9;
    size_t pos = kDeviceDescriptor;
    // Configurations follow each other whole; step by wTotalLength to the one wanted.
    while (pos + kConfigDescriptor <= size) {
        size_t total = size_t(block[pos + 2] | (block[pos + 3] << 8));
        // A total of 0 would leave pos where it is and loop for ever.
        if (total < kConfigDescriptor)
            return EP_NONE;
        // A block cut short ends the inner walk at its last byte.
        size_t end = pos + total < size ? pos + total : size;
        if (block[pos + 5] != configurationValue) {
            pos += total;
            continue;
        }
        size_t d = pos + kConfigDescriptor;
        while (d + 2 <= end) {
            uint8_t len = block[d];
            if (len == 0)
                return EP_NONE;
            if (block[d + 1] == 5 && len >= 4 && d + 4 <= end && block[d + 2] == endpointAddress) {
                // The descriptor's type bits differ from the EP_ codes: bulk is 2 here but EP_BULK
                // is 3, so they are mapped, not copied.
                switch (block[d + 3] & 3) {
                case 1:
                    return EP_ISOCHRONOUS;
                case 2:
                    return EP_BULK;
                default:
                    return EP_INTERRUPT;
                }
            }
            d += len;
        }
        return EP_NONE;
    }
    return EP_NONE;
}
