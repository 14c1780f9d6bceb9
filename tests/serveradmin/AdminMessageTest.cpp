// Request and answer layout, answers the client must drop, and callback names.
#include <string>

#include <gtest/gtest.h>

#include "serveradmin/base/AdminMessage.h"

using namespace serveradmin;

namespace {
// Passes the real size, so the zero bytes inside the length fields do not cut the input short.
std::optional<AdminTexts> parse(const std::string& s)
{
    return parseAdminAnswer(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
// Writes the lowest byte first: 6 becomes 06 00 00 00.
std::string u32(uint32_t v)
{
    return std::string{char(v & 0xff), char(v >> 8 & 0xff), char(v >> 16 & 0xff), char(v >> 24 & 0xff)};
}
}

TEST(AdminMessage, RequestLayoutByteForByte)
{
    // Three lengths come first, then the three texts without separators. Empty texts still have
    // their length field.
    EXPECT_EQ(buildAdminRequest("uptime", "", ""), u32(6) + u32(0) + u32(0) + "uptime");
    const std::string r = buildAdminRequest("ls", "onList", "3");
    EXPECT_EQ(r, u32(2) + u32(6) + u32(1) + "lsonList3");
    // 12 bytes of lengths plus 2 + 6 + 1 bytes of text.
    EXPECT_EQ(r.size(), 21u);
    // A password change has no length fields, just the password and a closing zero byte.
    EXPECT_EQ(buildPasswordChange("abcde"), std::string("abcde\0", 6));
}

TEST(AdminMessage, AnswersSplitIntoTheirTexts)
{
    auto a = parse(u32(8) + u32(6) + u32(0) + "up 5 minonList");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->first, "up 5 min");
    EXPECT_EQ(a->callback, "onList");
    EXPECT_EQ(a->extra, "");
    // Trailing bytes beyond the three texts are tolerated.
    a = parse(u32(1) + u32(1) + u32(1) + "abcXYZ");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->extra, "c");
    // Invalid UTF-8 gives an empty text, the others stay.
    a = parse(u32(2) + u32(2) + u32(0) + "\xff\xfeok");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->first, "");
    // The invalid text's two bytes still count for the position of the next one, so the callback
    // is found where it starts.
    EXPECT_EQ(a->callback, "ok");
}

TEST(AdminMessage, MalformedAnswersAreDropped)
{
    // In the fifth case the lengths add up to 0x100000010, which 32 bits would cut to 0x10. That
    // would fit the 32 bytes present, so the sum needs a wider type.
    const std::string cases[] = {
        "",
        std::string(11, '\0'),
        u32(1) + u32(0) + u32(0),                  // one byte announced, none there
        u32(4) + u32(4) + u32(4) + "shorter",      // 12 announced, 7 there
        u32(0xfffffff0u) + u32(0x20) + u32(0) + std::string(32, 'a'),  // would wrap in 32 bits
        u32(0xffffffffu) + u32(0xffffffffu) + u32(0xffffffffu) + "x",
    };
    for (const auto& c : cases)
        EXPECT_FALSE(parse(c)) << c.size();
    // The bare 12-byte header is a valid answer with three empty texts.
    EXPECT_TRUE(parse(u32(0) + u32(0) + u32(0)));
}

TEST(AdminMessage, Utf8AndIdentifiers)
{
    EXPECT_TRUE(isValidUtf8("plain \xe4\xb8\xad\xf0\x9f\x98\x80"));
    // In order: a lone continuation byte, an overlong form, a surrogate, a cut sequence and a
    // value above U+10FFFF.
    for (const char* bad : {"\x80", "\xc0\xaf", "\xed\xa0\x80", "\xe4\xb8", "\xf4\x90\x80\x80"})
        EXPECT_FALSE(isValidUtf8(bad)) << bad;
    EXPECT_TRUE(isScriptIdentifier("onList"));
    EXPECT_TRUE(isScriptIdentifier("_cb2"));
    for (const char* bad : {"", "2cb", "on List", "f(1)", "a;b", "x.y"})
        EXPECT_FALSE(isScriptIdentifier(bad)) << bad;
}
