/*
 * Tests that PeerStoreTrust accepts every stored key whatever its trust level and rejects any
 * other key, including every key against an empty store, and that each TunnelError variant
 * displays its exact text with its prefix.
 */
#include "dozi-tunnel/trust.hpp"

#include <gtest/gtest.h>

#include "dozi-core/identity.hpp"
#include "dozi-tunnel/error.hpp"

namespace vonu_dozi_tunnel {
namespace {

namespace ps = kelm_pairing::peer_store;
using vonu_dozi_crypto::Key32;

// Builds the peer's id with pk_to_hex, the same conversion is_trusted looks up, so only the trust
// level differs between the two stored peers.
ps::StoredPeer peer_with(const Key32& key, ps::TrustLevel trust) {
  ps::StoredPeer p;
  p.id = ps::pk_to_hex(key);
  p.name = "peer";
  p.trust = trust;
  return p;
}

TEST(PeerStoreTrust, TrustsEveryStoredPeerWhateverItsLevelAndNoOtherKey) {
  const Key32 verified = vonu_dozi_core::LocalKeyPair::generate().public_key;
  const Key32 unverified = vonu_dozi_core::LocalKeyPair::generate().public_key;
  Key32 stranger = verified;
  stranger[31] ^= 1;  // differs in the last hex digit only

  ps::PeerStore store = ps::PeerStore::empty();
  store.peers.push_back(peer_with(verified, ps::TrustLevel::Verified));
  store.peers.push_back(peer_with(unverified, ps::TrustLevel::Unverified));
  // The lvalue store is copied into from_store's by-value parameter, so the local store stays as
  // it was.
  auto trust = PeerStoreTrust::from_store(store);

  EXPECT_TRUE(trust->is_trusted(verified));
  EXPECT_TRUE(trust->is_trusted(unverified));
  EXPECT_FALSE(trust->is_trusted(stranger));
  // A fresh empty store rejects a key that another store holds, which shows that trust comes only
  // from the wrapped store.
  EXPECT_FALSE(PeerStoreTrust::from_store(ps::PeerStore::empty())->is_trusted(verified));
}

TEST(TunnelError, DisplaysEachVariantWithItsPrefix) {
  using vonu_dozi_common::IoError;
  using vonu_dozi_common::IoKind;
  namespace core = vonu_dozi_core;
  // Each pair is an error and its full display text, so a changed prefix or message fails the loop
  // below.
  const std::vector<std::pair<TunnelError, std::string>> cases = {
      {TunnelError::crypto(core::VonuDoziError::unknown_peer()), "crypto: unknown peer: peer public key is not paired"},
      {TunnelError::io(IoError::custom(IoKind::TimedOut, "rekey response timed out")), "io: rekey response timed out"},
      {TunnelError::io(IoError::from_errno(ENETUNREACH)), "io: Network is unreachable (os error 101)"},
      {TunnelError::wrong_session(), "packet routed to wrong session"},
      {TunnelError::shut_down(), "tunnel shut down"},
      {TunnelError::relay("connection closed"), "relay: connection closed"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

}  // namespace
}  // namespace vonu_dozi_tunnel
