// The local key pair: the private key is wiped when dropped or moved from,
// clones are independent owners, and the public key is the X25519 one.
#include <gtest/gtest.h>

#include <new>

#include "dozi-core/error.hpp"
#include "dozi-core/identity.hpp"
#include "dozi-core/test_util.hpp"

namespace vonu_dozi_core {
namespace {

using namespace vonu_dozi_core::test;

// The test pairs these as a private key and its expected X25519 public key.
const Key32 kAlice = array_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const Key32 kAlicePublic = array_hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");

// The storage a key lived in, as bytes, after its destructor ran.
template <typename F>
Key32 bytes_left_after(F&& destroy) {
  // Raw storage that the test can still read after the key's destructor has run.
  alignas(LocalPrivateKey) unsigned char storage[sizeof(LocalPrivateKey)];
  auto* key = new (storage) LocalPrivateKey(kAlice);
  EXPECT_EQ(key->bytes(), kAlice);
  destroy(*key);
  Key32 left;
  // sizeof(LocalPrivateKey) is 32, which the first test asserts, so these 32 bytes are exactly the
  // key's bytes_.
  std::copy_n(storage, left.size(), left.begin());
  return left;
}

TEST(Identity, DroppingAPrivateKeyLeavesZeros) {
  static_assert(sizeof(LocalPrivateKey) == 32);
  // Running the destructor by hand must leave all 32 bytes of the storage zero.
  EXPECT_EQ(bytes_left_after([](LocalPrivateKey& k) { k.~LocalPrivateKey(); }), Key32{});
}

TEST(Identity, MovingWipesTheSourceAndCloneIsIndependent) {
  EXPECT_EQ(bytes_left_after([](LocalPrivateKey& k) {
              // The moved-to key must hold the full bytes before the source's destructor runs.
              LocalPrivateKey taken = std::move(k);
              EXPECT_EQ(taken.bytes(), kAlice);
              k.~LocalPrivateKey();
            }),
            Key32{});

  LocalPrivateKey original(kAlice);
  // clone gives a second owner, so wiping original by moving from it leaves copy untouched.
  LocalPrivateKey copy = original.clone();
  { LocalPrivateKey gone = std::move(original); }
  EXPECT_EQ(copy.bytes(), kAlice);
  // A moved-from key stays readable and reads as all zeros.
  EXPECT_EQ(original.bytes(), Key32{});
}

TEST(Identity, KeyPairHasTheX25519PublicKey) {
  const LocalKeyPair pair = LocalKeyPair::from_private(LocalPrivateKey(kAlice));
  EXPECT_EQ(pair.public_key, kAlicePublic);
  EXPECT_EQ(pair.private_key.public_key(), kAlicePublic);
  const LocalKeyPair twin = pair.clone();
  EXPECT_EQ(twin.private_key.bytes(), kAlice);
  EXPECT_EQ(twin.public_key, kAlicePublic);

  // Both 31 and 33 bytes are rejected; only exactly 32 gives a key.
  EXPECT_FALSE(LocalPrivateKey::from_bytes(vonu_dozi_crypto::Bytes(31)).has_value());
  EXPECT_FALSE(LocalPrivateKey::from_bytes(vonu_dozi_crypto::Bytes(33)).has_value());
  auto parsed = LocalPrivateKey::from_bytes(kAlice);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->bytes(), kAlice);
  // Two independently generated pairs must have different public keys.
  EXPECT_NE(LocalKeyPair::generate().public_key, LocalKeyPair::generate().public_key);
}

TEST(VonuDoziError, DisplayTexts) {
  // timestamp_replay prints both counters in decimal, old first; io shows only the IoError's
  // custom message.
  const std::pair<VonuDoziError, std::string> cases[] = {
      {VonuDoziError::malformed("transport counter replay"), "malformed packet: transport counter replay"},
      {VonuDoziError::invalid_mac("MessageInitiation.mac1"), "invalid packet MAC: MessageInitiation.mac1"},
      {VonuDoziError::unknown_peer(), "unknown peer: peer public key is not paired"},
      {VonuDoziError::aead_decrypt(), "AEAD decryption failed"},
      {VonuDoziError::timestamp_replay(4611686020000000000ull, 4611686019999999999ull),
       "timestamp replay: old=4611686020000000000 new=4611686019999999999"},
      {VonuDoziError::handshake_timeout(), "handshake timeout"},
      {VonuDoziError::io(vonu_dozi_common::IoError::custom(vonu_dozi_common::IoKind::TimedOut, "rekey response timed out")),
       "I/O error: rekey response timed out"},
      {VonuDoziError::internal("AEAD encrypt unexpectedly failed"), "internal: AEAD encrypt unexpectedly failed"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The case order must follow the error variant's alternatives, index 0 for malformed through 7
    // for internal.
    EXPECT_EQ(cases[i].first.variant().index(), i);  // variants in their documented order
    EXPECT_EQ(cases[i].first.display(), cases[i].second);
  }
}

}  // namespace
}  // namespace vonu_dozi_core
