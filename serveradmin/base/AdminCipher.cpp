/*
 * Turns a password into a Blowfish key and runs whole buffers through the cipher in either
 * direction. The password forms build the key, size the output to the input and call the raw
 * forms, which both end in one shared routine that checks the key length. No state is kept between
 * calls, so each buffer can be decrypted by itself.
 */
#include "serveradmin/base/AdminCipher.h"

#include <cstring>

#include <mbedtls/blowfish.h>

namespace serveradmin {

const uint8_t kAdminIv[8] = {0x5A, 0xE2, 0x91, 0xC4, 0x3B, 0x8D, 0xF6, 0x2E};

// "abc" becomes its three bytes followed by five zeros. Long passwords are not cut here; crypt
// refuses keys above 56 bytes.
std::vector<uint8_t> adminKey(const std::string& passwordUtf8)
{
    std::vector<uint8_t> key(passwordUtf8.begin(), passwordUtf8.end());
    if (key.size() < 8)
        key.resize(8, 0);
    return key;
}

bool isUsableAdminPassword(const std::string& passwordUtf8)
{
    return passwordUtf8.size() <= kMaxAdminKeyBytes;
}

namespace {
bool crypt(int mode, const uint8_t* key, size_t keyLength, const uint8_t* input, uint8_t* output, size_t size)
{
    if (keyLength < kMinAdminKeyBytes || keyLength > kMaxAdminKeyBytes)
        return false;
    mbedtls_blowfish_context ctx;
    mbedtls_blowfish_init(&ctx);
    // The library takes the key length in bits.
    bool ok = mbedtls_blowfish_setkey(&ctx, key, static_cast<unsigned int>(keyLength * 8)) == 0;
    // An empty buffer skips the cipher, and the result then tells only whether the key was
    // accepted.
    if (ok && size > 0) {
        unsigned char iv[8];
        // The library changes the IV as it works, so it gets a copy.
        std::memcpy(iv, kAdminIv, sizeof iv);
        size_t offset = 0;
        ok = mbedtls_blowfish_crypt_cfb64(&ctx, mode, size, &offset, iv, input, output) == 0;
    }
    mbedtls_blowfish_free(&ctx);
    return ok;
}
}

bool encryptBlowfishCFB64(const uint8_t* key, size_t keyLength, const uint8_t* input, uint8_t* output, size_t size)
{
    return crypt(MBEDTLS_BLOWFISH_ENCRYPT, key, keyLength, input, output, size);
}

bool decryptBlowfishCFB64(const uint8_t* key, size_t keyLength, const uint8_t* input, uint8_t* output, size_t size)
{
    return crypt(MBEDTLS_BLOWFISH_DECRYPT, key, keyLength, input, output, size);
}

bool adminEncrypt(const std::string& passwordUtf8, const std::string& plain, std::string& cipher)
{
    const std::vector<uint8_t> key = adminKey(passwordUtf8);
    cipher.assign(plain.size(), '\0');
    return encryptBlowfishCFB64(key.data(), key.size(), reinterpret_cast<const uint8_t*>(plain.data()),
                                reinterpret_cast<uint8_t*>(cipher.data()), plain.size());
}

bool adminDecrypt(const std::string& passwordUtf8, const uint8_t* cipher, size_t size, std::string& plain)
{
    const std::vector<uint8_t> key = adminKey(passwordUtf8);
    plain.assign(size, '\0');
    return decryptBlowfishCFB64(key.data(), key.size(), cipher, reinterpret_cast<uint8_t*>(plain.data()), size);
}

} // namespace serveradmin
