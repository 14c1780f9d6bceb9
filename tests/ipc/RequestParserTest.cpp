// Splitting requests into the command word and its arguments.

#include <gtest/gtest.h>

#include "ipc/AddressTexts.h"
#include "ipc/RequestParser.h"

TEST(RequestParser, TokensCommasAndTrimming)
{
    struct Case {
        const char* text;
        const char* word;
        const char* a1;
        const char* a2;
        const char* a3;
        // The command word counts as the first token, so this tells an empty second argument from
        // an absent one: a2 is empty for both "A,b,," and "A,b,", but only the former has a third
        // token.
        bool third;
    };
    // The word is trimmed and put in upper case, but blanks inside it stay, so "STOP  USING" with
    // two blanks remains a different word. Arguments keep their case and leading blanks, and
    // whatever follows the third is dropped from the fields.
    const Case cases[] = {
        {"use,GARNET.114", "USE", "GARNET.114", "", "", false},
        {"  Stop Using , x \n", "STOP USING", " x", "", "", false},  // trimmed request, untrimmed arguments
        {"USE, GARNET.114", "USE", " GARNET.114", "", "", false},
        {"A,,b", "A", "", "b", "", true},
        {"A,b,", "A", "b", "", "", false},  // a final comma yields no further token
        {"A,b,,", "A", "b", "", "", true},
        {"A,1,2,3,4", "A", "1", "2", "3", true},
        {"", "", "", "", "", false},
        {"STOP  USING,x", "STOP  USING", "x", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ParsedRequest r = parseRequest(c.text);
        EXPECT_EQ(r.word, c.word);
        EXPECT_EQ(r.a1, c.a1);
        EXPECT_EQ(r.a2, c.a2);
        EXPECT_EQ(r.a3, c.a3);
        EXPECT_EQ(r.hasThirdToken, c.third);
        // The request is kept here exactly as it came, including the outer blanks and line end
        // that were trimmed for the word.
        EXPECT_EQ(r.text, c.text);
    }
}

TEST(RequestParser, RestAfterCommasKeepsCommas)
{
    ParsedRequest r = parseRequest(" CONFIG_WRITE_STRING,/General/Foo,a,b,c \n");
    // Returns everything after the given comma without splitting it again, which lets a value
    // contain commas. The blank and line end that close the request are gone from the result.
    EXPECT_EQ(r.afterComma(2), "a,b,c");
    EXPECT_EQ(r.afterComma(1), "/General/Foo,a,b,c");
    // There is just one comma, so nothing follows a second one and the result is empty.
    EXPECT_EQ(parseRequest("CONFIG_WRITE_STRING,/General/Foo").afterComma(2), "");
    EXPECT_EQ(parseRequest("EVT,<a x=\"1,2\"/>").afterComma(1), "<a x=\"1,2\"/>");
}

TEST(RequestParser, DecimalsAndBooleans)
{
    EXPECT_EQ(leadingDecimal("42abc"), 42u);
    EXPECT_EQ(leadingDecimal("  7"), 7u);
    EXPECT_EQ(leadingDecimal("x1"), 0u);
    EXPECT_EQ(leadingDecimal(""), 0u);
    // This is 2^32 + 2. Cut to 32 bits it would become 2, and a device address with its connection
    // id in the upper half would lose that id.
    EXPECT_EQ(leadingDecimal("4294967298"), 4294967298u);
    EXPECT_EQ(leadingSignedDecimal("-42x"), -42);
    EXPECT_EQ(leadingSignedDecimal(" +7"), 7);
    // The digits must follow the sign directly; a blank between them leaves no number, which reads
    // as 0.
    EXPECT_EQ(leadingSignedDecimal("- 7"), 0);
    EXPECT_EQ(leadingSignedDecimal("4294967297"), 4294967297L);
    EXPECT_TRUE(isTrueText("1"));
    EXPECT_TRUE(isTrueText("true"));
    EXPECT_TRUE(isTrueText("TRUE"));
    EXPECT_FALSE(isTrueText("yes"));
    // The text is compared as it stands apart from case, so a leading blank makes it false.
    EXPECT_FALSE(isTrueText(" 1"));
    EXPECT_FALSE(isTrueText(""));
}

TEST(AddressTexts, Base58AndSingleLine)
{
    const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
    EXPECT_EQ(ipctext::base58(hello, sizeof(hello)), "StV1DL6CwTryKyV");
    const uint8_t zeros[] = {0, 0, 1};
    // Each leading zero byte is written as "1", and the value 1 is the digit "2", which gives
    // "112".
    EXPECT_EQ(ipctext::base58(zeros, sizeof(zeros)), "112");
    const uint8_t allZero[4] = {};
    // A value of zero adds no digit of its own, so four zero bytes give four characters and not
    // five.
    EXPECT_EQ(ipctext::base58(allZero, 4), "1111");
    EXPECT_EQ(ipctext::singleLine("a\nb\rc\td"), "a b c d");
}
