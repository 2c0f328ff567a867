// The local device's static X25519 key pair.
//
// LocalPrivateKey is the one owner of the 32 private-key bytes: it is
// move-only (a move wipes the source), copies exist only through an explicit
// clone(), and every instance overwrites its bytes with zeros when it dies,
// through vonu_dozi_crypto::cleanse so the optimiser cannot drop the wipe.
// LocalKeyPair puts it next to the matching public key; that pair is what the
// handshake, the tunnel and the answering peer tool take.
//
// Both are plain values: no internal synchronisation, and const access from
// several threads is safe.
#pragma once

#include <optional>

#include "crypto/crypto.hpp"

namespace vonu_dozi_core {

using Key32 = vonu_dozi_crypto::Key32;

class LocalPrivateKey {
 public:
  explicit LocalPrivateKey(const Key32& bytes) : bytes_(bytes) {}
  // Exactly 32 bytes, or nothing.
  static std::optional<LocalPrivateKey> from_bytes(vonu_dozi_crypto::ByteSpan bytes);
  // 32 bytes from the secure random source.
  static LocalPrivateKey generate();

  ~LocalPrivateKey();
  LocalPrivateKey(LocalPrivateKey&& other) noexcept;
  LocalPrivateKey& operator=(LocalPrivateKey&& other) noexcept;
  LocalPrivateKey(const LocalPrivateKey&) = delete;
  LocalPrivateKey& operator=(const LocalPrivateKey&) = delete;

  // A second owner of the same bytes, wiped independently.
  LocalPrivateKey clone() const { return LocalPrivateKey(bytes_); }

  const Key32& bytes() const { return bytes_; }
  // X25519 public key of these bytes (one scalar multiplication).
  Key32 public_key() const;

 private:
  Key32 bytes_;
};

struct LocalKeyPair {
  LocalPrivateKey private_key;
  Key32 public_key;

  // The pair of a private key, its public key computed.
  static LocalKeyPair from_private(LocalPrivateKey private_key);
  static LocalKeyPair generate() { return from_private(LocalPrivateKey::generate()); }

  LocalKeyPair clone() const { return LocalKeyPair{private_key.clone(), public_key}; }
};

}  // namespace vonu_dozi_core
