// The Noise Protocol Framework layer (revision 34) behind the relay channel:
// cipher state, symmetric state and handshake state for
// "Noise_XK_25519_ChaChaPoly_BLAKE2b", in both roles. DH is X25519, the AEAD
// ChaCha20-Poly1305 with the nonce 4 zero bytes + 64-bit little-endian
// counter, the hash BLAKE2b (HASHLEN 64, BLOCKLEN 128) with HMAC and HKDF
// over it. All primitives come from the crypto target.
//
// Only this one protocol is offered; the handshake engine walks the pattern's
// tokens, so the code reads like the framework document.
//
// None of these classes is thread-safe: each state has one owner at a time.
// Every secret held here (static and ephemeral private keys, the chaining key,
// cipher keys) is wiped when its owner is destroyed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/crypto.hpp"

namespace kelm_pairing::noise {

using vonu_dozi_crypto::ByteSpan;
using vonu_dozi_crypto::Bytes;
using vonu_dozi_crypto::Key32;
using vonu_dozi_crypto::MutByteSpan;

inline constexpr size_t kDhLen = 32;
inline constexpr size_t kHashLen = 64;
inline constexpr size_t kBlockLen = 128;
inline constexpr size_t kTagLen = 16;
inline constexpr size_t kMaxMessageLen = 65535;
inline constexpr std::string_view kProtocolName = "Noise_XK_25519_ChaChaPoly_BLAKE2b";

using Hash = std::array<uint8_t, kHashLen>;

// What went wrong inside the Noise layer, as a short description.
struct Failure {
  std::string text;
};
template <typename T>
using Result = std::expected<T, Failure>;

// HASH, HMAC-HASH and HKDF of the framework, over BLAKE2b.
Hash hash(ByteSpan data);
Hash hmac(ByteSpan key, ByteSpan data);
// HKDF with two or three outputs (out3 may be null).
void hkdf(const Hash& chaining_key, ByteSpan ikm, Hash& out1, Hash& out2, Hash* out3 = nullptr);

// CipherState: an optional key and a 64-bit nonce counter. Without a key,
// encryption and decryption pass the bytes through unchanged.
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const Key32& key) { initialize_key(key); }

  void initialize_key(const Key32& key);
  bool has_key() const { return cipher_.has_value(); }
  void set_nonce(uint64_t n) { n_ = n; }
  uint64_t nonce() const { return n_; }

  // out.size() must be plaintext.size() + 16 with a key, plaintext.size()
  // without. `out` may alias the input exactly.
  Result<void> encrypt_with_ad(ByteSpan ad, ByteSpan plaintext, MutByteSpan out);
  // out.size() must be ciphertext.size() - 16 with a key. On a failed
  // authentication the nonce is not advanced and `out` is zeroed.
  Result<void> decrypt_with_ad(ByteSpan ad, ByteSpan ciphertext, MutByteSpan out);

 private:
  std::optional<vonu_dozi_crypto::ChaChaPoly> cipher_;  // its contexts wipe the key when freed
  uint64_t n_ = 0;
};

// SymmetricState: chaining key, handshake hash and the current CipherState.
class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocol_name);
  ~SymmetricState();
  SymmetricState(SymmetricState&&) = default;
  SymmetricState& operator=(SymmetricState&&) = default;

  void mix_key(ByteSpan input_key_material);
  void mix_hash(ByteSpan data);
  const Hash& handshake_hash() const { return h_; }
  CipherState& cipher() { return cs_; }

  // out sized as CipherState::encrypt_with_ad / decrypt_with_ad expect.
  Result<void> encrypt_and_hash(ByteSpan plaintext, MutByteSpan out);
  Result<void> decrypt_and_hash(ByteSpan ciphertext, MutByteSpan out);

  // The two transport cipher states: initiator-to-responder first.
  std::pair<CipherState, CipherState> split();

 private:
  Hash ck_{};
  Hash h_{};
  CipherState cs_;
};

enum class Role { Initiator, Responder };

// A parsed protocol name. Only kProtocolName parses.
struct Protocol {
  std::string name;
};
Result<Protocol> parse_protocol_name(std::string_view name);

// What a handshake is built from. `fixed_ephemeral` and `prologue` exist so
// that tests can replay published vectors; production leaves both empty
// (fresh random ephemerals, empty prologue).
struct HandshakeConfig {
  Role role = Role::Initiator;
  std::optional<Key32> local_static_private;
  std::optional<Key32> remote_static_public;
  Bytes prologue;
  std::optional<Key32> fixed_ephemeral;

  ~HandshakeConfig();
};

// After the handshake: one CipherState per direction. Messages must be read
// in the order they were written; there is no rekeying.
class TransportState {
 public:
  TransportState(CipherState send, CipherState recv) : send_(std::move(send)), recv_(std::move(recv)) {}

  // out.size() == plaintext.size() + 16.
  Result<void> write_message(ByteSpan plaintext, MutByteSpan out);
  // out.size() == message.size() - 16; a message shorter than the tag or
  // one that does not authenticate fails.
  Result<void> read_message(ByteSpan message, MutByteSpan out);

  uint64_t sending_nonce() const { return send_.nonce(); }
  uint64_t receiving_nonce() const { return recv_.nonce(); }

 private:
  CipherState send_;
  CipherState recv_;
};

// HandshakeState for pattern XK:
//   <- s
//   ...
//   -> e, es
//   <- e, ee
//   -> s, se
// The initiator must be given the responder's static key; both sides need
// their own static private key. A failed read or write leaves the state
// unusable (every later call fails).
class HandshakeState {
 public:
  static Result<HandshakeState> create(const Protocol& protocol, const HandshakeConfig& config);

  ~HandshakeState();
  HandshakeState(HandshakeState&&) = default;
  HandshakeState& operator=(HandshakeState&&) = default;

  // Writes the next message of the pattern with `payload`; fails when it is
  // the other side's turn or the message would exceed 65,535 bytes.
  Result<Bytes> write_message(ByteSpan payload);
  // Reads the other side's next message and returns its payload.
  Result<Bytes> read_message(ByteSpan message);

  bool is_finished() const;
  bool is_my_turn() const;
  Role role() const { return role_; }
  const std::optional<Key32>& remote_static() const { return rs_; }
  const Hash& handshake_hash() const { return symmetric_.handshake_hash(); }

  // The transport state once all three messages are done.
  Result<TransportState> into_transport() &&;

 private:
  explicit HandshakeState(const Protocol& protocol) : symmetric_(protocol.name) {}

  void dh_into_key(const Key32& priv, const Key32& pub);
  bool initiator_writes(size_t index) const { return index % 2 == 0; }

  SymmetricState symmetric_;
  Role role_ = Role::Initiator;
  std::optional<Key32> s_;         // own static private key
  Key32 s_pub_{};
  std::optional<Key32> e_;         // own ephemeral private key
  std::optional<Key32> fixed_e_;   // replaces the next generated ephemeral
  std::optional<Key32> rs_;
  std::optional<Key32> re_;
  size_t next_message_ = 0;
  bool failed_ = false;
};

}  // namespace kelm_pairing::noise
