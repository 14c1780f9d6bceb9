#pragma once
// Configuration keys of the viewer's keyboard and mouse input.

// With it set, the relative-mode release chord also needs the Windows key.
inline constexpr const char* kKvmRelativeHotKeysWithWindowsKey = "/KVM/RelativeHotKeysWithWindows";
// "%s.%s": the connection name, then the emulator's serial.
inline constexpr const char* kKvmEmulatorJiggleKey = "/KVM/Emulator_Jiggle.%s.%s";
