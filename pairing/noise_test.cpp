/*
 * Checks the XK handshake and transport layer against a published test vector read from
 * testdata/noise.json, then with random static keys. The helpers turn hex text into bytes and
 * keys, and make builds a HandshakeState through parse_protocol_name and HandshakeState::create,
 * recording a test failure rather than aborting when either fails. The handshake tests alternate
 * writer and reader by message index, with the initiator on even indices as the XK pattern
 * requires. The transport test builds two TransportStates directly from crossed keys to check that
 * failed reads leave the receiving nonce where it was.
 */
#include "pairing/noise.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace kelm_pairing::noise {
namespace {

namespace crypto = vonu_dozi_crypto;

// Reads two hex digits at a time; a trailing odd digit is dropped, so "abc" yields one byte.
Bytes unhex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}
// Copies the decoded bytes into a zeroed key, so input shorter than 32 bytes leaves the remaining
// bytes zero.
Key32 key(const std::string& s) {
  Bytes b = unhex(s);
  Key32 k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// Returns the first vector whose protocol_name equals kProtocolName, or a null json after
// recording a failure, which the caller checks with is_null.
nlohmann::json xk_vector() {
  // Beside this file in the source tree, wherever the test runs from.
  std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "testdata" / "noise.json");
  if (!in) {
    ADD_FAILURE() << "cannot open testdata/noise.json";
    return {};
  }
  const auto doc = nlohmann::json::parse(in);
  for (const auto& v : doc.at("vectors")) {
    if (v.at("protocol_name") == kProtocolName) return v;
  }
  ADD_FAILURE() << "no XK vector";
  return {};
}

// Empty optionals mean no pinned remote key and a fresh random ephemeral; the XK responder needs
// no remote key because it receives the initiator's static key in message 3.
HandshakeState make(Role role, const Key32& s, std::optional<Key32> rs = {}, Bytes prologue = {},
                    std::optional<Key32> e = {}) {
  HandshakeConfig cfg;
  cfg.role = role;
  cfg.local_static_private = s;
  cfg.remote_static_public = rs;
  cfg.prologue = std::move(prologue);
  cfg.fixed_ephemeral = e;
  auto proto = parse_protocol_name(kProtocolName);
  EXPECT_TRUE(proto);
  auto hs = HandshakeState::create(*proto, cfg);
  EXPECT_TRUE(hs) << hs.error().text;
  return std::move(*hs);
}

TEST(NoiseXk, ReproducesThePublishedVectorInBothRoles) {
  const auto v = xk_vector();
  ASSERT_FALSE(v.is_null());
  const Key32 init_s = key(v["init_static"]);
  const Key32 resp_s = key(v["resp_static"]);
  // Confirms the vector is self-consistent: the initiator's pinned responder key must be the
  // public key of resp_s, or every later comparison would be meaningless.
  ASSERT_EQ(crypto::x25519_public(resp_s), key(v["init_remote_static"]));
  HandshakeState init = make(Role::Initiator, init_s, key(v["init_remote_static"]), unhex(v["init_prologue"]),
                             key(v["init_ephemeral"]));
  HandshakeState resp = make(Role::Responder, resp_s, {}, unhex(v["resp_prologue"]), key(v["resp_ephemeral"]));

  // Six messages: the first three are the handshake, and the last three run over the transport
  // states, with even indices sent by the initiator.
  const auto& msgs = v["messages"];
  ASSERT_EQ(msgs.size(), 6u);
  for (size_t i = 0; i < 3; ++i) {
    HandshakeState& writer = i % 2 == 0 ? init : resp;
    HandshakeState& reader = i % 2 == 0 ? resp : init;
    const Bytes payload = unhex(msgs[i]["payload"]);
    const Bytes expected = unhex(msgs[i]["ciphertext"]);
    auto written = writer.write_message(payload);
    ASSERT_TRUE(written) << written.error().text;
    EXPECT_EQ(*written, expected) << "handshake message " << i;
    auto read = reader.read_message(expected);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read, payload) << "handshake message " << i;
  }
  ASSERT_TRUE(init.is_finished() && resp.is_finished());
  const Bytes hh = unhex(v["handshake_hash"]);
  EXPECT_EQ(Bytes(init.handshake_hash().begin(), init.handshake_hash().end()), hh);
  EXPECT_EQ(Bytes(resp.handshake_hash().begin(), resp.handshake_hash().end()), hh);
  // After message 3 the responder holds the initiator's static public key.
  EXPECT_EQ(resp.remote_static(), crypto::x25519_public(init_s));

  // into_transport consumes each handshake, so init and resp are not used after this.
  auto ti = std::move(init).into_transport();
  auto tr = std::move(resp).into_transport();
  ASSERT_TRUE(ti && tr);
  for (size_t i = 3; i < msgs.size(); ++i) {
    TransportState& sender = i % 2 == 0 ? *ti : *tr;
    TransportState& receiver = i % 2 == 0 ? *tr : *ti;
    const Bytes payload = unhex(msgs[i]["payload"]);
    const Bytes expected = unhex(msgs[i]["ciphertext"]);
    // Transport output is the payload plus the 16-byte tag.
    Bytes out(payload.size() + kTagLen);
    ASSERT_TRUE(sender.write_message(payload, out));
    EXPECT_EQ(out, expected) << "transport message " << i;
    Bytes back(expected.size() - kTagLen);
    ASSERT_TRUE(receiver.read_message(expected, back));
    EXPECT_EQ(back, payload) << "transport message " << i;
  }
}

struct Pair {
  Key32 init_s = crypto::random_key();
  Key32 resp_s = crypto::random_key();
};

TEST(NoiseXk, EmptyPayloadsGiveMessagesOf48_48And64Bytes) {
  Pair p;
  HandshakeState init = make(Role::Initiator, p.init_s, crypto::x25519_public(p.resp_s));
  HandshakeState resp = make(Role::Responder, p.resp_s);
  // With empty payloads, message 1 is e (32) plus a 16-byte payload tag, since es has already
  // produced a key. Message 2 is e (32) plus a tag. Message 3 is the encrypted s (32 + 16) plus
  // the payload tag (16), which gives 64.
  const size_t sizes[] = {48, 48, 64};
  for (size_t i = 0; i < 3; ++i) {
    HandshakeState& w = i % 2 == 0 ? init : resp;
    HandshakeState& r = i % 2 == 0 ? resp : init;
    auto m = w.write_message({});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->size(), sizes[i]);
    ASSERT_TRUE(r.read_message(*m));
  }
  EXPECT_EQ(init.remote_static(), crypto::x25519_public(p.resp_s));
  EXPECT_EQ(resp.remote_static(), crypto::x25519_public(p.init_s));
}

TEST(NoiseXk, FailuresLeaveTheHandshakeUnusable) {
  Pair p;
  const Key32 other = crypto::random_key();
  {
    // The initiator pinned another key: the responder cannot open message 1.
    HandshakeState init = make(Role::Initiator, p.init_s, crypto::x25519_public(other));
    HandshakeState resp = make(Role::Responder, p.resp_s);
    auto m1 = init.write_message({});
    ASSERT_TRUE(m1);
    auto r = resp.read_message(*m1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "message failed authentication");
    EXPECT_FALSE(resp.write_message({}));
  }
  {
    HandshakeState init = make(Role::Initiator, p.init_s, crypto::x25519_public(p.resp_s));
    HandshakeState resp = make(Role::Responder, p.resp_s);
    // The responder speaks second, so writing first fails; the exchange that follows still
    // succeeds, so this failure does not make the handshake unusable.
    EXPECT_EQ(resp.write_message({}).error().text, "not our turn to write");
    auto m1 = init.write_message({});
    ASSERT_TRUE(m1 && resp.read_message(*m1));
    auto m2 = resp.write_message({});
    ASSERT_TRUE(m2);
    // Message 2 needs at least 32 bytes for e and 16 for the tag, so 47 bytes are rejected; that
    // failure marks the state failed, and the intact message is then refused too.
    EXPECT_EQ(init.read_message(ByteSpan(*m2).first(47)).error().text, "message of 47 bytes is too short");
    EXPECT_FALSE(init.read_message(*m2)) << "a failed read must not be retried";
    EXPECT_FALSE(std::move(init).into_transport());
  }
}

TEST(NoiseXk, ProtocolNameParsing) {
  EXPECT_TRUE(parse_protocol_name("Noise_XK_25519_ChaChaPoly_BLAKE2b"));
  // Each name differs from the accepted one in a single place: pattern, curve, cipher, hash, a
  // missing or extra component, or the prefix.
  for (const char* name : {"Noise_XX_25519_ChaChaPoly_BLAKE2b", "Noise_XK_448_ChaChaPoly_BLAKE2b",
                           "Noise_XK_25519_AESGCM_BLAKE2b", "Noise_XK_25519_ChaChaPoly_SHA256",
                           "Noise_XK_25519_ChaChaPoly", "Noise_XK_25519_ChaChaPoly_BLAKE2b_x", "Nois_XK_25519_ChaChaPoly_BLAKE2b"}) {
    EXPECT_FALSE(parse_protocol_name(name)) << name;
  }
}

TEST(NoiseTransport, ForgedMessageFailsWithoutLosingStep) {
  // Each side's send key is the other side's receive key, so what a writes, b reads.
  TransportState a(CipherState(key(std::string(64, '1'))), CipherState(key(std::string(64, '2'))));
  TransportState b(CipherState(key(std::string(64, '2'))), CipherState(key(std::string(64, '1'))));
  const Bytes msg = {1, 2, 3};
  Bytes ct(msg.size() + kTagLen);
  ASSERT_TRUE(a.write_message(msg, ct));
  Bytes forged = ct;
  // Flipping one bit of the tag makes authentication fail.
  forged.back() ^= 1;
  Bytes out(msg.size());
  EXPECT_EQ(b.read_message(forged, out).error().text, "message failed authentication");
  EXPECT_EQ(b.read_message(ByteSpan(ct).first(15), out).error().text, "message of 15 bytes is shorter than its tag");
  // Neither failure advanced the nonce, so the genuine message still opens under nonce 0.
  EXPECT_EQ(b.receiving_nonce(), 0u);
  ASSERT_TRUE(b.read_message(ct, out));
  EXPECT_EQ(out, msg);
  // The same ciphertext again is under the next nonce and fails.
  EXPECT_FALSE(b.read_message(ct, out));
}

}  // namespace
}  // namespace kelm_pairing::noise
