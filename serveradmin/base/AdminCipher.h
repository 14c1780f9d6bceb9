#pragma once
// The administration cipher shared with the servers: Blowfish in CFB64 mode over each
// buffer on its own, from a fresh copy of a fixed IV. No padding, no header, no integrity
// value: the cipher text has the plain text's length.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace serveradmin {

extern const uint8_t kAdminIv[8];
constexpr size_t kMinAdminKeyBytes = 4;
constexpr size_t kMaxAdminKeyBytes = 56;

// The key of a password: its UTF-8 bytes, zero-padded to 8 bytes when shorter.
std::vector<uint8_t> adminKey(const std::string& passwordUtf8);
// Whether the cipher accepts a key made from this password (at most 56 UTF-8 bytes).
bool isUsableAdminPassword(const std::string& passwordUtf8);

// Both return false (and leave output unspecified) when the key is refused.
bool encryptBlowfishCFB64(const uint8_t* key, size_t keyLength, const uint8_t* input, uint8_t* output, size_t size);
bool decryptBlowfishCFB64(const uint8_t* key, size_t keyLength, const uint8_t* input, uint8_t* output, size_t size);

// Convenience forms keyed by a password; empty optional-like result signalled by false.
bool adminEncrypt(const std::string& passwordUtf8, const std::string& plain, std::string& cipher);
bool adminDecrypt(const std::string& passwordUtf8, const uint8_t* cipher, size_t size, std::string& plain);

} // namespace serveradmin
