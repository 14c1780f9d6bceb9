/*
 * Sorts USB devices into KVM kinds and tree images by vendor and product id; the maker's vendor id
 * is a setting, which callers read first and pass in.
 */
#include "kvmip/manager/KvmDevices.h"

#include "core/Application.h"
#include "core/DeviceEvent.h"
#include "kvmip/link/KvmSettingsKeys.h"

KvmDeviceKind kvmDeviceKind(uint16_t vendorId, uint16_t idVendor, uint16_t idProduct)
{
    // Tested before the maker's vendor id, because this pair carries another vendor's id and the
    // next check would turn it into Other.
    if (idVendor == kGenericSerialVendor && idProduct == kGenericSerialProduct)
        return KvmDeviceKind::GenericSerial;
    if (idVendor != vendorId)
        return KvmDeviceKind::Other;
    switch (idProduct) {
    case kKvmProductEmulator:
        return KvmDeviceKind::Emulator;
    case kKvmProductCaptureCard:
        return KvmDeviceKind::CaptureCard;
    case kKvmProductAtx:
        return KvmDeviceKind::AtxDongle;
    case kKvmProductHub:
    case kKvmProductHub2:
        return KvmDeviceKind::Hub;
    default:
        return KvmDeviceKind::Other;
    }
}

uint16_t kvmVendorId(Application& settings)
{
    const long value = settings.configReadLong(kKvmVendorIdKey, kKvmVendorIdDefault);
    // Checked while still a long: the cast alone would wrap 0x10000 to 0 and 0x10001 to 1.
    if (value < 1 || value > 0xFFFF)
        return uint16_t(kKvmVendorIdDefault);
    return uint16_t(value);
}

int kvmDeviceImage(uint16_t vendorId, const DeviceEvent& device, int current)
{
    if (device.idVendor != vendorId)
        return current;
    switch (device.idProduct) {
    case kKvmProductEmulator:
        return kKvmImageEmulator;
    case kKvmProductCaptureCard:
        return kKvmImageCaptureCard;
    case kKvmProductAtx:
        return kKvmImageAtx;
    default:
        return current;
    }
}
