// The link handshake: Noise IKpsk2 over X25519, ChaCha20-Poly1305 and BLAKE2s
// with the WireGuard protocol's constants, a preshared key of 32 zeros, mac1
// always set and checked, mac2 always zero and never checked, no cookies.
//
// Pure functions, no sockets or timers. The initiator calls build_initiation
// and later consume_response; the responder calls consume_initiation and then
// build_response. Both ends finish with mirrored SessionKeys. The states are
// move-only and single-use; every secret they hold (ephemeral and static
// private keys, chaining key) is wiped when they die, on success or failure.
// All functions may run on any thread; the states themselves are not
// synchronised (one owner at a time).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "crypto/crypto.hpp"
#include "dozi-core/error.hpp"
#include "dozi-core/identity.hpp"
#include "dozi-core/packet.hpp"

namespace vonu_dozi_core {

inline constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr std::string_view kLabelMac1 = "mac1----";
inline constexpr Key32 kPresharedKey{};

// TAI64N: big-endian seconds since 1970 plus 2^62, then big-endian
// nanoseconds. A time before 1970 gives 2^62 and 0.
using Tai64n = std::array<uint8_t, 12>;
Tai64n tai64n(std::chrono::system_clock::time_point t);
// The current wall-clock time as TAI64N (see detail::set_wall_clock).
Tai64n tai64n_now();
// The seconds field (first 8 bytes, big-endian, 2^62 offset included).
uint64_t tai64n_seconds(const Tai64n& t);
// Two timestamps compare as 12-byte big-endian numbers, which is what
// std::array's lexicographic operator< does.

// The transport keys of a completed handshake; input to Session::from_keys.
// The keys are wiped when the value dies.
struct SessionKeys {
  Key32 send_key{};
  Key32 receive_key{};
  uint32_t local_index = 0;   // the peer puts it in receiver_index of packets to us
  uint32_t remote_index = 0;  // we put it in receiver_index of packets to the peer

  ~SessionKeys() {
    vonu_dozi_crypto::cleanse(send_key.data(), send_key.size());
    vonu_dozi_crypto::cleanse(receive_key.data(), receive_key.size());
  }
};

namespace detail {
// 32 secret bytes, wiped when their holder dies or is moved from.
class Wiped32 {
 public:
  Wiped32() = default;
  explicit Wiped32(const Key32& k) : k_(k) {}
  // From a temporary (a fresh DH result, a derived key): the source is wiped too.
  explicit Wiped32(Key32&& k) : k_(k) { vonu_dozi_crypto::cleanse(k.data(), k.size()); }
  ~Wiped32() { vonu_dozi_crypto::cleanse(k_.data(), k_.size()); }
  Wiped32(Wiped32&& o) noexcept : k_(o.k_) { vonu_dozi_crypto::cleanse(o.k_.data(), o.k_.size()); }
  Wiped32& operator=(Wiped32&& o) noexcept {
    if (this != &o) {
      k_ = o.k_;
      vonu_dozi_crypto::cleanse(o.k_.data(), o.k_.size());
    }
    return *this;
  }
  Wiped32& operator=(const Key32& k) {
    k_ = k;
    return *this;
  }
  Wiped32& operator=(Key32&& k) {
    k_ = k;
    vonu_dozi_crypto::cleanse(k.data(), k.size());
    return *this;
  }
  Key32& get() { return k_; }
  const Key32& get() const { return k_; }

 private:
  Key32 k_{};
};

struct Initiated;
struct InitiationRead;
struct Responded;
struct ResponseRead;
}  // namespace detail

class InitiatorState;
class ResponderState;

// The Noise layer under the four handshake functions below, with the
// prologue, the preshared key, the ephemeral keys, the indices and the
// payloads as parameters. The production functions call it with the
// identifier string, a zero preshared key, random ephemerals and indices, the
// TAI64N timestamp and an empty payload; tests use it to run published Noise
// vectors through the same code. The result types are defined further down.
namespace detail {
// -> e, es, s, ss (message 1).
Initiated initiator_write(const LocalKeyPair& local, const Key32& peer_static, ByteSpan prologue,
                          const Key32& ephemeral_private, uint32_t sender_index, ByteSpan payload);
// Reads message 1. The state carries no responder ephemeral key yet; the
// caller sets one with set_responder_ephemeral before responder_write.
// AeadDecrypt, or MalformedPacket when the static key opens to other than
// 32 bytes.
Result<InitiationRead> responder_read(const LocalKeyPair& local, ByteSpan prologue, const Key32& initiator_ephemeral,
                                      ByteSpan encrypted_static, ByteSpan encrypted_payload,
                                      uint32_t initiator_sender_index);
void set_responder_ephemeral(ResponderState& state, const Key32& ephemeral_private);
// <- e, ee, se, psk (message 2), then the split into transport keys.
Responded responder_write(ResponderState state, const Key32& psk, uint32_t sender_index, ByteSpan payload);
// Reads message 2 (AeadDecrypt when it does not open), then the split.
Result<ResponseRead> initiator_read(InitiatorState state, const Key32& psk, const Key32& responder_ephemeral,
                                    ByteSpan encrypted_payload, uint32_t responder_sender_index);
}  // namespace detail

// What the initiator keeps between sending the initiation and reading the
// response. The private keys live imported in libcrypto, which wipes them
// when the state dies; the chaining key is wiped by Wiped32.
class InitiatorState {
 public:
  InitiatorState(InitiatorState&&) noexcept = default;
  InitiatorState& operator=(InitiatorState&&) noexcept = default;

  uint32_t sender_index() const { return sender_index_; }
  const Key32& local_static_public() const { return static_public_; }

 private:
  InitiatorState(vonu_dozi_crypto::X25519PrivateKey ephemeral, vonu_dozi_crypto::X25519PrivateKey local_static)
      : ephemeral_(std::move(ephemeral)), static_(std::move(local_static)) {}

  friend detail::Initiated detail::initiator_write(const LocalKeyPair&, const Key32&, ByteSpan, const Key32&,
                                                   uint32_t, ByteSpan);
  friend Result<detail::ResponseRead> detail::initiator_read(InitiatorState, const Key32&, const Key32&, ByteSpan,
                                                             uint32_t);

  vonu_dozi_crypto::X25519PrivateKey ephemeral_;
  vonu_dozi_crypto::X25519PrivateKey static_;
  Key32 static_public_{};
  detail::Wiped32 chaining_key_;
  Key32 hash_{};
  uint32_t sender_index_ = 0;
};

// The result of consuming an initiation and the input to building the
// response. The responder's ephemeral private key and the chaining key are
// wiped when it dies.
class ResponderState {
 public:
  ResponderState(ResponderState&&) noexcept = default;
  ResponderState& operator=(ResponderState&&) noexcept = default;

  const Key32& initiator_static() const { return initiator_static_; }
  const Key32& initiator_ephemeral() const { return initiator_ephemeral_; }
  uint32_t initiator_sender_index() const { return initiator_sender_index_; }
  // The decrypted TAI64N timestamp, for the caller's replay check.
  const Tai64n& timestamp() const { return timestamp_; }

 private:
  ResponderState() = default;

  friend Result<detail::InitiationRead> detail::responder_read(const LocalKeyPair&, ByteSpan, const Key32&, ByteSpan,
                                                               ByteSpan, uint32_t);
  friend detail::Responded detail::responder_write(ResponderState, const Key32&, uint32_t, ByteSpan);
  friend void detail::set_responder_ephemeral(ResponderState&, const Key32&);

  detail::Wiped32 ephemeral_private_;
  Key32 initiator_static_{};
  Key32 initiator_ephemeral_{};
  detail::Wiped32 chaining_key_;
  Key32 hash_{};
  uint32_t initiator_sender_index_ = 0;
  Tai64n timestamp_{};
};

struct Initiation {
  InitiatorState state;
  MessageInitiation message;
};

struct Response {
  MessageResponse message;
  SessionKeys keys;
  Key32 initiator_static;
};

// Initiator, first step: a fresh sender index and ephemeral key from the
// secure random source, the current TAI64N time sealed, mac1 set for
// peer_static. Has no failure of its own.
Result<Initiation> build_initiation(const LocalKeyPair& local, const Key32& peer_static);

// Responder: checks mac1 (constant time) against the re-encoded message, then
// opens the initiator's static key and timestamp. InvalidMac
// "MessageInitiation.mac1", AeadDecrypt, or MalformedPacket. Whether the
// initiator is paired is the caller's question (PeerTrust).
Result<ResponderState> consume_initiation(const LocalKeyPair& local, const MessageInitiation& msg);

// Responder, second step: consumes the state. Has no failure of its own.
Result<Response> build_response(ResponderState state);

// Initiator, last step: consumes the state (its keys are wiped whatever the
// outcome). InvalidMac "MessageResponse.mac1" or AeadDecrypt. The response's
// receiver_index is not compared; a response to another initiation fails to
// open.
Result<SessionKeys> consume_response(InitiatorState state, const MessageResponse& msg);

// ChaCha20-Poly1305 with the all-zero nonce: ciphertext then the 16-byte tag.
// Cannot fail; an internal library failure ends the process with "AEAD
// encrypt cannot fail with valid inputs".
Bytes aead_encrypt(const Key32& key, ByteSpan plaintext, ByteSpan associated_data);

namespace detail {

// Replaces the wall clock behind tai64n_now(); nullptr restores the system
// clock. For tests.
using WallClock = std::chrono::system_clock::time_point (*)();
void set_wall_clock(WallClock clock);

struct Initiated {
  InitiatorState state;
  Key32 ephemeral;                          // e
  std::array<uint8_t, 48> encrypted_static; // s, sealed
  Bytes encrypted_payload;                  // payload, sealed
};
struct InitiationRead {
  ResponderState state;
  Bytes payload;  // the opened payload (the timestamp, in production)
};
struct Responded {
  Key32 ephemeral;          // e
  Bytes encrypted_payload;  // payload, sealed
  SessionKeys keys;
  Key32 initiator_static;
  Key32 handshake_hash;
};
struct ResponseRead {
  SessionKeys keys;
  Bytes payload;
  Key32 handshake_hash;
};

}  // namespace detail

}  // namespace vonu_dozi_core
