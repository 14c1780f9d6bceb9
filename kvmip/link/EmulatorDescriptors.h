#pragma once
// The USB descriptors that the keyboard/mouse emulator presents to the target computer,
// as the client answers the dongle's descriptor requests.

#include <array>
#include <cstdint>
#include <vector>

#include <wx/string.h>

enum class EmulatorMode { KeyboardOnly, Relative, Absolute };

namespace emulator_descriptors {
// The longest manufacturer text whose string answer still fits one frame.
constexpr size_t kMaxManufacturerChars = 83;
constexpr size_t kSerialChars = 16;

std::vector<uint8_t> device(uint16_t vendorId, const std::array<uint8_t, 3>& firmwareVersion);
std::vector<uint8_t> configuration(EmulatorMode mode);
std::vector<uint8_t> hidReport(EmulatorMode mode);
// Language table, manufacturer, "KVM Peripheral Emulator" and the 16-character serial.
std::vector<uint8_t> strings(const wxString& manufacturer, const wxString& serial);
}
