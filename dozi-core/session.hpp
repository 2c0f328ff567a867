// Transport sessions: a Session seals outgoing IP packets into transport
// messages and opens incoming ones under one pair of handshake keys, with a
// 2048-counter replay window; a SessionBundle keeps the current session and
// the previous one (still accepted for a while after a rekey) and says when
// to rekey.
//
// Counters start at 1 (0 is refused), sending stops before 2^64 - 8194, and
// the current session is never refused for its age: only a rekey replaces
// it. Ages are read from vonu_dozi_common::mono_now(), so tests move them
// with FakeMonoClock.
//
// None of these classes is synchronised: the tunnel holds its bundle behind
// one mutex for the length of each call.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "common/clock.hpp"
#include "crypto/crypto.hpp"
#include "dozi-core/error.hpp"
#include "dozi-core/handshake.hpp"
#include "dozi-core/packet.hpp"

namespace vonu_dozi_core {

inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr std::chrono::seconds kRekeyAfterTime{120};
inline constexpr std::chrono::seconds kDropPreviousAfter{180};
// The first send counter that is refused (2^64 - 8194); the last one used is
// one less.
inline constexpr uint64_t kExhaustedSendCounter = 0xFFFFFFFFFFFFDFFEull;
inline constexpr uint64_t kReplayWindowWidth = 2048;

// The counters accepted so far: T, the highest, and a 2048-bit map in which
// bit k (bit k % 64 of word k / 64) stands for counter T - k.
class ReplayWindow {
 public:
  // Accepts a counter once: MalformedPacket "transport counter 0 is
  // reserved", "transport counter too old (outside replay window)" or
  // "transport counter replay" otherwise. A rejection changes nothing.
  Result<void> check_and_set(uint64_t counter);

  uint64_t highest() const { return top_; }

 private:
  static constexpr size_t kWords = kReplayWindowWidth / 64;
  void shift_up(uint64_t d);  // d < 2048

  std::array<uint64_t, kWords> bits_{};
  uint64_t top_ = 0;
};

class Session {
 public:
  // Send counter 1, empty window, nothing sent, created now. Both cipher
  // contexts are made here, once, so no packet creates one.
  static Session from_keys(const SessionKeys& keys);

  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;

  // Seals the plaintext under the next counter. MalformedPacket "session
  // counter exhausted; must rekey" once the send counter reaches
  // kExhaustedSendCounter (nothing changes then).
  Result<MessageTransport> encrypt(ByteSpan plaintext);

  // As encrypt, writing the encoded transport message (16-byte header, sealed
  // packet, tag) straight into `out`, which needs plaintext.size() + 32
  // bytes. The plaintext may already sit at out[16..], so a packet read into
  // a buffer at offset 16 is sealed in place. Returns the message length.
  // A too-small buffer gives Internal before any counter moves.
  Result<size_t> encrypt_into(ByteSpan plaintext, MutByteSpan out);

  // Opens a transport message: MalformedPacket when its receiver_index is not
  // ours, AeadDecrypt when it does not authenticate (the window is left
  // alone), or the window's rejection (the plaintext is then discarded).
  Result<Bytes> decrypt(const MessageTransport& msg);
  // The same, opening in place inside the message's payload, which becomes
  // the plaintext: no allocation. The message is consumed either way.
  Result<Bytes> decrypt(MessageTransport&& msg);

  // The same on parts of a message, opening into `out` (at least
  // sealed.size() - 16 bytes); returns the plaintext length. `out` holds no
  // plaintext after a failure.
  Result<size_t> open(uint32_t receiver_index, uint64_t counter, ByteSpan sealed, MutByteSpan out);

  uint32_t local_index() const { return local_index_; }
  uint32_t remote_index() const { return remote_index_; }
  uint64_t send_counter() const { return send_counter_; }
  uint64_t messages_sent() const { return messages_sent_; }
  vonu_dozi_common::MonoTime created() const { return created_; }
  // Age in whole seconds on the monotonic clock.
  std::chrono::seconds age() const;
  const ReplayWindow& window() const { return window_; }

  // Tests reach the far ends of the counters (2^60 packets, exhaustion)
  // through these.
  void set_send_counter_for_test(uint64_t counter) { send_counter_ = counter; }
  void set_messages_sent_for_test(uint64_t count) { messages_sent_ = count; }

 private:
  explicit Session(const SessionKeys& keys);
  // The counter for the next packet, advancing both counters; the
  // exhaustion error leaves them alone.
  Result<uint64_t> take_counter();

  vonu_dozi_crypto::ChaChaPoly send_;
  vonu_dozi_crypto::ChaChaPoly receive_;
  uint32_t local_index_;
  uint32_t remote_index_;
  uint64_t send_counter_ = 1;
  uint64_t messages_sent_ = 0;
  ReplayWindow window_;
  vonu_dozi_common::MonoTime created_;
};

// Up to two sessions of one tunnel: `current` sends and receives, `previous`
// only receives, until it is pruned or displaced.
class SessionBundle {
 public:
  std::optional<Session> current;
  std::optional<Session> previous;

  SessionBundle() = default;
  explicit SessionBundle(Session first) : current(std::move(first)) {}

  // A new session becomes current; the old current becomes previous; the old
  // previous is dropped.
  void install(Session session);

  // Session::encrypt / encrypt_into on current; UnknownPeer with no current.
  Result<MessageTransport> encrypt(ByteSpan plaintext);
  Result<size_t> encrypt_into(ByteSpan plaintext, MutByteSpan out);

  // Opens with the session whose local_index is the message's
  // receiver_index, current first; MalformedPacket "transport packet
  // receiver_index {:08x} matches no active session" when neither is.
  Result<Bytes> decrypt(const MessageTransport& msg);
  Result<Bytes> decrypt(MessageTransport&& msg);  // in place, see Session
  // The same for an encoded datagram, checked as MessageTransport::decode
  // checks it but without copying the payload; opens into `out` (at least
  // datagram.size() - 32 bytes) and returns the plaintext length.
  Result<size_t> decrypt_datagram(ByteSpan datagram, MutByteSpan out);

  // Current has sent 2^60 packets or is 120 s old; false with no current.
  bool should_rekey() const;
  // Drops previous once it is 180 s old (counted from its own creation).
  void prune_previous();

 private:
  Session* route(uint32_t receiver_index);
};

}  // namespace vonu_dozi_core
