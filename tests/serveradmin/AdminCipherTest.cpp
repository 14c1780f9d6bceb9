// The administration cipher against the values the servers expect and against OpenSSL's
// Blowfish CFB as an independent implementation.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "serveradmin/base/AdminCipher.h"
#include "serveradmin/base/AdminMessage.h"
#include "tests/support/TempDir.h"

using namespace serveradmin;

namespace {
// Compares adminEncrypt with fixed ciphertexts and with the openssl command, which gets the same
// key, and checks how passwords become keys. Ciphertexts are compared as hexadecimal text, so a
// mismatch is readable in the test log. The comparison with OpenSSL needs its command-line tool on
// the machine.
std::string hex(const std::string& bytes)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    // unsigned char matters: a negative char would give a negative index into the digits.
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 0xf];
    }
    return out;
}

// openssl enc as the oracle: Blowfish cycles its key, so an 8-byte key written twice is the
// same key at the 16 bytes OpenSSL's bf-cfb wants.
std::string opensslEncrypt(const std::string& password, const std::string& plain)
{
    std::vector<uint8_t> key = adminKey(password);
    std::string k = hex(std::string(key.begin(), key.end()));
    if (key.size() == 8)
        k += k;
    TempDir dir;
    const std::string in = dir.path("in"), out = dir.path("out");
    FILE* f = std::fopen(in.c_str(), "wb");
    std::fwrite(plain.data(), 1, plain.size(), f);
    std::fclose(f);
    // Passing key and IV in hexadecimal skips openssl's own password derivation. Blowfish is in
    // OpenSSL's legacy provider, and naming that one stops the default provider from loading by
    // itself, so both are named.
    const std::string cmd = "openssl enc -provider legacy -provider default -bf-cfb -nosalt -K " + k +
                            " -iv 5AE291C43B8DF62E -in " + in + " -out " + out + " 2>/dev/null";
    // The returned text cannot match a real ciphertext, so a missing or failing openssl shows up
    // as a failed comparison, not as a silent pass.
    if (std::system(cmd.c_str()) != 0)
        return "(openssl failed)";
    std::string result;
    f = std::fopen(out.c_str(), "rb");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        result.append(buf, n);
    std::fclose(f);
    return result;
}
}

TEST(AdminCipher, KnownAnswersOfTheServers)
{
    const std::string plain = buildAdminRequest("abcdef", "", "");
    // 18 bytes: a 12-byte header, then the six characters. The ciphertexts below are 18 bytes too,
    // since CFB needs no padding.
    ASSERT_EQ(hex(plain), "060000000000000000000000616263646566");
    struct Case {
        const char* password;
        const char* cipher;
    } cases[] = {
        {"", "a01adc1048fe88b678f018791f1c641b47d4"},
        {"password", "48f00c4a701cc7c21ec589a63f70c667cabc"},
    };
    for (const auto& c : cases) {
        std::string cipher;
        ASSERT_TRUE(adminEncrypt(c.password, plain, cipher));
        EXPECT_EQ(hex(cipher), c.cipher) << c.password;
        std::string back;
        ASSERT_TRUE(adminDecrypt(c.password, reinterpret_cast<const uint8_t*>(cipher.data()), cipher.size(), back));
        EXPECT_EQ(back, plain);
    }
}

TEST(AdminCipher, MatchesOpenSslOnLongerBuffers)
{
    // Lengths around the 8-byte block: the stream part of CFB must continue exactly.
    for (size_t len : {1u, 7u, 8u, 9u, 64u, 1000u}) {
        std::string plain;
        // 37 is odd, so 256 steps run through all byte values. The 1000-byte buffer therefore
        // contains zero bytes, and code that stopped at the first of them would fail.
        for (size_t i = 0; i < len; ++i)
            plain += char(i * 37 + 11);
        // "secret" has six characters and tests the padded key; the other two fill eight bytes
        // exactly.
        for (const char* password : {"secret", "password", "abcdefgh"}) {
            std::string cipher;
            ASSERT_TRUE(adminEncrypt(password, plain, cipher));
            EXPECT_EQ(hex(cipher), hex(opensslEncrypt(password, plain))) << password << " " << len;
        }
    }
}

TEST(AdminCipher, KeyFromPassword)
{
    // Short passwords are filled with zero bytes up to eight, so an empty one gives eight zeros.
    // Longer ones are kept whole.
    EXPECT_EQ(adminKey(""), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(adminKey("abc"), (std::vector<uint8_t>{'a', 'b', 'c', 0, 0, 0, 0, 0}));
    // Seven two-byte characters: all 14 UTF-8 bytes are the key.
    EXPECT_EQ(adminKey("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9").size(), 14u);
    EXPECT_EQ(adminKey(std::string(20, 'k')).size(), 20u);
    // A 20-byte key differs from its first 8 bytes.
    std::string a, b;
    ASSERT_TRUE(adminEncrypt("abcdefghijklmnopqrst", "0123456789", a));
    ASSERT_TRUE(adminEncrypt("abcdefgh", "0123456789", b));
    EXPECT_NE(a, b);
}

TEST(AdminCipher, RefusesKeysTheCipherCannotTake)
{
    // 56 bytes, or 448 bits, is the longest key Blowfish takes. One byte more must be refused in
    // both directions, not cut off.
    EXPECT_TRUE(isUsableAdminPassword(std::string(56, 'x')));
    EXPECT_FALSE(isUsableAdminPassword(std::string(57, 'x')));
    std::string out;
    EXPECT_TRUE(adminEncrypt(std::string(56, 'x'), "data", out));
    EXPECT_FALSE(adminEncrypt(std::string(57, 'x'), "data", out));
    EXPECT_FALSE(adminDecrypt(std::string(57, 'x'), reinterpret_cast<const uint8_t*>("data"), 4, out));
}

TEST(AdminCipher, EveryBufferStartsFromTheIv)
{
    std::string a, b;
    // Two calls with equal input give equal output, so no cipher state is carried from one buffer
    // to the next, and each can be decrypted without those before it.
    ASSERT_TRUE(adminEncrypt("secret", "same text", a));
    ASSERT_TRUE(adminEncrypt("secret", "same text", b));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.size(), 9u);
}
