// PeerStoreTrust: the peer store seen as the PeerTrust a running tunnel
// consults before it answers a handshake. A key is trusted when the store
// holds a peer whose id is that key's hex form, whatever its trust level.
#pragma once

#include <memory>

#include "dozi-core/trust.hpp"
#include "pairing/peer_store.hpp"

namespace vonu_dozi_tunnel {

// Owns one loaded store, made once per connect and shared by the tunnel's
// tasks. The store is never modified after construction, so is_trusted may be
// called from several threads at once.
class PeerStoreTrust final : public vonu_dozi_core::PeerTrust {
 public:
  static std::shared_ptr<PeerStoreTrust> from_store(kelm_pairing::peer_store::PeerStore store);

  bool is_trusted(const vonu_dozi_crypto::Key32& static_public_key) const override;

 private:
  explicit PeerStoreTrust(kelm_pairing::peer_store::PeerStore store) : store_(std::move(store)) {}

  const kelm_pairing::peer_store::PeerStore store_;
};

}  // namespace vonu_dozi_tunnel
