/*
 * Wraps one loaded peer store as a PeerTrust, so a key is trusted exactly when a peer with its hex
 * id is stored.
 */
#include "dozi-tunnel/trust.hpp"

namespace vonu_dozi_tunnel {

namespace ps = kelm_pairing::peer_store;

std::shared_ptr<PeerStoreTrust> PeerStoreTrust::from_store(ps::PeerStore store) {
  // Uses new rather than make_shared because the constructor is private.
  return std::shared_ptr<PeerStoreTrust>(new PeerStoreTrust(std::move(store)));
}

bool PeerStoreTrust::is_trusted(const vonu_dozi_crypto::Key32& static_public_key) const {
  return store_.find(ps::pk_to_hex(static_public_key)) != nullptr;
}

}  // namespace vonu_dozi_tunnel
