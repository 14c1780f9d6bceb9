/*
 * Wraps mbed TLS for the relay handshake: a locked random generator feeds key generation, a key
 * pair and a peer's public value give a shared secret, and a 32-byte key drives the datagram
 * cipher. The SharedRandom must be seeded before a RelayKeyPair draws from it, and a pair needs
 * its group and scalar in place before it can compute a secret. Failures come back as library
 * codes or false, so check the result before using the output.
 */
#include "serverlink/relay/RelayCrypto.h"

#include <algorithm>
#include <cstring>

#include <mbedtls/blowfish.h>
#include <mbedtls/ecdh.h>

SharedRandom::SharedRandom()
{
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
}

SharedRandom::~SharedRandom()
{
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
}

int SharedRandom::seed()
{
    std::lock_guard<std::mutex> guard(lock);
    // A repeated call leaves the working generator alone and reports success.
    if (seeded)
        return 0;
    int rc = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
    seeded = rc == 0;
    return rc;
}

int SharedRandom::fill(uint8_t* out, size_t length)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!seeded)
        return MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
    return mbedtls_ctr_drbg_random(&drbg, out, length);
}

int SharedRandom::randomCallback(void* self, unsigned char* out, size_t length)
{
    return static_cast<SharedRandom*>(self)->fill(out, length);
}

RelayKeyPair::RelayKeyPair()
{
    mbedtls_ecp_keypair_init(&pair);
}

RelayKeyPair::~RelayKeyPair()
{
    mbedtls_ecp_keypair_free(&pair);
}

int RelayKeyPair::generate(SharedRandom& random, Step& failedStep)
{
    // Each step is named before it is tried, so an early return leaves failedStep at the call that
    // failed; None is set only after all three succeed.
    failedStep = Step::LoadGroup;
    int rc = mbedtls_ecp_group_load(&pair.grp, MBEDTLS_ECP_DP_CURVE25519);
    if (rc != 0)
        return rc;
    failedStep = Step::Generate;
    rc = mbedtls_ecp_gen_keypair(&pair.grp, &pair.d, &pair.Q, SharedRandom::randomCallback, &random);
    if (rc != 0)
        return rc;
    failedStep = Step::WritePublic;
    rc = writePublic();
    if (rc == 0)
        failedStep = Step::None;
    return rc;
}

int RelayKeyPair::loadPrivateLittleEndian(const uint8_t* scalar, size_t length)
{
    int rc = mbedtls_ecp_read_key(MBEDTLS_ECP_DP_CURVE25519, &pair, scalar, length);
    if (rc != 0)
        return rc;
    // The public point is recomputed as the scalar times the base point, so it matches the scalar
    // just read.
    rc = mbedtls_ecp_mul(&pair.grp, &pair.Q, &pair.d, &pair.grp.G, nullptr, nullptr);
    return rc != 0 ? rc : writePublic();
}

int RelayKeyPair::writePublic()
{
    // Writes X alone, padded with leading zeros to 32 bytes, so a small X still fills the wire
    // form.
    return mbedtls_mpi_write_binary(&pair.Q.X, ownPublic.data(), ownPublic.size());
}

int RelayKeyPair::sharedSecret(const RelayKey& peerPublic, RelayKey& out, SharedRandom* random) const
{
    mbedtls_ecp_point peer;
    mbedtls_mpi z;
    mbedtls_ecp_point_init(&peer);
    mbedtls_mpi_init(&z);
    int rc = mbedtls_mpi_read_binary(&peer.X, peerPublic.data(), peerPublic.size());
    // The wire form carries only X; Z = 1 makes it a complete point for this curve's X-only
    // arithmetic.
    if (rc == 0)
        rc = mbedtls_mpi_lset(&peer.Z, 1);
    if (rc == 0)
        rc = mbedtls_ecdh_compute_shared(const_cast<mbedtls_ecp_group*>(&pair.grp), &z, &peer, &pair.d,
                                         random ? SharedRandom::randomCallback : nullptr, random);
    if (rc == 0)
        rc = mbedtls_mpi_write_binary(&z, out.data(), out.size());
    mbedtls_mpi_free(&z);
    mbedtls_ecp_point_free(&peer);
    return rc;
}

RendezvousIv rendezvousIvFromText(const char* text, size_t length)
{
    // Zeroed first: text shorter than 8 bytes leaves zeros at the end, and longer text is cut at
    // 8.
    RendezvousIv iv {};
    std::memcpy(iv.data(), text, std::min(length, iv.size()));
    return iv;
}

namespace {
bool cfb64(int mode, const RelayKey& key, const RendezvousIv& startIv, const uint8_t* in, uint8_t* out)
{
    mbedtls_blowfish_context ctx;
    mbedtls_blowfish_init(&ctx);
    unsigned char iv[8];
    // The cipher advances the IV in place, so it works on a copy and the caller's value can start
    // the next datagram.
    std::memcpy(iv, startIv.data(), sizeof(iv));
    size_t offset = 0;
    // CFB needs no padding: 90 bytes in give 90 out, as 11 whole blocks and 2 bytes of a twelfth.
    bool ok = mbedtls_blowfish_setkey(&ctx, key.data(), 256) == 0
        && mbedtls_blowfish_crypt_cfb64(&ctx, mode, kRendezvousDatagramSize, &offset, iv, in, out) == 0;
    mbedtls_blowfish_free(&ctx);
    wipeSecret(iv, sizeof(iv));
    return ok;
}
}

bool rendezvousEncrypt(const RelayKey& key, const RendezvousIv& iv, const uint8_t* in, uint8_t* out)
{
    return cfb64(MBEDTLS_BLOWFISH_ENCRYPT, key, iv, in, out);
}

bool rendezvousDecrypt(const RelayKey& key, const RendezvousIv& iv, const uint8_t* in, uint8_t* out)
{
    return cfb64(MBEDTLS_BLOWFISH_DECRYPT, key, iv, in, out);
}

void wipeSecret(void* data, size_t length)
{
    volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
    while (length--)
        *p++ = 0;
}
