// The key code -> HID usage table, checked over every character and key code the toolkit
// can hand over, against a table written out key by key.

#include <map>

#include <gtest/gtest.h>

#include "kvmip/input/HIDHelper.h"
#include "tests/support/WxTestEnvironment.h"

namespace {

// Builds two expected tables, one from characters and one from key codes, then sweeps
// translateKeyCodeToHIDKey over a range of each and compares every result. The character sweep
// also passes a key code to show that it has no say, and the key code sweep passes character 0 so
// that the key code decides. A value missing from a table is expected to give 0 and, apart from a
// few silent key codes, a log line.
std::map<uint32_t, uint8_t> expectedByCharacter()
{
    std::map<uint32_t, uint8_t> m;
    for (uint32_t c = 'A'; c <= 'Z'; ++c)
        m[c] = static_cast<uint8_t>(0x04 + (c - 'A'));
    // The digit usages run from 1 to 9, so '9' gets 0x1E + 8 = 0x26; '0' comes after it at 0x27
    // and is listed below.
    for (uint32_t c = '1'; c <= '9'; ++c)
        m[c] = static_cast<uint8_t>(0x1E + (c - '1'));
    const std::pair<uint32_t, uint8_t> rest[] = {
        {'0', 0x27}, {13, 0x28}, {27, 0x29}, {8, 0x2A}, {127, 0x2A}, {9, 0x2B}, {' ', 0x2C}, {'-', 0x2D},
        {'=', 0x2E}, {'[', 0x2F}, {']', 0x30}, {'\\', 0x31}, {';', 0x33}, {'\'', 0x34}, {'`', 0x35}, {',', 0x36},
        {'.', 0x37}, {'/', 0x38},
    };
    for (const auto& [c, u] : rest)
        m[c] = u;
    return m;
}

std::map<int, uint8_t> expectedByKeyCode()
{
    // Several key codes may share a usage, as 324 and 384 both give 0x62. Codes left out, such as
    // 371 to 374, are expected to give 0.
    std::map<int, uint8_t> m = {
        {127, 0x2A}, {305, 0x9C}, {309, 0x76}, {310, 0x48}, {311, 0x39}, {312, 0x4D}, {313, 0x4A},
        {314, 0x50}, {315, 0x52}, {316, 0x4F}, {317, 0x51}, {318, 0x77}, {319, 0x46}, {320, 0x74},
        {322, 0x49}, {323, 0x75}, {324, 0x62}, {334, 0x55}, {335, 0x57}, {337, 0x56}, {338, 0x63},
        {339, 0x54}, {364, 0x53}, {365, 0x47}, {366, 0x4B}, {367, 0x4E}, {368, 0xCD}, {369, 0xBA},
        {370, 0x58}, {375, 0x5F}, {376, 0x5C}, {377, 0x60}, {378, 0x5E}, {379, 0x5A}, {380, 0x61},
        {381, 0x5B}, {382, 0x59}, {384, 0x62}, {385, 0x63}, {386, 0x67}, {387, 0x55}, {388, 0x57},
        {390, 0x56}, {391, 0x63}, {392, 0x54},
    };
    for (int k = 325; k <= 333; ++k)
        m[k] = static_cast<uint8_t>(0x59 + (k - 325));  // keypad 1..9
    for (int k = 340; k <= 351; ++k)
        m[k] = static_cast<uint8_t>(0x3A + (k - 340));  // F1..F12
    // A loop of its own because the usages jump: F12 ends at 0x45 and F13 starts at 0x68.
    for (int k = 352; k <= 363; ++k)
        m[k] = static_cast<uint8_t>(0x68 + (k - 352));  // F13..F24
    return m;
}

class HIDHelperTest : public WxLoopTest {};

TEST_F(HIDHelperTest, EveryCharacterMapsAsTheTableSaysAndTheRestIsLogged)
{
    const auto expected = expectedByCharacter();
    // Every value below 0x200, then steps of 0x101, which move the low byte too. 0x0F0D ends in
    // 0x0D, so a lookup cut down to one byte would wrongly return Enter's 0x28.
    for (uint32_t u = 1; u < 0x3000; u = u < 0x200 ? u + 1 : u + 0x101) {
        LogCapture log;
        const auto it = expected.find(u);
        const uint8_t want = it == expected.end() ? 0 : it->second;
        EXPECT_EQ(translateKeyCodeToHIDKey(u, 0), want) << "character " << u;
        // The character decides, whatever the key code says.
        EXPECT_EQ(translateKeyCodeToHIDKey(u, 370), want) << "character " << u;
        wxLog::FlushActive();
        const int lines = log.count(wxString::Format("unhandled unicodekey = %u", u));
        // Two lines because both calls above must log. Key code 370 has a usage of its own, 0x58,
        // so falling back to it would show here and in the value.
        EXPECT_EQ(lines, want == 0 ? 2 : 0) << "character " << u;
    }
    // Lower-case letters are not in the table (key events carry the upper case).
    EXPECT_EQ(translateKeyCodeToHIDKey('a', 'A'), 0);
}

TEST_F(HIDHelperTest, EveryKeyCodeMapsAsTheTableSaysAndTheRestIsLogged)
{
    const auto expected = expectedByKeyCode();
    // Runs past 392, the last code in the table, so that the codes after it are checked as
    // unmapped.
    for (int k = 0; k <= 440; ++k) {
        LogCapture log;
        const auto it = expected.find(k);
        const uint8_t want = it == expected.end() ? 0 : it->second;
        EXPECT_EQ(translateKeyCodeToHIDKey(0, k), want) << "key code " << k;
        wxLog::FlushActive();
        const bool silent = k == 0 || (k >= 306 && k <= 308);  // nothing, or a modifier key
        EXPECT_EQ(log.count(wxString::Format("unhandled keycode = %d", k)), want == 0 && !silent ? 1 : 0)
            << "key code " << k;
    }
}

}
