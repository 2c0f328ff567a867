/*
 * Runs a two-message Noise handshake and builds the wire messages around it. The initiator calls
 * build_initiation, sends the message and later passes its InitiatorState and the reply to
 * consume_response. The responder calls consume_initiation, then build_response with the returned
 * ResponderState. Both sides carry a chaining key C and a transcript hash H through the same token
 * steps: e, es, s, ss on the first message and e, ee, se, psk on the second. A final split yields
 * the send and receive keys. Shared process state is the optional wall-clock override and the
 * cached initial (C, H) pair for the production prologue.
 */
#include "dozi-core/handshake.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dozi-core/kdf.hpp"

namespace vonu_dozi_core {

namespace vc = vonu_dozi_crypto;
using detail::Wiped32;

namespace {

// Views the characters of a string as bytes without copying.
ByteSpan text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Null means the system clock. It is written with release and read with acquire, so a clock
// installed on one thread is seen whole on another.
std::atomic<detail::WallClock> g_wall_clock{nullptr};

// C = HASH(construction); H = HASH(C || prologue). The production prologue is
// a constant, so its pair is computed once.
struct Initial {
  Key32 chaining_key;
  Key32 hash;
};
// Function-local statics are initialised once, and C++ makes that thread-safe. Any prologue other
// than the identifier is hashed again on each call.
Initial initial(ByteSpan prologue) {
  auto compute = [](ByteSpan p) {
    Key32 c = vc::blake2s256(text(kConstruction));
    return Initial{c, hash2(c, p)};
  };
  static const Initial identifier = compute(text(kIdentifier));
  if (prologue.size() == kIdentifier.size() && std::memcmp(prologue.data(), kIdentifier.data(), prologue.size()) == 0) {
    return identifier;
  }
  return compute(prologue);
}

// The key of mac1 for messages to the holder of `public_key`.
Key32 mac1_key(const Key32& public_key) { return hash2(text(kLabelMac1), public_key); }

// Seals `plaintext` under `key` with the zero nonce and `hash` as associated
// data into `out` (plaintext.size() + 16 bytes).
void seal(const Key32& key, const Key32& hash, ByteSpan plaintext, MutByteSpan out) {
  // Every handshake seal uses the zero nonce with a key freshly produced by mix_key or kdf3. The
  // output sizes are fixed by the callers, so a failure here aborts the process instead of
  // returning.
  if (!vc::aead_seal_into(key, vc::Nonce12{}, hash, plaintext, out)) {
    std::fprintf(stderr, "fatal: AEAD encrypt cannot fail with valid inputs\n");
    std::abort();
  }
}

// The size checks short-circuit before the subtraction. A sealed input shorter than a tag, or a
// mismatched out, gives false without calling the library.
bool open(const Key32& key, const Key32& hash, ByteSpan sealed, MutByteSpan out) {
  return sealed.size() >= vc::kTagLen && out.size() == sealed.size() - vc::kTagLen &&
         vc::aead_open_into(key, vc::Nonce12{}, hash, sealed, out);
}

// (C, k) = KDF2(C, input), C updated in place, k into `key`.
void mix_key(Wiped32& chaining_key, Wiped32& key, ByteSpan input) {
  // kdf2 returns plain arrays. They are copied into the wiped holders, then cleansed so no unwiped
  // copy stays on the stack.
  auto [c, k] = kdf2(chaining_key.get(), input);
  chaining_key = c;
  key = k;
  vc::cleanse(c.data(), c.size());
  vc::cleanse(k.data(), k.size());
}

void mix_chain(Wiped32& chaining_key, ByteSpan input) {
  // Only the chaining key advances; no encryption key comes out of this step.
  Key32 c = kdf1(chaining_key.get(), input);
  chaining_key = c;
  vc::cleanse(c.data(), c.size());
}

// (T1, T2) = KDF2(C, empty): the initiator sends with T1, the responder with T2.
void split(const Wiped32& chaining_key, SessionKeys& keys, bool initiator) {
  // With an empty input, the initiator's send key is the responder's receive key and the other way
  // round.
  auto [t1, t2] = kdf2(chaining_key.get(), {});
  keys.send_key = initiator ? t1 : t2;
  keys.receive_key = initiator ? t2 : t1;
  vc::cleanse(t1.data(), t1.size());
  vc::cleanse(t2.data(), t2.size());
}

}  // namespace

// ---- TAI64N --------------------------------------------------------------

Tai64n tai64n(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  uint64_t secs = 0;
  uint32_t nanos = 0;
  // Times before the Unix epoch fall back to zero seconds and zero nanoseconds.
  if (since >= decltype(since)::zero()) {
    const auto s = duration_cast<seconds>(since);
    secs = static_cast<uint64_t>(s.count());
    nanos = static_cast<uint32_t>(duration_cast<nanoseconds>(since - s).count());
  }
  // Seconds are offset by 2^62 and written big-endian, then the nanoseconds as 4 big-endian bytes.
  // The epoch itself becomes 40 00 00 00 00 00 00 00 00 00 00 00.
  secs += uint64_t{1} << 62;
  Tai64n out;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

Tai64n tai64n_now() {
  // The acquire load pairs with the release store in set_wall_clock.
  detail::WallClock clock = g_wall_clock.load(std::memory_order_acquire);
  return tai64n(clock != nullptr ? clock() : std::chrono::system_clock::now());
}

// Reads the first eight bytes big-endian, so the 2^62 offset stays in the value. Later times give
// larger values.
uint64_t tai64n_seconds(const Tai64n& t) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | t[i];
  return v;
}

void detail::set_wall_clock(WallClock clock) { g_wall_clock.store(clock, std::memory_order_release); }

// ---- The Noise layer -----------------------------------------------------

detail::Initiated detail::initiator_write(const LocalKeyPair& local, const Key32& peer_static, ByteSpan prologue,
                                          const Key32& ephemeral_private, uint32_t sender_index, ByteSpan payload) {
  // The static key is imported with its known public key, which skips one scalar multiplication.
  // The ephemeral key pays for deriving its public key.
  InitiatorState st(vc::X25519PrivateKey(ephemeral_private),
                    vc::X25519PrivateKey(local.private_key.bytes(), local.public_key));
  st.static_public_ = local.public_key;
  st.sender_index_ = sender_index;
  const Key32 e_pub = st.ephemeral_.public_key();

  const Initial init = initial(prologue);
  st.chaining_key_ = init.chaining_key;
  Key32& h = st.hash_;
  // The responder mixes in its own public key at the same point. The two hashes agree only if the
  // initiator used the right responder key.
  h = hash2(init.hash, peer_static);

  // e
  h = hash2(h, e_pub);
  mix_chain(st.chaining_key_, e_pub);
  // es
  Wiped32 key;
  // dh is reused for the ss result, and its holder wipes each value it holds.
  Wiped32 dh(st.ephemeral_.dh(peer_static));
  mix_key(st.chaining_key_, key, dh.get());
  // s
  std::array<uint8_t, 48> encrypted_static;
  seal(key.get(), h, local.public_key, encrypted_static);
  h = hash2(h, encrypted_static);
  // ss
  dh = st.static_.dh(peer_static);
  mix_key(st.chaining_key_, key, dh.get());
  // payload
  Bytes encrypted_payload(payload.size() + vc::kTagLen);
  seal(key.get(), h, payload, encrypted_payload);
  h = hash2(h, encrypted_payload);

  // The state carries C and H forward to initiator_read.
  return Initiated{std::move(st), e_pub, encrypted_static, std::move(encrypted_payload)};
}

Result<detail::InitiationRead> detail::responder_read(const LocalKeyPair& local, ByteSpan prologue,
                                                      const Key32& initiator_ephemeral, ByteSpan encrypted_static,
                                                      ByteSpan encrypted_payload, uint32_t initiator_sender_index) {
  ResponderState st;
  st.initiator_ephemeral_ = initiator_ephemeral;
  st.initiator_sender_index_ = initiator_sender_index;
  // The responder's static key is imported with its known public key, so no scalar multiplication
  // is spent on it.
  vc::X25519PrivateKey s(local.private_key.bytes(), local.public_key);

  const Initial init = initial(prologue);
  st.chaining_key_ = init.chaining_key;
  Key32& h = st.hash_;
  h = hash2(init.hash, local.public_key);

  // e
  h = hash2(h, initiator_ephemeral);
  mix_chain(st.chaining_key_, initiator_ephemeral);
  // es
  Wiped32 key;
  Wiped32 dh(s.dh(initiator_ephemeral));
  mix_key(st.chaining_key_, key, dh.get());
  // s
  if (encrypted_static.size() < vc::kTagLen) {
    return std::unexpected(VonuDoziError::aead_decrypt());
  }
  Bytes initiator_static(encrypted_static.size() - vc::kTagLen);
  if (!open(key.get(), h, encrypted_static, initiator_static)) {
    return std::unexpected(VonuDoziError::aead_decrypt());
  }
  // Any encrypted_static that is not 48 bytes can still authenticate but is rejected here.
  if (initiator_static.size() != 32) {
    return std::unexpected(VonuDoziError::malformed("encrypted_static decrypts to wrong length"));
  }
  std::copy(initiator_static.begin(), initiator_static.end(), st.initiator_static_.begin());
  h = hash2(h, encrypted_static);
  // ss
  dh = s.dh(st.initiator_static_);
  mix_key(st.chaining_key_, key, dh.get());
  // payload
  if (encrypted_payload.size() < vc::kTagLen) {
    return std::unexpected(VonuDoziError::aead_decrypt());
  }
  Bytes payload(encrypted_payload.size() - vc::kTagLen);
  if (!open(key.get(), h, encrypted_payload, payload)) {
    return std::unexpected(VonuDoziError::aead_decrypt());
  }
  h = hash2(h, encrypted_payload);
  // The timestamp is copied only when the payload is exactly its size; otherwise the field is left
  // as it was.
  if (payload.size() == st.timestamp_.size()) std::copy(payload.begin(), payload.end(), st.timestamp_.begin());

  return InitiationRead{std::move(st), std::move(payload)};
}

void detail::set_responder_ephemeral(ResponderState& state, const Key32& ephemeral_private) {
  // responder_write reads this key, so this call must come between responder_read and
  // responder_write.
  state.ephemeral_private_ = ephemeral_private;
}

detail::Responded detail::responder_write(ResponderState st, const Key32& psk, uint32_t sender_index,
                                          ByteSpan payload) {
  // No public key is supplied, so the import pays for one scalar multiplication, which gives
  // e_pub.
  vc::X25519PrivateKey e(st.ephemeral_private_.get());
  const Key32 e_pub = e.public_key();
  Key32& h = st.hash_;

  // e
  h = hash2(h, e_pub);
  mix_chain(st.chaining_key_, e_pub);
  // ee
  Wiped32 dh(e.dh(st.initiator_ephemeral_));
  mix_chain(st.chaining_key_, dh.get());
  // se
  dh = e.dh(st.initiator_static_);
  mix_chain(st.chaining_key_, dh.get());
  // psk
  auto [c, tau, k] = kdf3(st.chaining_key_.get(), psk);
  st.chaining_key_ = c;
  Wiped32 key(k);
  vc::cleanse(c.data(), c.size());
  vc::cleanse(k.data(), k.size());
  h = hash2(h, tau);
  vc::cleanse(tau.data(), tau.size());
  // payload
  Bytes encrypted_payload(payload.size() + vc::kTagLen);
  seal(key.get(), h, payload, encrypted_payload);
  h = hash2(h, encrypted_payload);

  // The final hash is returned alongside the keys. The responder takes the second half of the
  // split as its send key.
  Responded out{e_pub, std::move(encrypted_payload), SessionKeys{}, st.initiator_static_, h};
  split(st.chaining_key_, out.keys, /*initiator=*/false);
  out.keys.local_index = sender_index;
  out.keys.remote_index = st.initiator_sender_index_;
  return out;
}

// Mirrors responder_write. Here se is the initiator's static key times the responder's ephemeral,
// which equals the responder's ephemeral times the initiator's static key.
Result<detail::ResponseRead> detail::initiator_read(InitiatorState st, const Key32& psk,
                                                    const Key32& responder_ephemeral, ByteSpan encrypted_payload,
                                                    uint32_t responder_sender_index) {
  Key32& h = st.hash_;
  // e
  h = hash2(h, responder_ephemeral);
  mix_chain(st.chaining_key_, responder_ephemeral);
  // ee
  Wiped32 dh(st.ephemeral_.dh(responder_ephemeral));
  mix_chain(st.chaining_key_, dh.get());
  // se
  dh = st.static_.dh(responder_ephemeral);
  mix_chain(st.chaining_key_, dh.get());
  // psk
  auto [c, tau, k] = kdf3(st.chaining_key_.get(), psk);
  st.chaining_key_ = c;
  Wiped32 key(k);
  vc::cleanse(c.data(), c.size());
  vc::cleanse(k.data(), k.size());
  h = hash2(h, tau);
  vc::cleanse(tau.data(), tau.size());
  // payload
  if (encrypted_payload.size() < vc::kTagLen) {
    return std::unexpected(VonuDoziError::aead_decrypt());
  }
  Bytes payload(encrypted_payload.size() - vc::kTagLen);
  if (!open(key.get(), h, encrypted_payload, payload)) {
    return std::unexpected(VonuDoziError::aead_decrypt());
  }
  h = hash2(h, encrypted_payload);

  ResponseRead out{SessionKeys{}, std::move(payload), h};
  split(st.chaining_key_, out.keys, /*initiator=*/true);
  out.keys.local_index = st.sender_index_;
  out.keys.remote_index = responder_sender_index;
  return out;
}

// ---- The link handshake --------------------------------------------------

Result<Initiation> build_initiation(const LocalKeyPair& local, const Key32& peer_static) {
  // The sender index, then the ephemeral key, in one draw.
  std::array<uint8_t, 36> drawn;
  // 36 bytes: 4 for the sender index, read little-endian, then 32 for the ephemeral private key.
  vc::random_bytes(drawn);
  const uint32_t sender_index = get_u32le(drawn.data());
  Wiped32 ephemeral;
  std::copy(drawn.begin() + 4, drawn.end(), ephemeral.get().begin());
  // The draw held the ephemeral private key, so it is cleansed once copied.
  vc::cleanse(drawn.data(), drawn.size());
  const Tai64n now = tai64n_now();
  detail::Initiated w =
      detail::initiator_write(local, peer_static, text(kIdentifier), ephemeral.get(), sender_index, now);

  MessageInitiation msg;
  msg.sender_index = sender_index;
  msg.ephemeral = w.ephemeral;
  msg.encrypted_static = w.encrypted_static;
  std::copy(w.encrypted_payload.begin(), w.encrypted_payload.end(), msg.encrypted_timestamp.begin());
  const auto encoded = msg.encode();
  // The message is encoded while mac1 is still unset. The MAC covers only the bytes before
  // kInitiationMac1Offset and is keyed by the peer's static key.
  msg.mac1 = mac1(mac1_key(peer_static), ByteSpan(encoded).first(kInitiationMac1Offset));
  return Initiation{std::move(w.state), msg};
}

Result<ResponderState> consume_initiation(const LocalKeyPair& local, const MessageInitiation& msg) {
  const auto encoded = msg.encode();
  // mac1 is checked before responder_read, so a message with a wrong mac1 costs no Diffie-Hellman.
  const Mac16 expected = mac1(mac1_key(local.public_key), ByteSpan(encoded).first(kInitiationMac1Offset));
  if (!vc::ct_equal(expected, msg.mac1)) {
    return std::unexpected(VonuDoziError::invalid_mac("MessageInitiation.mac1"));
  }
  auto read = detail::responder_read(local, text(kIdentifier), msg.ephemeral, msg.encrypted_static,
                                     msg.encrypted_timestamp, msg.sender_index);
  if (!read) return std::unexpected(std::move(read.error()));
  // The responder's ephemeral key is drawn here and carried in the state to build_response.
  Wiped32 ephemeral(vc::random_key());
  detail::set_responder_ephemeral(read->state, ephemeral.get());
  return std::move(read->state);
}

Result<Response> build_response(ResponderState state) {
  const uint32_t sender_index = vc::random_u32();
  // The index is read before the state is moved into responder_write.
  const uint32_t initiator_index = state.initiator_sender_index();
  // An empty payload seals to a tag alone, which fills encrypted_nothing.
  detail::Responded w = detail::responder_write(std::move(state), kPresharedKey, sender_index, {});

  MessageResponse msg;
  msg.sender_index = sender_index;
  msg.receiver_index = initiator_index;
  msg.ephemeral = w.ephemeral;
  std::copy(w.encrypted_payload.begin(), w.encrypted_payload.end(), msg.encrypted_nothing.begin());
  const auto encoded = msg.encode();
  // Keyed by the initiator's static key, learned from the initiation.
  msg.mac1 = mac1(mac1_key(w.initiator_static), ByteSpan(encoded).first(kResponseMac1Offset));
  return Response{msg, w.keys, w.initiator_static};
}

Result<SessionKeys> consume_response(InitiatorState state, const MessageResponse& msg) {
  const auto encoded = msg.encode();
  // The initiator checks against a key derived from its own static public key.
  const Mac16 expected = mac1(mac1_key(state.local_static_public()), ByteSpan(encoded).first(kResponseMac1Offset));
  if (!vc::ct_equal(expected, msg.mac1)) {
    return std::unexpected(VonuDoziError::invalid_mac("MessageResponse.mac1"));
  }
  auto read = detail::initiator_read(std::move(state), kPresharedKey, msg.ephemeral, msg.encrypted_nothing,
                                     msg.sender_index);
  if (!read) return std::unexpected(std::move(read.error()));
  // Only the session keys are returned; the decrypted empty payload and the final hash are
  // dropped.
  return read->keys;
}

Bytes aead_encrypt(const Key32& key, ByteSpan plaintext, ByteSpan associated_data) {
  // aead_seal takes the associated data before the plaintext, the reverse of this function's
  // argument order. The nonce is always zero.
  return vc::aead_seal(key, vc::Nonce12{}, associated_data, plaintext);
}

}  // namespace vonu_dozi_core
