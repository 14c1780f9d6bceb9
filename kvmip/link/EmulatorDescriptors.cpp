/*
 * Builds the byte sequences that answer a dongle's requests for USB descriptors, one function per
 * kind of answer. The longer tables are kept as hex text and turned into bytes on each call, so
 * nothing is shared between calls. configuration() and hidReport() belong together: the first
 * states the length of what the second returns, so both must be called with the same mode and
 * changed together.
 */
#include "kvmip/link/EmulatorDescriptors.h"

#include <cstdlib>
#include <string>

namespace {
// Expects two hex digits per byte and one character between them, hence the step of three: "09 02"
// gives 0x09 and 0x02. A table line that continues in a further literal must end in a space, or
// the digit pairs would shift.
std::vector<uint8_t> fromHex(const char* text)
{
    std::vector<uint8_t> out;
    const std::string s(text);
    for (size_t i = 0; i + 1 < s.size() + 1; i += 3)
        out.push_back(static_cast<uint8_t>(std::strtoul(s.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

const char* const kConfigKeyboard =
    "09 02 22 00 01 01 00 A0 32 09 04 00 00 01 03 01 01 00 09 21 11 01 00 01 22 62 00 07 05 81 03 10 00 0A";
const char* const kConfigMouse =
    "09 02 29 00 01 01 00 A0 32 09 04 00 00 02 03 00 00 00 09 21 11 01 00 01 22 00 00 07 05 01 03 10 00 01 "
    "07 05 81 03 10 00 01";
constexpr size_t kConfigReportLengthAt = 25;

const char* const kReportKeyboard =
    "05 01 09 06 A1 01 85 01 05 07 19 E0 29 E7 15 00 25 01 95 08 75 01 81 02 95 01 75 08 81 01 05 08 19 01 29 05 "
    "95 05 75 01 91 02 95 01 75 03 91 01 05 07 19 00 2A FF 00 15 00 26 FF 00 95 06 75 08 81 00 C0 05 0C 09 01 A1 "
    "01 85 02 15 00 26 FF 03 19 00 2A FF 03 95 01 75 10 81 00 95 01 75 70 81 01 C0";
const char* const kReportRelative =
    "05 01 09 02 A1 01 85 03 09 01 A1 00 05 09 19 01 29 05 15 00 25 01 95 05 75 01 81 02 95 01 75 03 81 01 05 01 "
    "09 30 09 31 15 81 25 7F 95 02 75 08 81 06 09 38 15 81 25 7F 95 01 75 08 81 06 05 0C 0A 38 02 15 81 25 7F 95 "
    "01 75 08 81 06 C0 C0";
const char* const kReportAbsolute =
    "05 01 09 02 A1 01 85 03 09 01 A1 00 05 09 19 01 29 05 15 00 25 01 95 05 75 01 81 02 95 01 75 03 81 01 05 01 "
    "09 30 09 31 15 00 26 FF 7F 75 10 95 02 81 02 09 38 15 81 25 7F 95 01 75 08 81 06 05 0C 0A 38 02 15 81 25 7F "
    "95 01 75 08 81 06 C0 C0";
const char* const kReportVendor =
    "06 00 FF 09 01 A1 01 85 04 09 02 15 00 26 FF 00 75 08 95 10 81 02 09 03 15 00 26 FF 00 75 08 95 10 91 02 C0";

void appendString(std::vector<uint8_t>& out, const std::vector<uint16_t>& units)
{
    // The length byte counts itself, the type byte and two bytes per unit, so 16 units give 34.
    // Beyond 126 units it would wrap.
    out.push_back(static_cast<uint8_t>(2 + 2 * units.size()));
    out.push_back(0x03);
    for (uint16_t unit : units) {
        out.push_back(static_cast<uint8_t>(unit));
        out.push_back(static_cast<uint8_t>(unit >> 8));
    }
}
}

namespace emulator_descriptors {

std::vector<uint8_t> device(uint16_t vendorId, const std::array<uint8_t, 3>& v)
{
    // The firmware's version numbers are combined as they come, unmasked.
    const uint16_t bcd = static_cast<uint16_t>((v[0] << 8) | (v[1] << 4) | v[2]);
    // Version {2, 1, 0} becomes 0x0210 and goes out low byte first, as 0x10, 0x02; the vendor id
    // is split the same way.
    return {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40,
            static_cast<uint8_t>(vendorId), static_cast<uint8_t>(vendorId >> 8), 0x02, 0x00,
            static_cast<uint8_t>(bcd), static_cast<uint8_t>(bcd >> 8), 0x01, 0x02, 0x03, 0x01};
}

std::vector<uint8_t> configuration(EmulatorMode mode)
{
    if (mode == EmulatorMode::KeyboardOnly)
        return fromHex(kConfigKeyboard);
    std::vector<uint8_t> out = fromHex(kConfigMouse);
    // Must equal the size of hidReport() for the mode: 98 keyboard, 80 mouse and 36 vendor bytes
    // make 214 (0xD6) for Absolute; the 79-byte relative table makes 213 (0xD5). An edit to a
    // report table needs a new number here.
    out[kConfigReportLengthAt] = mode == EmulatorMode::Absolute ? 0xD6 : 0xD5;
    return out;
}

std::vector<uint8_t> hidReport(EmulatorMode mode)
{
    std::vector<uint8_t> out = fromHex(kReportKeyboard);
    if (mode == EmulatorMode::KeyboardOnly)
        return out;
    const std::vector<uint8_t> mouse = fromHex(mode == EmulatorMode::Absolute ? kReportAbsolute : kReportRelative);
    const std::vector<uint8_t> vendor = fromHex(kReportVendor);
    out.insert(out.end(), mouse.begin(), mouse.end());
    out.insert(out.end(), vendor.begin(), vendor.end());
    return out;
}

std::vector<uint8_t> strings(const wxString& manufacturer, const wxString& serial)
{
    std::vector<uint8_t> out = {0x04, 0x03, 0x09, 0x04};
    // A longer text would not fit the one frame that carries all four strings.
    std::vector<uint16_t> units;
    // With 83 characters the answer has 4 + 168 + 48 + 34 = 254 bytes; one more would make 256,
    // too much for a one-byte length.
    for (wxString::const_iterator it = manufacturer.begin(); it != manufacturer.end() && units.size() < kMaxManufacturerChars; ++it) {
        const wxUniChar c = *it;
        const uint32_t code = c.GetValue();
        // A code above 0xFFFF would need two units; as a single '?' it keeps the count at one unit
        // per character.
        units.push_back(code > 0xFFFF ? uint16_t('?') : static_cast<uint16_t>(code));
    }
    appendString(out, units);
    units.clear();
    for (const char c : std::string("KVM Peripheral Emulator"))
        units.push_back(static_cast<uint8_t>(c));
    appendString(out, units);
    // Exactly sixteen characters, each narrowed to a byte; a shorter serial is padded with '0'.
    units.clear();
    for (wxString::const_iterator it = serial.begin(); it != serial.end() && units.size() < kSerialChars; ++it)
        units.push_back(static_cast<uint8_t>((*it).GetValue()));
    while (units.size() < kSerialChars)
        units.push_back('0');
    appendString(out, units);
    return out;
}
}
