// The one place where cryptographic libraries are called: OpenSSL 3's libcrypto
// (ChaCha20-Poly1305, X25519, BLAKE2s-256) and libb2 (keyed BLAKE2s with short
// digests, BLAKE2b). Everything else in the project goes through this header.
//
// BLAKE2s-256 goes through libcrypto: on the machines measured its C code is
// about twice as fast as the SIMD code libb2 dispatches to, and the handshake
// computes some 190 BLAKE2s blocks.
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

// Incremental unkeyed BLAKE2s-256. Not thread-safe; one owner. Move-only.
class Blake2s256 {
 public:
  Blake2s256();
  ~Blake2s256();
  Blake2s256(Blake2s256&& other) noexcept;
  Blake2s256& operator=(Blake2s256&& other) noexcept;
  Blake2s256(const Blake2s256&) = delete;
  Blake2s256& operator=(const Blake2s256&) = delete;

  Blake2s256& update(ByteSpan data);
  Key32 finish();  // once; the object is spent afterwards

 private:
  void* ctx_ = nullptr;  // EVP_MD_CTX*
};

Key32 blake2s256(ByteSpan data);
// BLAKE2s-256 of a || b, without concatenating. Like the one above it runs
// on a per-thread context, so it allocates nothing.
Key32 blake2s256(ByteSpan a, ByteSpan b);

// Keyed BLAKE2s (RFC 7693 keyed mode) with a digest of out.size() bytes
// (1 to 32) and a key of 1 to 32 bytes; an empty key gives plain BLAKE2s of
// that digest length.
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

// A private key imported once into libcrypto, for several Diffie-Hellman
// computations with it. Importing a bare private key costs libcrypto a full
// scalar multiplication (it derives the public key), so a key used more than
// once, or whose public key is already known, is held in one of these. The
// imported copy is wiped by libcrypto when the object dies. Move-only; not
// thread-safe (it reuses one derivation context): one owner at a time.
class X25519PrivateKey {
 public:
  // Imports the key and computes its public key (one scalar multiplication).
  explicit X25519PrivateKey(const Key32& private_key);
  // Imports the key with a public key the caller already holds; nothing
  // checks that the two belong together (only the private key enters dh).
  X25519PrivateKey(const Key32& private_key, const Key32& public_key);
  ~X25519PrivateKey();
  X25519PrivateKey(X25519PrivateKey&& other) noexcept;
  X25519PrivateKey& operator=(X25519PrivateKey&& other) noexcept;
  X25519PrivateKey(const X25519PrivateKey&) = delete;
  X25519PrivateKey& operator=(const X25519PrivateKey&) = delete;

  const Key32& public_key() const { return public_; }

  // x25519(private key, peer_public), with the same all-zero rule.
  Key32 dh(const Key32& peer_public);

 private:
  void* pkey_ = nullptr;    // EVP_PKEY*
  void* derive_ = nullptr;  // EVP_PKEY_CTX*, made on first use
  Key32 public_{};
};

// ---- ChaCha20-Poly1305 (RFC 8439) ----------------------------------------

// The nonce used by the link and Noise transports: 4 zero bytes, then the
// counter little-endian.
inline Nonce12 counter_nonce(uint64_t counter) {
  Nonce12 n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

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

  // Opens ciphertext-and-tag into out (size sealed.size() - 16). `out` may
  // alias `sealed` exactly (opening in place). False when the input is
  // shorter than a tag or does not authenticate; out is then zeroed.
  bool open(const Nonce12& nonce, ByteSpan aad, ByteSpan sealed, MutByteSpan out);

 private:
  void* enc_ = nullptr;  // EVP_CIPHER_CTX*
  void* dec_ = nullptr;  // EVP_CIPHER_CTX*
};

// One-shot helpers for a key used once or twice (handshakes). They re-key a
// per-thread context instead of creating one. Thread-safe.
Bytes aead_seal(const Key32& key, const Nonce12& nonce, ByteSpan aad, ByteSpan plaintext);
bool aead_open(const Key32& key, const Nonce12& nonce, ByteSpan aad, ByteSpan sealed, Bytes& out);
// As above into a caller's buffer: out.size() must be plaintext.size() + 16
// (seal) or sealed.size() - 16 (open). Seal returns false only on an internal
// library failure; open returns false when the input does not authenticate,
// and then zeroes out.
bool aead_seal_into(const Key32& key, const Nonce12& nonce, ByteSpan aad, ByteSpan plaintext, MutByteSpan out);
bool aead_open_into(const Key32& key, const Nonce12& nonce, ByteSpan aad, ByteSpan sealed, MutByteSpan out);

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
