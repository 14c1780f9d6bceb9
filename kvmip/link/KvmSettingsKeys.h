#pragma once
// Configuration keys of the KVM serial dongles.

// The maker's USB vendor id: recognises the KVM devices and is the emulator's idVendor.
inline constexpr const char* kKvmVendorIdKey = "/KVM/VendorId";
inline constexpr long kKvmVendorIdDefault = 0x1209;
// The manufacturer string the emulator presents to the target computer.
inline constexpr const char* kKvmManufacturerKey = "/KVM/Manufacturer";
inline constexpr const char* kKvmManufacturerDefault = "Quorvex";
inline constexpr const char* kKvmMouseAlwaysRelativeKey = "/KVM/MouseAlwaysRelative";
inline constexpr const char* kKvmKeyboardPassthroughKey = "/KVM/KeyboardPassthrough";
// "%s.%s": the connection name, then the emulator's serial.
inline constexpr const char* kKvmEmulatorMouseModeKey = "/KVM/Emulator_MouseMode.%s.%s";
