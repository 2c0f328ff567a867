// The published Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s vector (testdata/
// noise.json, from the cacophony test vectors), run through the handshake's
// own Noise layer: the same code build_initiation, consume_initiation,
// build_response and consume_response call, given the vector's prologue,
// preshared key, ephemeral keys and payloads instead of the production ones.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "dozi-core/handshake.hpp"
#include "dozi-core/test_util.hpp"

namespace vonu_dozi_core {
namespace {

using namespace vonu_dozi_core::test;
namespace vc = vonu_dozi_crypto;

// Returns the first vector whose protocol_name matches, or a null json after recording a failure;
// the test's ASSERT_FALSE(is_null) stops on that null.
nlohmann::json load_vector(std::string_view protocol) {
  std::ifstream in(std::string(VD_CORE_TESTDATA) + "/noise.json");
  EXPECT_TRUE(in.good()) << "cannot open testdata/noise.json";
  nlohmann::json all = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  for (const auto& v : all["vectors"]) {
    // value() gives "" for an entry without protocol_name, so such entries are skipped rather than
    // matched.
    if (v.value("protocol_name", "") == protocol) return v;
  }
  ADD_FAILURE() << "no vector for " << protocol;
  return {};
}

// Both helpers read the field as a hex string; key_of decodes it into a Key32 and bytes_of into a
// byte vector.
Key32 key_of(const nlohmann::json& v, const char* field) { return array_hex(v[field].get<std::string>()); }
vc::Bytes bytes_of(const nlohmann::json& v, const char* field) { return from_hex(v[field].get<std::string>()); }

TEST(NoiseVector, IKpsk2HandshakeAndTransportThroughTheHandshakeCode) {
  const nlohmann::json v = load_vector(kConstruction);
  ASSERT_FALSE(v.is_null());
  // The handshake code takes a single preshared key, so the vector must carry exactly one.
  ASSERT_EQ(v["init_psks"].size(), 1u);
  const vc::Bytes prologue = bytes_of(v, "init_prologue");
  ASSERT_EQ(prologue, bytes_of(v, "resp_prologue"));
  const Key32 psk = array_hex(v["init_psks"][0].get<std::string>());
  const auto& msgs = v["messages"];
  ASSERT_GE(msgs.size(), 3u);

  const LocalKeyPair initiator = LocalKeyPair::from_private(LocalPrivateKey(key_of(v, "init_static")));
  const LocalKeyPair responder = LocalKeyPair::from_private(LocalPrivateKey(key_of(v, "resp_static")));
  // This checks that the vector agrees with itself: the initiator's configured remote static must
  // equal the public key derived from resp_static.
  ASSERT_EQ(responder.public_key, key_of(v, "init_remote_static"));

  // Message 1: -> e, es, s, ss with a payload.
  const vc::Bytes payload1 = bytes_of(msgs[0], "payload");
  // The ephemeral private key comes from the vector rather than the random source, which makes
  // message 1 deterministic. Sender index 7 is not part of the bytes compared below.
  detail::Initiated w1 = detail::initiator_write(initiator, responder.public_key, prologue,
                                                 key_of(v, "init_ephemeral"), 7, payload1);
  // The Noise message is ephemeral || encrypted static || encrypted payload. Indices, MACs and
  // framing are left out so that the bytes line up with the vector's ciphertext.
  vc::Bytes wire1(w1.ephemeral.begin(), w1.ephemeral.end());
  wire1.insert(wire1.end(), w1.encrypted_static.begin(), w1.encrypted_static.end());
  wire1.insert(wire1.end(), w1.encrypted_payload.begin(), w1.encrypted_payload.end());
  EXPECT_EQ(to_hex(wire1), msgs[0]["ciphertext"].get<std::string>());

  auto r1 = detail::responder_read(responder, prologue, w1.ephemeral, w1.encrypted_static, w1.encrypted_payload, 7);
  ASSERT_TRUE(r1.has_value()) << r1.error().display();
  EXPECT_EQ(r1->payload, payload1);
  EXPECT_EQ(r1->state.initiator_static(), initiator.public_key);
  // The index chosen by the initiator must come through in the responder's state.
  EXPECT_EQ(r1->state.initiator_sender_index(), 7u);

  // Message 2: <- e, ee, se, psk with a payload.
  const vc::Bytes payload2 = bytes_of(msgs[1], "payload");
  // Pins the responder's ephemeral to the vector's value so that message 2 is deterministic.
  detail::set_responder_ephemeral(r1->state, key_of(v, "resp_ephemeral"));
  detail::Responded w2 = detail::responder_write(std::move(r1->state), psk, 9, payload2);
  vc::Bytes wire2(w2.ephemeral.begin(), w2.ephemeral.end());
  wire2.insert(wire2.end(), w2.encrypted_payload.begin(), w2.encrypted_payload.end());
  EXPECT_EQ(to_hex(wire2), msgs[1]["ciphertext"].get<std::string>());
  // Both the writing and the reading side of message 2 must reach the vector's handshake hash.
  EXPECT_EQ(to_hex(w2.handshake_hash), v["handshake_hash"].get<std::string>());

  auto r2 = detail::initiator_read(std::move(w1.state), psk, w2.ephemeral, w2.encrypted_payload, 9);
  ASSERT_TRUE(r2.has_value()) << r2.error().display();
  EXPECT_EQ(r2->payload, payload2);
  EXPECT_EQ(to_hex(r2->handshake_hash), v["handshake_hash"].get<std::string>());
  // Each side's local index is the one it chose (initiator 7, responder 9), and its remote index
  // is the other side's.
  EXPECT_EQ(r2->keys.local_index, 7u);
  EXPECT_EQ(r2->keys.remote_index, 9u);
  EXPECT_EQ(w2.keys.local_index, 9u);
  EXPECT_EQ(w2.keys.remote_index, 7u);
  // The keys are crossed: the key one side sends with is the key the other side receives with.
  EXPECT_EQ(r2->keys.send_key, w2.keys.receive_key);
  EXPECT_EQ(r2->keys.receive_key, w2.keys.send_key);

  // Messages 3 onwards alternate initiator, responder, each direction with
  // its own Noise nonce from 0 and empty associated data.
  uint64_t nonce[2] = {0, 0};
  // i = 2 (message 3) comes from the initiator and i = 3 from the responder, alternating from
  // there. nonce[0] counts initiator messages and nonce[1] responder messages, each starting at 0.
  for (size_t i = 2; i < msgs.size(); ++i) {
    const bool from_initiator = (i % 2) == 0;
    const Key32& key = from_initiator ? r2->keys.send_key : w2.keys.send_key;
    const Key32& peer_key = from_initiator ? w2.keys.receive_key : r2->keys.receive_key;
    const vc::Nonce12 n = vc::counter_nonce(nonce[from_initiator ? 0 : 1]++);
    const vc::Bytes payload = bytes_of(msgs[i], "payload");
    // Sealing with the derived send key must reproduce the vector's ciphertext exactly, and
    // opening with the peer's receive key must give back the payload.
    const vc::Bytes sealed = vc::aead_seal(key, n, {}, payload);
    EXPECT_EQ(to_hex(sealed), msgs[i]["ciphertext"].get<std::string>()) << "message " << i + 1;
    vc::Bytes opened;
    EXPECT_TRUE(vc::aead_open(peer_key, n, {}, sealed, opened)) << "message " << i + 1;
    EXPECT_EQ(opened, payload) << "message " << i + 1;
  }
}

}  // namespace
}  // namespace vonu_dozi_core
