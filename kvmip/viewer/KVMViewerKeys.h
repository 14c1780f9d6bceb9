#pragma once
// Configuration keys of the viewer window. "%s.%s": the device's connection name, then its
// serial; a single "%s": the capture card's serial. Both parts are escaped before use.

inline constexpr const char* kKvmAudioModeKey = "/KVM/AudioMode.%s.%s";
inline constexpr const char* kKvmLockAspectRatioKey = "/KVM/LockAspectRatio.%s.%s";
inline constexpr const char* kKvmFrameWidthKey = "/KVM/FrameWidth.%s";
inline constexpr const char* kKvmFrameHeightKey = "/KVM/FrameHeight.%s";
inline constexpr const char* kKvmFrameXKey = "/KVM/FrameX.%s";
inline constexpr const char* kKvmFrameYKey = "/KVM/FrameY.%s";
inline constexpr long kKvmDefaultFrameWidth = 800;
inline constexpr long kKvmDefaultFrameHeight = 600;
