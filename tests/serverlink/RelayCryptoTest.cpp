// Known answers of the relay path's cryptography and the relay-address encodings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/Utilities.h"
#include "serverlink/relay/RelayCrypto.h"

namespace {
// Takes two digits at a time: "00ff" gives the bytes 0 and 255. A digit left over at the end is
// dropped, and an empty text gives an empty vector.
std::vector<uint8_t> hex(const std::string& text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// A text shorter than N bytes leaves the tail zero. A longer one would be copied past the end of
// the array, so the text may hold at most 2 * N digits.
template <size_t N>
std::array<uint8_t, N> arr(const std::string& text)
{
    std::array<uint8_t, N> out {};
    auto bytes = hex(text);
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}
}

// The RFC 7748 section 6.1 exchange, in the wire form the service speaks: every value is
// the byte-reversed form of the RFC's little-endian encoding.
TEST(RelayCrypto, Curve25519KnownAnswerInWireByteOrder)
{
    // The private key goes in as the RFC prints it, which is why the little-endian loader is used.
    // The public values below are reversed: the RFC's first public byte, 85, comes last in the
    // expected key.
    const auto alicePrivate = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    RelayKeyPair alice;
    ASSERT_EQ(alice.loadPrivateLittleEndian(alicePrivate.data(), alicePrivate.size()), 0);
    EXPECT_EQ(alice.publicKey(), arr<32>("6a4e9baa8ea9a4ebf41a38260d3abf0d5af73eb4dc7d8b7454a7308909f02085"));

    const RelayKey bobPublicWire = arr<32>("4f2b886f147efcad4d67785bc843833f3735e4ecc2615bd3b4c17d7b7ddb9ede");
    RelayKey shared {};
    // No random source is passed here, while FreshKeyPairsAgree passes one; the call has to
    // succeed either way.
    ASSERT_EQ(alice.sharedSecret(bobPublicWire, shared, nullptr), 0);
    EXPECT_EQ(shared, arr<32>("4217161e3c9bf076339ed147c9217ee0250f3580f43b8e72e12dcea45b9d5d4a"));
}

TEST(RelayCrypto, FreshKeyPairsAgree)
{
    SharedRandom random;
    ASSERT_EQ(random.seed(), 0);
    RelayKeyPair a, b;
    RelayKeyPair::Step step;
    ASSERT_EQ(a.generate(random, step), 0);
    ASSERT_EQ(b.generate(random, step), 0);
    // If both pairs came out the same, the two shared secrets would match trivially and the last
    // check would prove nothing.
    EXPECT_NE(a.publicKey(), b.publicKey());
    RelayKey ab {}, ba {};
    ASSERT_EQ(a.sharedSecret(b.publicKey(), ab, &random), 0);
    ASSERT_EQ(b.sharedSecret(a.publicKey(), ba, &random), 0);
    EXPECT_EQ(ab, ba);
}

// Vectors from an independent Blowfish-CFB (full 64-bit feedback) implementation.
TEST(RelayCrypto, BlowfishCfb64KnownAnswers)
{
    const RendezvousIv iv = rendezvousIvFromText(kDefaultRendezvousIv, 8);
    // The encrypt and decrypt calls take no length, so plain must hold a full
    // kRendezvousDatagramSize bytes, as must the output buffers.
    struct Case {
        RelayKey key;
        std::vector<uint8_t> plain;
        std::string cipher;
    };
    RelayKey ones;
    ones.fill(1);
    RelayKey counting;
    for (size_t i = 0; i < counting.size(); ++i)
        counting[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> type5(kRendezvousDatagramSize, 0);
    type5[0] = 5;
    std::vector<uint8_t> ramp(kRendezvousDatagramSize);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<uint8_t>(i);
    const Case cases[] = {
        {ones, type5,
         "10e44b1da4c9e59d041e375254a41185a56be1ed9307c9ab7e79e29ad6e0468a8065494f1f5299deb5ffd9243a25f86e0a35da02"
         "9099bb10cc12e6106ae2ea26ea25c3a0fd6190b5500025341379e7468cab8f5c8da0f5f0fc27"},
        {counting, ramp,
         "dcc9d2c2ed8eb4e5d58ee9a865f5b716565d4097226b5176a8cbce16f8b1773d18fc301f9a05b6c83347cefe1d174e9429b517e8"
         "eceb70ff1641ab38bcee6a56ed83c64eb70a8d1f637504fc0a34d2619c8871106e2f31c53345"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out(kRendezvousDatagramSize), back(kRendezvousDatagramSize);
        ASSERT_TRUE(rendezvousEncrypt(c.key, iv, c.plain.data(), out.data()));
        EXPECT_EQ(out, hex(c.cipher));
        // The same const iv goes into both calls. CFB chains from the IV, so decryption recovers
        // the first block only when it starts from the value encryption used.
        ASSERT_TRUE(rendezvousDecrypt(c.key, iv, out.data(), back.data()));
        EXPECT_EQ(back, c.plain);
    }
    // The all-zero IV gives the published first block for key 01..01.
    std::vector<uint8_t> out(kRendezvousDatagramSize);
    ASSERT_TRUE(rendezvousEncrypt(ones, RendezvousIv {}, type5.data(), out.data()));
    // Sixteen bytes span two Blowfish blocks, so the second one also covers the ciphertext
    // feedback. In the first byte the keystream 0x61 is combined with the datagram's type 5 to
    // give 0x64; the other plaintext bytes are zero and show the bare keystream.
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 16), hex("6436c6152ea7c5a44ca1a742b3274125"));
}

TEST(RelayCrypto, RelayAddressPartsRoundTripThroughBase58)
{
    // Values of sixteen and four bytes. Those that begin with zero bytes are the delicate ones,
    // because a plain number conversion would lose the leading zeros.
    const std::vector<std::vector<uint8_t>> values = {
        hex("00112233445566778899aabbccddeeff"), hex("0000000000000000000000000000ff01"),
        hex("ffffffffffffffffffffffffffffffff"), hex("00000001"), hex("deadbeef"), hex("00ff0000"),
    };
    for (const auto& value : values) {
        // Sixteen bytes need at most 22 base58 digits, so 40 characters leave room for the
        // terminator that strlen relies on below.
        char text[40];
        ASSERT_TRUE(base58Encode(value.data(), value.size(), text, sizeof(text)));
        std::vector<uint8_t> back(value.size());
        // The decoder is told the exact original length and the whole buffer is compared, so
        // 00000001 coming back as a shifted or shortened 01 would fail.
        size_t size = back.size();
        ASSERT_TRUE(base58Decode(back.data(), &size, text, std::strlen(text))) << text;
        EXPECT_EQ(back, value) << text;
    }
}
