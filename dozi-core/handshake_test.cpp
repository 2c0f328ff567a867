// The link handshake end to end in memory: mirrored keys, what mac1 covers,
// which failure each kind of damage gives, TAI64N timestamps, and where the
// random values come from.
#include <gtest/gtest.h>

#include "dozi-core/handshake.hpp"
#include "dozi-core/kdf.hpp"
#include "dozi-core/session.hpp"
#include "dozi-core/test_util.hpp"

namespace vonu_dozi_core {
namespace {

using namespace vonu_dozi_core::test;
namespace vc = vonu_dozi_crypto;
using std::chrono::system_clock;

struct Peers {
  LocalKeyPair initiator = LocalKeyPair::generate();
  LocalKeyPair responder = LocalKeyPair::generate();
};

Mac16 mac1_for(const Key32& receiver_public, vc::ByteSpan prefix) {
  return mac1(hash2(text(kLabelMac1), receiver_public), prefix);
}

// Restores the real wall clock when a test that replaced it ends.
struct WallClockGuard {
  ~WallClockGuard() { detail::set_wall_clock(nullptr); }
};

TEST(Handshake, RoundTripEndsWithMirroredKeysAndIndices) {
  Peers p;
  auto init = build_initiation(p.initiator, p.responder.public_key);
  ASSERT_TRUE(init.has_value());
  const uint32_t initiator_index = init->message.sender_index;
  EXPECT_EQ(init->state.sender_index(), initiator_index);
  EXPECT_EQ(init->message.mac2, Mac16{});

  auto wire1 = MessageInitiation::decode(init->message.encode());
  ASSERT_TRUE(wire1.has_value());
  auto rstate = consume_initiation(p.responder, *wire1);
  ASSERT_TRUE(rstate.has_value()) << rstate.error().display();
  EXPECT_EQ(rstate->initiator_static(), p.initiator.public_key);
  EXPECT_EQ(rstate->initiator_sender_index(), initiator_index);

  auto resp = build_response(std::move(*rstate));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->initiator_static, p.initiator.public_key);
  EXPECT_EQ(resp->message.receiver_index, initiator_index);
  EXPECT_EQ(resp->message.mac2, Mac16{});

  auto wire2 = MessageResponse::decode(resp->message.encode());
  ASSERT_TRUE(wire2.has_value());
  auto keys = consume_response(std::move(init->state), *wire2);
  ASSERT_TRUE(keys.has_value()) << keys.error().display();

  EXPECT_EQ(keys->send_key, resp->keys.receive_key);
  EXPECT_EQ(keys->receive_key, resp->keys.send_key);
  EXPECT_NE(keys->send_key, keys->receive_key);
  EXPECT_EQ(keys->local_index, resp->keys.remote_index);
  EXPECT_EQ(keys->remote_index, resp->keys.local_index);
  EXPECT_EQ(keys->local_index, initiator_index);
  EXPECT_EQ(keys->remote_index, resp->message.sender_index);

  // The keys carry traffic both ways.
  Session a = Session::from_keys(*keys);
  Session b = Session::from_keys(resp->keys);
  auto to_b = a.encrypt(text("ping"));
  ASSERT_TRUE(to_b.has_value());
  auto at_b = b.decrypt(*to_b);
  ASSERT_TRUE(at_b.has_value());
  EXPECT_EQ(*at_b, vc::Bytes(text("ping").begin(), text("ping").end()));
  auto to_a = b.encrypt(text("pong"));
  ASSERT_TRUE(to_a.has_value());
  EXPECT_TRUE(a.decrypt(*to_a).has_value());
}

// Sets reserved byte `pos` (1-3) of an encoded message and recomputes mac1
// over the bytes as they now are, as a sender that fills reserved bytes would.
template <size_t N>
std::array<uint8_t, N> with_reserved_byte(std::array<uint8_t, N> wire, size_t pos, size_t mac_offset,
                                          const Key32& receiver_public) {
  wire[pos] = 0x5a;
  const Mac16 m = mac1_for(receiver_public, vc::ByteSpan(wire).first(mac_offset));
  std::copy(m.begin(), m.end(), wire.begin() + static_cast<long>(mac_offset));
  return wire;
}

// mac1 covers bytes 0-115 of the re-encoded initiation: any change there
// fails the MAC, while mac2 (132-147) is never looked at. Reserved bytes are
// zero in the re-encoding, so a MAC taken over other values fails, and a
// reserved byte altered after the MAC was taken is ignored.
TEST(Handshake, InitiationMac1CoversEveryByteBeforeItAndNotMac2) {
  Peers p;
  auto init = build_initiation(p.initiator, p.responder.public_key);
  ASSERT_TRUE(init.has_value());
  const auto wire = init->message.encode();

  auto kind = wire;
  kind[0] ^= 0x01;
  EXPECT_FALSE(MessageInitiation::decode(kind).has_value());  // byte 0: a kind error before any MAC

  for (size_t pos = 1; pos < 4; ++pos) {
    auto sent = with_reserved_byte(wire, pos, kInitiationMac1Offset, p.responder.public_key);
    auto r = consume_initiation(p.responder, *MessageInitiation::decode(sent));
    ASSERT_FALSE(r.has_value()) << "reserved byte " << pos;
    EXPECT_EQ(r.error().display(), "invalid packet MAC: MessageInitiation.mac1");

    auto altered = wire;
    altered[pos] = 0x5a;
    EXPECT_TRUE(consume_initiation(p.responder, *MessageInitiation::decode(altered)).has_value());
  }
  for (size_t pos = 4; pos < 132; ++pos) {
    auto bad = wire;
    bad[pos] ^= 0x01;
    auto msg = MessageInitiation::decode(bad);
    ASSERT_TRUE(msg.has_value()) << pos;
    auto r = consume_initiation(p.responder, *msg);
    ASSERT_FALSE(r.has_value()) << "byte " << pos;
    EXPECT_EQ(r.error().display(), "invalid packet MAC: MessageInitiation.mac1") << "byte " << pos;
  }
  for (size_t pos = 132; pos < 148; ++pos) {
    auto changed = wire;
    changed[pos] ^= 0xff;
    auto r = consume_initiation(p.responder, *MessageInitiation::decode(changed));
    EXPECT_TRUE(r.has_value()) << "mac2 byte " << pos;
  }

  // The same initiation reaching another responder fails its MAC.
  const LocalKeyPair other = LocalKeyPair::generate();
  auto r = consume_initiation(other, init->message);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<error::InvalidMac>());
}

TEST(Handshake, ResponseMac1CoversEveryByteBeforeItAndNotMac2) {
  Peers p;
  auto init = build_initiation(p.initiator, p.responder.public_key);
  auto rstate = consume_initiation(p.responder, init->message);
  ASSERT_TRUE(rstate.has_value());
  auto resp = build_response(std::move(*rstate));
  const auto wire = resp->message.encode();

  // The response's mac1 depends only on the initiator's static key, so any
  // initiation state of that initiator can be spent on checking it.
  for (size_t pos = 1; pos < 4; ++pos) {
    auto sent = with_reserved_byte(wire, pos, kResponseMac1Offset, p.initiator.public_key);
    auto fresh = build_initiation(p.initiator, p.responder.public_key);
    auto r = consume_response(std::move(fresh->state), *MessageResponse::decode(sent));
    ASSERT_FALSE(r.has_value()) << "reserved byte " << pos;
    EXPECT_EQ(r.error().display(), "invalid packet MAC: MessageResponse.mac1");
  }
  for (size_t pos = 4; pos < 76; ++pos) {
    auto bad = wire;
    bad[pos] ^= 0x01;
    auto fresh = build_initiation(p.initiator, p.responder.public_key);
    auto r = consume_response(std::move(fresh->state), *MessageResponse::decode(bad));
    ASSERT_FALSE(r.has_value()) << "byte " << pos;
    EXPECT_EQ(r.error().display(), "invalid packet MAC: MessageResponse.mac1") << "byte " << pos;
  }
  auto changed = wire;
  for (size_t pos = 76; pos < 92; ++pos) changed[pos] ^= 0xff;
  changed[2] = 0x5a;  // altered after the MAC was taken: ignored
  auto keys = consume_response(std::move(init->state), *MessageResponse::decode(changed));
  EXPECT_TRUE(keys.has_value());
}

// Damage behind a valid mac1 (an attacker who knows the receiver's public
// key can always compute one) fails when the sealed field is opened.
TEST(Handshake, SealedFieldsDamagedBehindAValidMacFailToOpen) {
  Peers p;
  auto init = build_initiation(p.initiator, p.responder.public_key);
  ASSERT_TRUE(init.has_value());

  auto remac_init = [&](MessageInitiation m) {
    m.mac1 = mac1_for(p.responder.public_key, vc::ByteSpan(m.encode()).first(kInitiationMac1Offset));
    return m;
  };
  MessageInitiation bad_static = init->message;
  bad_static.encrypted_static[5] ^= 1;
  MessageInitiation bad_time = init->message;
  bad_time.encrypted_timestamp[27] ^= 1;
  MessageInitiation bad_ephemeral = init->message;
  bad_ephemeral.ephemeral[0] ^= 1;
  for (const auto& m : {bad_static, bad_time, bad_ephemeral}) {
    auto r = consume_initiation(p.responder, remac_init(m));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "AEAD decryption failed");
  }

  auto rstate = consume_initiation(p.responder, init->message);
  auto resp = build_response(std::move(*rstate));
  MessageResponse bad = resp->message;
  bad.encrypted_nothing[0] ^= 0x80;
  bad.mac1 = mac1_for(p.initiator.public_key, vc::ByteSpan(bad.encode()).first(kResponseMac1Offset));
  auto keys = consume_response(std::move(init->state), bad);
  ASSERT_FALSE(keys.has_value());
  EXPECT_TRUE(keys.error().is<error::AeadDecrypt>());
}

// A genuine response to one initiation does not complete another one.
TEST(Handshake, ResponseToAnotherInitiationFails) {
  Peers p;
  auto first = build_initiation(p.initiator, p.responder.public_key);
  auto second = build_initiation(p.initiator, p.responder.public_key);
  auto rstate = consume_initiation(p.responder, first->message);
  auto resp = build_response(std::move(*rstate));
  auto keys = consume_response(std::move(second->state), resp->message);
  ASSERT_FALSE(keys.has_value());
  EXPECT_TRUE(keys.error().is<error::AeadDecrypt>());
}

TEST(Handshake, Tai64nEncoding) {
  const system_clock::time_point epoch{};
  EXPECT_EQ(to_hex(tai64n(epoch)), "400000000000000000000000");
  EXPECT_EQ(to_hex(tai64n(epoch + std::chrono::milliseconds(1500))), "40000000000000011dcd6500");
  EXPECT_EQ(to_hex(tai64n(epoch + std::chrono::seconds(1700000000) + std::chrono::nanoseconds(999999999))),
            "400000006553f1003b9ac9ff");
  // Before 1970: seconds 2^62 and no nanoseconds, not a wrapped value.
  EXPECT_EQ(to_hex(tai64n(epoch - std::chrono::nanoseconds(1))), "400000000000000000000000");
  EXPECT_EQ(to_hex(tai64n(epoch - std::chrono::hours(24 * 365))), "400000000000000000000000");
  EXPECT_EQ(tai64n_seconds(tai64n(epoch + std::chrono::seconds(5))), (uint64_t{1} << 62) + 5);
}

// The sealed timestamp is the wall clock at build time; later initiations
// carry greater timestamps unless the clock went back.
TEST(Handshake, InitiationCarriesTheWallClockAsTai64n) {
  WallClockGuard guard;
  Peers p;
  static system_clock::time_point now;
  detail::set_wall_clock([] { return now; });
  auto timestamp_at = [&](system_clock::time_point t) {
    now = t;
    auto init = build_initiation(p.initiator, p.responder.public_key);
    auto st = consume_initiation(p.responder, init->message);
    EXPECT_TRUE(st.has_value());
    return st->timestamp();
  };
  const system_clock::time_point base = system_clock::time_point{} + std::chrono::seconds(1700000000);
  const Tai64n t1 = timestamp_at(base);
  const Tai64n t2 = timestamp_at(base + std::chrono::nanoseconds(1));
  const Tai64n t3 = timestamp_at(base + std::chrono::seconds(1));
  EXPECT_EQ(t1, tai64n(base));
  EXPECT_LT(t1, t2);
  EXPECT_LT(t2, t3);
  EXPECT_EQ(to_hex(timestamp_at(system_clock::time_point{} - std::chrono::seconds(10))), "400000000000000000000000");

  detail::set_wall_clock(nullptr);
  const Tai64n real = timestamp_at(base);  // `now` is ignored again
  EXPECT_GT(real, t3);
}

// Indices and ephemeral keys come from the replaceable random source, in the
// order index, then ephemeral key.
TEST(Handshake, IndicesAndEphemeralsComeFromTheRandomSource) {
  Peers p;
  static vc::Bytes drawn;
  vc::set_random_source([](vc::MutByteSpan out) {
    for (auto& b : out) {
      b = static_cast<uint8_t>(drawn.size() * 7 + 1);
      drawn.push_back(b);
    }
  });
  drawn.clear();
  auto init = build_initiation(p.initiator, p.responder.public_key);
  auto rstate = consume_initiation(p.responder, init->message);
  auto resp = build_response(std::move(*rstate));
  vc::set_random_source({});

  // initiator: index (4), ephemeral (32); responder: ephemeral (32), index (4).
  ASSERT_EQ(drawn.size(), 72u);
  EXPECT_EQ(init->message.sender_index, get_u32le(&drawn[0]));
  Key32 e_i;
  std::copy_n(drawn.begin() + 4, 32, e_i.begin());
  EXPECT_EQ(init->message.ephemeral, vc::x25519_public(e_i));
  Key32 e_r;
  std::copy_n(drawn.begin() + 36, 32, e_r.begin());
  EXPECT_EQ(resp->message.ephemeral, vc::x25519_public(e_r));
  EXPECT_EQ(resp->message.sender_index, get_u32le(&drawn[68]));
}

TEST(Handshake, AeadEncryptUsesTheZeroNonce) {
  const Key32 key = array_hex("0101010101010101010101010101010101010101010101010101010101010101");
  const vc::Bytes sealed = aead_encrypt(key, text("abc"), text("ad"));
  EXPECT_EQ(sealed, vc::aead_seal(key, vc::counter_nonce(0), text("ad"), text("abc")));
  EXPECT_EQ(aead_encrypt(key, {}, {}).size(), 16u);
}

}  // namespace
}  // namespace vonu_dozi_core
