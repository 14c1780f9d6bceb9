#pragma once
// The relay path's cryptography: the process-wide random generator, the Curve25519 key
// agreement with the rendezvous service and the whole-datagram Blowfish-CFB64 cipher.
//
// The wire form of a Curve25519 value is the 32-byte big-endian number (the byte-reversed
// form of the usual little-endian encoding); the service and the servers expect exactly
// that, so it is kept.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>

using RelayKey = std::array<uint8_t, 32>;
constexpr size_t kRendezvousDatagramSize = 90;
using RendezvousDatagram = std::array<uint8_t, kRendezvousDatagramSize>;

// One CTR-DRBG for every relay attempt; every draw takes the generator's own lock, since
// several attempts run at once.
class SharedRandom {
public:
    SharedRandom();
    ~SharedRandom();
    SharedRandom(const SharedRandom&) = delete;
    SharedRandom& operator=(const SharedRandom&) = delete;

    // 0 on success, else the library's error code (the generator is then unusable).
    int seed();
    bool isSeeded() const { return seeded; }
    // 0 on success; fails while unseeded.
    int fill(uint8_t* out, size_t length);
    // The mbed TLS random callback form, with a SharedRandom* as context.
    static int randomCallback(void* self, unsigned char* out, size_t length);

private:
    std::mutex lock;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    bool seeded = false;
};

// One Curve25519 key pair, fresh for every handshake attempt.
class RelayKeyPair {
public:
    RelayKeyPair();
    ~RelayKeyPair();
    RelayKeyPair(const RelayKeyPair&) = delete;
    RelayKeyPair& operator=(const RelayKeyPair&) = delete;

    enum class Step { None, LoadGroup, Generate, WritePublic };
    // 0 on success; else the library's code and the step that failed.
    int generate(SharedRandom& random, Step& failedStep);
    // Known-answer tests: a private scalar in the usual little-endian encoding.
    int loadPrivateLittleEndian(const uint8_t* scalar, size_t length);
    // The public key in wire form (valid after generate or loadPrivateLittleEndian).
    const RelayKey& publicKey() const { return ownPublic; }
    // The shared secret with a peer's wire-form public key; 0 on success.
    int sharedSecret(const RelayKey& peerPublic, RelayKey& out, SharedRandom* random) const;

private:
    int writePublic();
    mbedtls_ecp_keypair pair;
    RelayKey ownPublic {};
};

// The 8 starting bytes of the datagram cipher, shared with the service.
constexpr char kDefaultRendezvousIv[] = "QXSKYLM1";
using RendezvousIv = std::array<uint8_t, 8>;
RendezvousIv rendezvousIvFromText(const char* text, size_t length);

// Whole-datagram Blowfish-CFB64 with a 256-bit key, restarting from the IV every time.
bool rendezvousEncrypt(const RelayKey& key, const RendezvousIv& iv, const uint8_t* in, uint8_t* out);
bool rendezvousDecrypt(const RelayKey& key, const RendezvousIv& iv, const uint8_t* in, uint8_t* out);

// Overwrites a secret so the compiler cannot drop the stores.
void wipeSecret(void* data, size_t length);
