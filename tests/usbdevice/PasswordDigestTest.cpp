/*
 * Checks how a typed device password becomes a digest form and how such forms are kept in one
 * comma-separated string of alternating keys and values. The list tests look up, append and remove
 * pairs and compare the resulting text. The two parts meet in the last check: text typed before a
 * backslash is carried into the digest form, so a comma there would shift the pairs.
 */
#include <gtest/gtest.h>

#include "usbdevice/PasswordDigest.h"

TEST(PasswordDigestTest, DigestFormTable)
{
    // Text before the first backslash is moved behind the digest of the rest: "a\b\c" ends in "a"
    // alone, so the second backslash belongs to the password.
    struct Case {
        const char* typed;
        const char* expected;
    } cases[] = {
        {"x\\", "d41d8cd98f00b204e9800998ecf8427ex"},
        {"pw", "8fe4c11451281c094a6578e6ddbf5eed"},  // no backslash: 32 digits only
        {"abcd\\pw", "8fe4c11451281c094a6578e6ddbf5eedabcd"},
        {"a\\b\\c", "e1034bba1d50d2941c2eea526ac22ac7a"},
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"\\abc", "900150983cd24fb0d6963f7d28e17f72"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(passwordDigestForm(c.typed), c.expected) << c.typed;
    // UTF-8 bytes of the password part are digested.
    EXPECT_EQ(passwordDigestForm(wxString::FromUTF8("\xc3\xa9")), "66053eb2c90d699bcdc05f5a61f08a93");
    EXPECT_EQ(passwordDigestForm("abcd\\pw").length(), 36u);
}

TEST(PasswordDigestTest, KeysMatchWholeAndOnlyTheFirstPairCounts)
{
    // The near matches S1.15 and XS1.1 stand before S1.1, so a plain substring search would find
    // the wrong pair.
    PresavedPasswordList list("S1.15,aaa,XS1.1,bbb,S1.1,ccc,S1.1,ddd");
    EXPECT_EQ(list.find("S1.1"), "ccc");
    EXPECT_EQ(list.find("S1.15"), "aaa");
    EXPECT_EQ(list.find("XS1.1"), "bbb");
    EXPECT_EQ(list.find("S1"), "");
    EXPECT_EQ(list.find("aaa"), "");  // a value is never taken for a key
    EXPECT_EQ(PresavedPasswordList("S1.1,,S1.2,v").find("S1.2"), "v");  // empty pieces keep pairs aligned
}

TEST(PasswordDigestTest, EditingKeepsTheListWellFormed)
{
    PresavedPasswordList list;
    ASSERT_TRUE(list.append("S1.1", "a"));
    EXPECT_EQ(list.toString(), "S1.1,a");  // no leading comma
    list.append("S1.2", "b");
    list.append("S1.3", "c");
    EXPECT_EQ(list.toString(), "S1.1,a,S1.2,b,S1.3,c");
    EXPECT_TRUE(list.hasPair("S1.2", "b"));
    EXPECT_FALSE(list.hasPair("S1.2", "a"));

    // Removing the first, middle and last pair shows that the right comma goes with each.
    struct Case {
        const char* key;
        const char* after;
    } cases[] = {{"S1.1", "S1.2,b,S1.3,c"}, {"S1.2", "S1.1,a,S1.3,c"}, {"S1.3", "S1.1,a,S1.2,b"}};
    for (const Case& c : cases) {
        PresavedPasswordList copy("S1.1,a,S1.2,b,S1.3,c");
        EXPECT_TRUE(copy.remove(c.key));
        EXPECT_EQ(copy.toString(), c.after);
    }
    PresavedPasswordList one("S1.1,a");
    EXPECT_TRUE(one.remove("S1.1"));
    EXPECT_EQ(one.toString(), "");
    EXPECT_FALSE(one.remove("S1.1"));

    // A comma cannot be carried by the format: such a pair is refused, the list unchanged.
    EXPECT_FALSE(list.append("S1.4", "d41d8cd98f00b204e9800998ecf8427eus,er"));
    EXPECT_EQ(list.toString(), "S1.1,a,S1.2,b,S1.3,c");
}
