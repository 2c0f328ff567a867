// The peer store: peers.json in the companion's data directory, holding this
// device's identity and its paired peers. The companion writes it; this
// program reads it afresh on every command and writes it in one case only,
// when loading moves a file-held private key into the keystore.
//
// PeerStore, OwnIdentity and StoredPeer are plain values; a PeerStore owns its
// identity and peers. Distinct values may be used from different threads at
// once; one value is not synchronised.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pairing/error.hpp"

namespace kelm_pairing::peer_store {

using error::Error;
using Key32 = std::array<uint8_t, 32>;

// The format tag every store carries in "schema".
inline constexpr std::string_view kSchemaTag = "KELM-PEER-STORE-V1";
// "version" of a store this program creates.
inline constexpr std::string_view kNewStoreVersion = "0.29.0";

enum class TrustLevel { Unverified, Verified };

// "unverified" or "verified".
std::string_view trust_text(TrustLevel level);

// A text that holds key material (the Base64 private key): overwritten with
// zeros when it is replaced or goes away.
class SecretText {
 public:
  SecretText() = default;
  SecretText(std::string s) : s_(std::move(s)) {}  // NOLINT: implicit on purpose
  SecretText(const char* s) : s_(s) {}             // NOLINT: implicit on purpose
  SecretText(const SecretText& o) : s_(o.s_) {}
  SecretText(SecretText&& o) noexcept : s_(std::move(o.s_)) { o.wipe(); }
  SecretText& operator=(const SecretText& o);
  SecretText& operator=(SecretText&& o) noexcept;
  ~SecretText() { wipe(); }

  const std::string& str() const { return s_; }
  bool empty() const { return s_.empty(); }
  void clear() { wipe(); }
  friend bool operator==(const SecretText& a, const SecretText& b) { return a.s_ == b.s_; }

 private:
  void wipe() noexcept;
  std::string s_;
};

// The own static key pair: public key, then private key. The private half is
// wiped when the value goes away.
struct KeyPair {
  Key32 public_key{};
  Key32 private_key{};

  KeyPair() = default;
  KeyPair(const Key32& pub, const Key32& priv) : public_key(pub), private_key(priv) {}
  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  ~KeyPair();
};

// This device's identity.
struct OwnIdentity {
  std::string public_key;  // "public": the static public key, Base64
  SecretText secret;       // "secret": the private key, Base64; empty once it lives in the keystore
  std::string name;
  std::string device;
  std::string created_at;

  // The key pair: the public key from "public", the private key from the
  // keystore, else from "secret". Errors are Internal with the texts
  // "own_identity.public base64: ...", "own_identity.public wrong length: N",
  // "own_identity has no secret (keystore empty and file empty)",
  // "own_identity.secret base64: ...", "own_identity.secret wrong length: N".
  std::expected<KeyPair, Error> to_keypair() const;

  // Moves a file-held private key into the keystore and empties "secret".
  // True when it did; false (nothing changed in this value) when "secret" is
  // empty or undecodable or the keystore refused the key.
  bool migrate_to_keystore();

  friend bool operator==(const OwnIdentity&, const OwnIdentity&) = default;
};

// One paired peer.
struct StoredPeer {
  std::string id;  // pk_to_hex of the static key
  std::string name;
  std::string device;
  std::string static_pk;  // Base64
  std::string paired_at;
  std::string last_seen_at;
  TrustLevel trust = TrustLevel::Unverified;
  std::vector<std::string> last_addrs;  // "ip:port", IPv6 in brackets

  friend bool operator==(const StoredPeer&, const StoredPeer&) = default;
};

struct PeerStore {
  std::string schema;
  std::string version;
  std::optional<OwnIdentity> own_identity;
  std::vector<StoredPeer> peers;
  std::optional<std::string> last_backup_at;

  // The tag, version "0.29.0", no identity, no peers, never backed up.
  static PeerStore empty();

  // The store at `path`; the empty store (nothing created) when the file does
  // not exist. A private key still held in the file is moved into the
  // keystore and the file rewritten without it; a failed rewrite is only
  // logged. Errors: Io for a read failure, Internal "store decode: ..." and
  // "unsupported store schema: ... (expected ...)".
  static std::expected<PeerStore, Error> load_or_empty(const std::filesystem::path& path);

  // The first peer whose id has exactly these bytes, or null. The pointer
  // lives as long as this store is not modified.
  const StoredPeer* find(std::string_view id) const;

  // Writes the store to `path` through "<name>.json.tmp" (created with mode
  // 0600, flushed to disk) and a rename, creating missing parent directories.
  // The target is untouched on failure.
  std::expected<void, Error> save(const std::filesystem::path& path) const;

  friend bool operator==(const PeerStore&, const PeerStore&) = default;
};

// 64 lower-case hex digits of a key, high nibble first.
std::string pk_to_hex(const Key32& key);

// Reads the file's text into a store (no schema check). The error is the
// reader's message, "... at line L column C".
std::expected<PeerStore, std::string> decode(std::string_view text);

// The file's text: two-space pretty JSON, members in their fixed order,
// absent values as null, no newline at the end.
std::expected<std::string, Error> encode(const PeerStore& store);

}  // namespace kelm_pairing::peer_store
