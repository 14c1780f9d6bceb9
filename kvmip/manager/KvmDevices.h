#pragma once
// The maker's KVM devices: which (vendor, product) pair is which part of an adapter, the
// key that names one device of one server, and the device-tree images of the parts.

#include <cstdint>

class Application;
class DeviceEvent;

enum class KvmDeviceKind { Other, Emulator, CaptureCard, AtxDongle, Hub, GenericSerial };

inline constexpr uint16_t kKvmProductEmulator = 1;
inline constexpr uint16_t kKvmProductCaptureCard = 3;
inline constexpr uint16_t kKvmProductHub = 4;
inline constexpr uint16_t kKvmProductHub2 = 5;
inline constexpr uint16_t kKvmProductAtx = 7;
// A serial device of another maker that is accepted as a KVM serial device (no dongle).
inline constexpr uint16_t kGenericSerialVendor = 0x2E8A;
inline constexpr uint16_t kGenericSerialProduct = 0x000A;

// Images in the device tree's image list.
inline constexpr int kKvmImageCaptureCard = 19;
inline constexpr int kKvmImageEmulator = 20;
inline constexpr int kKvmImageAtx = 21;
inline constexpr int kKvmImageAtxPowerOff = 22;
inline constexpr int kKvmImageAtxPowerOn = 23;

// vendorId is the maker's USB vendor id (kvmVendorId).
KvmDeviceKind kvmDeviceKind(uint16_t vendorId, uint16_t idVendor, uint16_t idProduct);

// "/KVM/VendorId"; a stored value outside 1..0xFFFF gives the default 0x1209.
uint16_t kvmVendorId(Application& settings);

// The device's tree image for the maker's emulator, capture card and ATX dongle; current
// for every other device.
int kvmDeviceImage(uint16_t vendorId, const DeviceEvent& device, int current);

// (connectionId << 32) | address: one device of one server as one number.
inline uint64_t kvmDeviceKey(uint16_t connectionId, uint32_t address)
{
    return (uint64_t(connectionId) << 32) | address;
}
