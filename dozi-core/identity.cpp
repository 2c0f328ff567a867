/*
 * Builds, moves and wipes the local static private key. from_bytes and generate fill a temporary
 * Key32, pass it to the owning constructor and wipe the temporary. Moves copy the 32 bytes and
 * then zero the source, and the destructor zeroes whatever an instance still holds.
 */
#include "dozi-core/identity.hpp"

namespace vonu_dozi_core {

std::optional<LocalPrivateKey> LocalPrivateKey::from_bytes(vonu_dozi_crypto::ByteSpan bytes) {
  // Any other length, including empty, gives nullopt and copies nothing.
  if (bytes.size() != 32) return std::nullopt;
  Key32 k;
  std::copy(bytes.begin(), bytes.end(), k.begin());
  LocalPrivateKey key(k);
  vonu_dozi_crypto::cleanse(k.data(), k.size());
  return key;
}

LocalPrivateKey LocalPrivateKey::generate() {
  Key32 k;
  vonu_dozi_crypto::random_bytes(k);
  LocalPrivateKey key(k);
  vonu_dozi_crypto::cleanse(k.data(), k.size());
  return key;
}

LocalPrivateKey::~LocalPrivateKey() { vonu_dozi_crypto::cleanse(bytes_.data(), bytes_.size()); }

LocalPrivateKey::LocalPrivateKey(LocalPrivateKey&& other) noexcept : bytes_(other.bytes_) {
  // The moved-from key stays alive holding zeros, so its later destructor wipes zeros.
  vonu_dozi_crypto::cleanse(other.bytes_.data(), other.bytes_.size());
}

LocalPrivateKey& LocalPrivateKey::operator=(LocalPrivateKey&& other) noexcept {
  // The self-move guard keeps a key from zeroing the bytes it has just copied onto itself.
  if (this != &other) {
    bytes_ = other.bytes_;
    vonu_dozi_crypto::cleanse(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

Key32 LocalPrivateKey::public_key() const { return vonu_dozi_crypto::x25519_public(bytes_); }

LocalKeyPair LocalKeyPair::from_private(LocalPrivateKey private_key) {
  Key32 pub = private_key.public_key();
  return LocalKeyPair{std::move(private_key), pub};
}

}  // namespace vonu_dozi_core
