// The one place where cryptographic libraries are called: OpenSSL 3's libcrypto
// (ChaCha20-Poly1305, X25519, BLAKE2s-256) and libb2 (keyed BLAKE2s with short
// digests, BLAKE2b). Everything else in the project goes through this header.
//
// Functions are pure and thread-safe unless a class comment says otherwise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace vonu_dozi_crypto {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;
using MutByteSpan = std::span<uint8_t>;
using Key32 = std::array<uint8_t, 32>;
using Nonce12 = std::array<uint8_t, 12>;

inline constexpr size_t kTagLen = 16;

// ---- BLAKE2s -------------------------------------------------------------

// Incremental unkeyed BLAKE2s-256. Not thread-safe; one owner.
class Blake2s256 {
 public:
  Blake2s256();
  Blake2s256& update(ByteSpan data);
  Key32 finish();

 private:
  alignas(64) uint8_t state_[256];
};

Key32 blake2s256(ByteSpan data);

// Keyed BLAKE2s (RFC 7693 keyed mode) with a digest of out.size() bytes
// (1 to 32) and a key of 1 to 32 bytes.
void blake2s_keyed(MutByteSpan out, ByteSpan key, ByteSpan data);

// ---- BLAKE2b -------------------------------------------------------------

// Incremental unkeyed BLAKE2b with a digest of 1 to 64 bytes. Not thread-safe.
class Blake2b {
 public:
  explicit Blake2b(size_t out_len = 64);
  Blake2b& update(ByteSpan data);
  void finish(MutByteSpan out);  // out.size() must equal out_len

 private:
  alignas(64) uint8_t state_[512];
  size_t out_len_;
};

// Unkeyed BLAKE2b of `data` with a digest of out.size() bytes (1 to 64).
void blake2b(MutByteSpan out, ByteSpan data);

// ---- X25519 (RFC 7748) ---------------------------------------------------

// Scalar multiplication with the standard clamping. The result is returned as
// it comes: a low-order point gives the all-zero value rather than an error.
Key32 x25519(const Key32& scalar, const Key32& point);

// Public key of a private key (scalar times the base point).
Key32 x25519_public(const Key32& private_key);

// ---- ChaCha20-Poly1305 (RFC 8439) ----------------------------------------

// The nonce used by the link and Noise transports: 4 zero bytes, then the
// counter little-endian.
Nonce12 counter_nonce(uint64_t counter);

// AEAD under one key. The cipher contexts are created once per key and reused
// for every message, so sealing a packet creates nothing. Not thread-safe: one
// owner at a time (the holder serialises calls).
class ChaChaPoly {
 public:
  explicit ChaChaPoly(const Key32& key);
  ~ChaChaPoly();
  ChaChaPoly(ChaChaPoly&& other) noexcept;
  ChaChaPoly& operator=(ChaChaPoly&& other) noexcept;
  ChaChaPoly(const ChaChaPoly&) = delete;
  ChaChaPoly& operator=(const ChaChaPoly&) = delete;

  // Writes ciphertext followed by the 16-byte tag; out.size() must be
  // plaintext.size() + 16. `out` may alias `plaintext` exactly. False only on
  // an internal library failure.
  bool seal(const Nonce12& nonce, ByteSpan aad, ByteSpan plaintext, MutByteSpan out);

  // Opens ciphertext-and-tag into out (size sealed.size() - 16). False when
  // the input is shorter than a tag or does not authenticate; out is then
  // zeroed.
  bool open(const Nonce12& nonce, ByteSpan aad, ByteSpan sealed, MutByteSpan out);

 private:
  void* enc_ = nullptr;  // EVP_CIPHER_CTX*
  void* dec_ = nullptr;  // EVP_CIPHER_CTX*
};

// One-shot helpers (create a context per call; not for the data path).
Bytes aead_seal(const Key32& key, const Nonce12& nonce, ByteSpan aad, ByteSpan plaintext);
bool aead_open(const Key32& key, const Nonce12& nonce, ByteSpan aad, ByteSpan sealed, Bytes& out);

// ---- Utilities -----------------------------------------------------------

// Constant-time equality; false when the lengths differ.
bool ct_equal(ByteSpan a, ByteSpan b);

// Overwrites memory with zeros in a way the optimiser cannot remove.
void cleanse(void* p, size_t n);

// Fills `out` from the operating system's secure random source (or the test
// source, when one is installed). Thread-safe.
void random_bytes(MutByteSpan out);
uint32_t random_u32();
Key32 random_key();

// Replaces the random source for the whole process; an empty function
// restores the system source. Meant for tests only.
void set_random_source(std::function<void(MutByteSpan)> source);

}  // namespace vonu_dozi_crypto
