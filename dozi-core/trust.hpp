// PeerTrust: how a running tunnel asks whether a static public key belongs to
// a paired peer before it answers that key's handshake.
#pragma once

#include "crypto/crypto.hpp"

namespace vonu_dozi_core {

// Implementations must be safe to call from several threads at once; the
// tunnel shares one behind a std::shared_ptr. A lookup that cannot be made
// answers false.
class PeerTrust {
 public:
  virtual ~PeerTrust() = default;
  virtual bool is_trusted(const vonu_dozi_crypto::Key32& static_public_key) const = 0;
};

}  // namespace vonu_dozi_core
