/*
 * Implements a Noise XK handshake with X25519, ChaCha-Poly sealing and BLAKE2b hashing, then the
 * transport state that follows it. HandshakeState walks the three kXk message patterns in order:
 * each token either sends or reads an ephemeral or static key, or mixes a DH result into the
 * SymmetricState. SymmetricState keeps the chaining key and handshake hash, and through mix_key it
 * keys its CipherState, which encrypts with the hash as associated data. After the third message,
 * into_transport splits the chaining key into send and receive CipherStates, which count nonces
 * independently. Secrets are cleansed as soon as they are no longer needed.
 */
#include "pairing/noise.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace kelm_pairing::noise {

namespace crypto = vonu_dozi_crypto;

namespace {

enum class Token : uint8_t { E, S, EE, ES, SE, SS };

// count gives how many of `tokens` are used. Every XK message here uses both.
struct MessagePattern {
  std::array<Token, 2> tokens;
  size_t count;
};

// XK: the responder's static key is known in advance (pre-message "<- s").
constexpr std::array<MessagePattern, 3> kXk = {{
    {{Token::E, Token::ES}, 2},
    {{Token::E, Token::EE}, 2},
    {{Token::S, Token::SE}, 2},
}};

template <typename T>
void wipe(T& v) {
  crypto::cleanse(&v, sizeof v);
}
// Cleanses the key in place and then empties the optional, so later code sees the key as absent
// rather than as zeros.
void wipe(std::optional<Key32>& k) {
  if (k) wipe(*k);
  k.reset();
}

std::unexpected<Failure> failure(std::string text) { return std::unexpected(Failure{std::move(text)}); }

}  // namespace

// ---- Hash functions ------------------------------------------------------

Hash hash(ByteSpan data) {
  Hash out;
  crypto::blake2b(out, data);
  return out;
}

// A key no longer than a block is zero-padded to kBlockLen, and a longer one is first hashed down.
// The inner pass hashes (k ^ 0x36) then data; the outer pass hashes (k ^ 0x5c) then the inner
// digest.
Hash hmac(ByteSpan key, ByteSpan data) {
  // HMAC (RFC 2104) with BLOCKLEN 128; keys longer than a block are hashed.
  std::array<uint8_t, kBlockLen> k{};
  if (key.size() > kBlockLen) {
    Hash kh = hash(key);
    std::copy(kh.begin(), kh.end(), k.begin());
    wipe(kh);
  } else {
    std::copy(key.begin(), key.end(), k.begin());
  }
  std::array<uint8_t, kBlockLen> pad;
  for (size_t i = 0; i < kBlockLen; ++i) pad[i] = k[i] ^ 0x36;
  Hash inner;
  crypto::Blake2b(kHashLen).update(pad).update(data).finish(inner);
  for (size_t i = 0; i < kBlockLen; ++i) pad[i] = k[i] ^ 0x5c;
  Hash out;
  crypto::Blake2b(kHashLen).update(pad).update(inner).finish(out);
  wipe(k);
  wipe(pad);
  wipe(inner);
  return out;
}

// temp is HMAC(chaining_key, ikm). out1 = HMAC(temp, 0x01), out2 = HMAC(temp, out1 || 0x02) and,
// when requested, out3 = HMAC(temp, out2 || 0x03). buf is reused for the two chained inputs, which
// both take kHashLen + 1 bytes.
void hkdf(const Hash& chaining_key, ByteSpan ikm, Hash& out1, Hash& out2, Hash* out3) {
  Hash temp = hmac(chaining_key, ikm);
  const uint8_t one = 0x01;
  out1 = hmac(temp, ByteSpan(&one, 1));
  std::array<uint8_t, kHashLen + 1> buf;
  std::copy(out1.begin(), out1.end(), buf.begin());
  buf[kHashLen] = 0x02;
  out2 = hmac(temp, buf);
  if (out3 != nullptr) {
    std::copy(out2.begin(), out2.end(), buf.begin());
    buf[kHashLen] = 0x03;
    *out3 = hmac(temp, buf);
  }
  wipe(temp);
  wipe(buf);
}

// ---- CipherState ---------------------------------------------------------

void CipherState::initialize_key(const Key32& key) {
  cipher_.emplace(key);
  n_ = 0;
}

// Before any key is set, the plaintext is copied through unchanged and the nonce does not move, so
// handshake payloads before the first DH travel in clear. `out` must then be exactly the
// plaintext's size, and it may alias the plaintext.
Result<void> CipherState::encrypt_with_ad(ByteSpan ad, ByteSpan plaintext, MutByteSpan out) {
  if (!cipher_) {
    if (out.size() != plaintext.size()) return failure("output buffer has the wrong size");
    if (out.data() != plaintext.data()) std::memmove(out.data(), plaintext.data(), plaintext.size());
    return {};
  }
  // 2^64 - 1 is reserved; a state that reaches it is spent.
  if (n_ == std::numeric_limits<uint64_t>::max()) return failure("nonce exhausted");
  // The nonce advances only after a successful seal, so a failed call can be retried with the same
  // counter.
  if (!cipher_->seal(crypto::counter_nonce(n_), ad, plaintext, out)) return failure("encryption failed");
  ++n_;
  return {};
}

Result<void> CipherState::decrypt_with_ad(ByteSpan ad, ByteSpan ciphertext, MutByteSpan out) {
  if (!cipher_) {
    if (out.size() != ciphertext.size()) return failure("output buffer has the wrong size");
    if (out.data() != ciphertext.data()) std::memmove(out.data(), ciphertext.data(), ciphertext.size());
    return {};
  }
  // Any ciphertext shorter than a tag cannot be authentic, so it is refused before open is tried.
  if (ciphertext.size() < kTagLen) return failure(fmt::format("message of {} bytes is shorter than its tag", ciphertext.size()));
  if (n_ == std::numeric_limits<uint64_t>::max()) return failure("nonce exhausted");
  // A message that fails authentication leaves n_ unchanged, so the next valid message still
  // decrypts under the expected nonce.
  if (!cipher_->open(crypto::counter_nonce(n_), ad, ciphertext, out)) return failure("message failed authentication");
  ++n_;
  return {};
}

// ---- SymmetricState ------------------------------------------------------

SymmetricState::SymmetricState(std::string_view protocol_name) {
  // A name that fits in one hash is used as raw bytes, and a longer one is hashed. The chaining
  // key then starts equal to h.
  if (protocol_name.size() <= kHashLen) {
    std::copy(protocol_name.begin(), protocol_name.end(), h_.begin());
  } else {
    h_ = hash({reinterpret_cast<const uint8_t*>(protocol_name.data()), protocol_name.size()});
  }
  ck_ = h_;
}

SymmetricState::~SymmetricState() {
  wipe(ck_);
  wipe(h_);
}

// ck is replaced by the first HKDF output, and the first 32 bytes of the second output key the
// cipher with its nonce reset to 0.
void SymmetricState::mix_key(ByteSpan input_key_material) {
  Hash temp_k;
  hkdf(ck_, input_key_material, ck_, temp_k);
  Key32 k;
  std::copy_n(temp_k.begin(), k.size(), k.begin());
  cs_.initialize_key(k);
  wipe(temp_k);
  wipe(k);
}

void SymmetricState::mix_hash(ByteSpan data) { crypto::Blake2b(kHashLen).update(h_).update(data).finish(h_); }

// h is mixed with the ciphertext, not the plaintext. Before a key exists the two are the same
// bytes.
Result<void> SymmetricState::encrypt_and_hash(ByteSpan plaintext, MutByteSpan out) {
  if (auto r = cs_.encrypt_with_ad(h_, plaintext, out); !r) return r;
  mix_hash(out);
  return {};
}

Result<void> SymmetricState::decrypt_and_hash(ByteSpan ciphertext, MutByteSpan out) {
  // h is mixed with the ciphertext, which `out` may overwrite in place.
  Hash next;
  crypto::Blake2b(kHashLen).update(h_).update(ciphertext).finish(next);
  // h_ serves as associated data before it is advanced. If decryption fails, h_ keeps its old
  // value, because `next` is assigned only afterwards.
  if (auto r = cs_.decrypt_with_ad(h_, ciphertext, out); !r) return r;
  h_ = next;
  return {};
}

std::pair<CipherState, CipherState> SymmetricState::split() {
  Hash t1;
  Hash t2;
  // Empty input key material. The first output keys the initiator-to-responder direction and the
  // second the reverse; into_transport assigns them by role.
  hkdf(ck_, {}, t1, t2);
  Key32 k1;
  Key32 k2;
  std::copy_n(t1.begin(), k1.size(), k1.begin());
  std::copy_n(t2.begin(), k2.size(), k2.begin());
  std::pair<CipherState, CipherState> out{CipherState(k1), CipherState(k2)};
  wipe(t1);
  wipe(t2);
  wipe(k1);
  wipe(k2);
  return out;
}

// ---- Protocol name -------------------------------------------------------

Result<Protocol> parse_protocol_name(std::string_view name) {
  // Noise_<pattern>_<dh>_<cipher>_<hash>; this layer offers one combination.
  std::array<std::string_view, 5> parts;
  size_t n = 0;
  size_t start = 0;
  // Cuts at each '_' and at the end. "Noise_XK_25519_ChaChaPoly_BLAKE2b" gives exactly five
  // sections, "Noise_XK" gives two and is rejected below, and a trailing "_" makes an empty sixth
  // section and fails as too many.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '_') {
      if (n == parts.size()) return failure(fmt::format("too many name sections in {}", name));
      parts[n++] = name.substr(start, i - start);
      start = i + 1;
    }
  }
  if (n != parts.size() || parts[0] != "Noise") return failure(fmt::format("not a Noise protocol name: {}", name));
  if (parts[1] != "XK") return failure(fmt::format("unsupported handshake pattern {}", parts[1]));
  if (parts[2] != "25519") return failure(fmt::format("unsupported DH function {}", parts[2]));
  if (parts[3] != "ChaChaPoly") return failure(fmt::format("unsupported cipher {}", parts[3]));
  if (parts[4] != "BLAKE2b") return failure(fmt::format("unsupported hash {}", parts[4]));
  return Protocol{std::string(name)};
}

// ---- HandshakeState ------------------------------------------------------

HandshakeConfig::~HandshakeConfig() {
  wipe(local_static_private);
  wipe(fixed_ephemeral);
}

// Only the initiator needs the responder's static key up front; the responder learns the
// initiator's key from message 3. The prologue is mixed first and the responder's static key
// second, so both sides begin from the same hash.
Result<HandshakeState> HandshakeState::create(const Protocol& protocol, const HandshakeConfig& config) {
  if (!config.local_static_private) return failure("local static key required");
  if (config.role == Role::Initiator && !config.remote_static_public) return failure("remote static key required");

  HandshakeState hs(protocol);
  hs.role_ = config.role;
  hs.s_ = config.local_static_private;
  hs.s_pub_ = crypto::x25519_public(*hs.s_);
  hs.fixed_e_ = config.fixed_ephemeral;
  if (config.role == Role::Initiator) hs.rs_ = config.remote_static_public;

  hs.symmetric_.mix_hash(config.prologue);
  // Pre-message "<- s": both sides hash the responder's static key.
  hs.symmetric_.mix_hash(config.role == Role::Initiator ? ByteSpan(*hs.rs_) : ByteSpan(hs.s_pub_));
  return hs;
}

HandshakeState::~HandshakeState() {
  wipe(s_);
  wipe(e_);
  wipe(fixed_e_);
}

// next_message_ counts completed messages. Three completed messages end the handshake.
bool HandshakeState::is_finished() const { return next_message_ >= kXk.size(); }

bool HandshakeState::is_my_turn() const {
  // Whether the initiator writes message next_message_ must match whether we are the initiator, so
  // message 1 is the initiator's turn and message 2 the responder's.
  return !is_finished() && initiator_writes(next_message_) == (role_ == Role::Initiator);
}

void HandshakeState::dh_into_key(const Key32& priv, const Key32& pub) {
  Key32 shared = crypto::x25519(priv, pub);
  symmetric_.mix_key(shared);
  wipe(shared);
}

Result<Bytes> HandshakeState::write_message(ByteSpan payload) {
  if (failed_) return failure("handshake state is unusable after an earlier failure");
  if (is_finished()) return failure("handshake already finished");
  if (!is_my_turn()) return failure("not our turn to write");
  // Set before any state changes, so every early return below, including the size check, leaves a
  // handshake that refuses further use. Mixing may already have advanced the hash by then.
  failed_ = true;  // until the message is complete

  const bool initiator = role_ == Role::Initiator;
  Bytes out;
  // The worst case is message 3: one encrypted static key (kDhLen + kTagLen) plus the payload and
  // its tag. The extra kDhLen covers the ephemeral of the first two messages.
  out.reserve(2 * kDhLen + 2 * kTagLen + payload.size());
  const MessagePattern& pattern = kXk[next_message_];
  for (size_t t = 0; t < pattern.count; ++t) {
    switch (pattern.tokens[t]) {
      case Token::E: {
        // A fixed ephemeral replaces the random one exactly once and is wiped right after, so a
        // second E token would draw a random key.
        e_ = fixed_e_ ? *fixed_e_ : crypto::random_key();
        wipe(fixed_e_);
        const Key32 e_pub = crypto::x25519_public(*e_);
        out.insert(out.end(), e_pub.begin(), e_pub.end());
        symmetric_.mix_hash(e_pub);
        break;
      }
      case Token::S: {
        const size_t at = out.size();
        // The static key is encrypted in place after the bytes already written, and gets a tag
        // only once a key exists. In XK it always has one, because ES came before.
        out.resize(at + kDhLen + (symmetric_.cipher().has_key() ? kTagLen : 0));
        if (auto r = symmetric_.encrypt_and_hash(s_pub_, MutByteSpan(out).subspan(at)); !r) {
          return std::unexpected(r.error());
        }
        break;
      }
      case Token::EE: dh_into_key(*e_, *re_); break;
      // Both sides must compute the same DH. For ES, the initiator uses its ephemeral with the
      // responder's static key, and the responder uses its static key with the initiator's
      // ephemeral; SE mirrors this.
      case Token::ES: initiator ? dh_into_key(*e_, *rs_) : dh_into_key(*s_, *re_); break;
      case Token::SE: initiator ? dh_into_key(*s_, *re_) : dh_into_key(*e_, *rs_); break;
      case Token::SS: dh_into_key(*s_, *rs_); break;
    }
  }
  const size_t at = out.size();
  // The payload gets a tag only when keyed. For message 1 the size is kDhLen + payload + kTagLen,
  // since ES already keyed the cipher.
  out.resize(at + payload.size() + (symmetric_.cipher().has_key() ? kTagLen : 0));
  // The limit is checked after resize but before encryption, so an oversized payload fails without
  // changing the hash.
  if (out.size() > kMaxMessageLen) return failure(fmt::format("message of {} bytes exceeds 65535", out.size()));
  if (auto r = symmetric_.encrypt_and_hash(payload, MutByteSpan(out).subspan(at)); !r) {
    return std::unexpected(r.error());
  }
  ++next_message_;
  failed_ = false;
  return out;
}

Result<Bytes> HandshakeState::read_message(ByteSpan message) {
  if (failed_) return failure("handshake state is unusable after an earlier failure");
  if (is_finished()) return failure("handshake already finished");
  if (is_my_turn()) return failure("not our turn to read");
  // Oversized input is refused before failed_ is set, so it leaves the handshake usable.
  if (message.size() > kMaxMessageLen) return failure(fmt::format("message of {} bytes exceeds 65535", message.size()));
  failed_ = true;  // until the message is complete

  const bool initiator = role_ == Role::Initiator;
  auto too_short = [&] { return failure(fmt::format("message of {} bytes is too short", message.size())); };
  size_t pos = 0;
  const MessagePattern& pattern = kXk[next_message_];
  for (size_t t = 0; t < pattern.count; ++t) {
    switch (pattern.tokens[t]) {
      case Token::E: {
        // pos never exceeds message.size(), because every advance follows a length check, so the
        // subtraction cannot wrap.
        if (message.size() - pos < kDhLen) return too_short();
        Key32 re;
        std::copy_n(message.begin() + static_cast<std::ptrdiff_t>(pos), kDhLen, re.begin());
        pos += kDhLen;
        re_ = re;
        symmetric_.mix_hash(re);
        break;
      }
      case Token::S: {
        const size_t len = kDhLen + (symmetric_.cipher().has_key() ? kTagLen : 0);
        if (message.size() - pos < len) return too_short();
        Key32 rs;
        // rs is filled through decrypt_and_hash, which checks the tag under the current key before
        // rs_ is set.
        if (auto r = symmetric_.decrypt_and_hash(message.subspan(pos, len), rs); !r) return std::unexpected(r.error());
        pos += len;
        rs_ = rs;
        break;
      }
      case Token::EE: dh_into_key(*e_, *re_); break;
      case Token::ES: initiator ? dh_into_key(*e_, *rs_) : dh_into_key(*s_, *re_); break;
      case Token::SE: initiator ? dh_into_key(*s_, *re_) : dh_into_key(*e_, *rs_); break;
      case Token::SS: dh_into_key(*s_, *rs_); break;
    }
  }
  const ByteSpan rest = message.subspan(pos);
  const bool keyed = symmetric_.cipher().has_key();
  // What remains is the encrypted payload. Once keyed, a tag is required even for an empty
  // payload, so the payload size is rest minus kTagLen.
  if (keyed && rest.size() < kTagLen) return too_short();
  Bytes payload(keyed ? rest.size() - kTagLen : rest.size());
  if (auto r = symmetric_.decrypt_and_hash(rest, payload); !r) return std::unexpected(r.error());
  ++next_message_;
  failed_ = false;
  return payload;
}

// Callable only on an rvalue, so the handshake object is consumed. The initiator sends with the
// first key and the responder with the second, so each side's send key is the other's receive key.
Result<TransportState> HandshakeState::into_transport() && {
  if (failed_ || !is_finished()) return failure("handshake not finished");
  auto [c1, c2] = symmetric_.split();
  wipe(e_);
  if (role_ == Role::Initiator) return TransportState(std::move(c1), std::move(c2));
  return TransportState(std::move(c2), std::move(c1));
}

// ---- TransportState ------------------------------------------------------

Result<void> TransportState::write_message(ByteSpan plaintext, MutByteSpan out) {
  // The whole message, plaintext plus tag, must fit in 65535 bytes. A 65520-byte plaintext is
  // accepted only if kTagLen is at most 15.
  if (plaintext.size() + kTagLen > kMaxMessageLen) {
    return failure(fmt::format("message of {} bytes exceeds 65535", plaintext.size() + kTagLen));
  }
  if (out.size() != plaintext.size() + kTagLen) return failure("output buffer has the wrong size");
  return send_.encrypt_with_ad({}, plaintext, out);
}

Result<void> TransportState::read_message(ByteSpan message, MutByteSpan out) {
  if (message.size() > kMaxMessageLen) return failure(fmt::format("message of {} bytes exceeds 65535", message.size()));
  if (message.size() < kTagLen) return failure(fmt::format("message of {} bytes is shorter than its tag", message.size()));
  // `out` must be exactly the message minus its tag. The earlier check that the message is at
  // least a tag long keeps this subtraction from wrapping.
  if (out.size() != message.size() - kTagLen) return failure("output buffer has the wrong size");
  return recv_.decrypt_with_ad({}, message, out);
}

}  // namespace kelm_pairing::noise
