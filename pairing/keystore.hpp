// The own private key in the platform keystore.
//
// The key lives as one generic-password item: service = companion_app_id,
// account "static-private-key", data = the 32 raw key bytes. Every keystore
// call goes through the SecretStore seam, whose operations and status codes
// are those of the macOS Keychain: the Keychain itself on Apple, the Secret
// Service (libsecret) on Linux, and an in-memory store in tests.
//
// All functions here are safe to call from several threads; the process-wide
// store is swapped only by tests.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pairing/peer_store.hpp"

namespace kelm_pairing::keystore {

using Key32 = peer_store::Key32;

// Keychain status codes that matter here.
inline constexpr int32_t kStatusSuccess = 0;
inline constexpr int32_t kStatusItemNotFound = -25300;   // errSecItemNotFound
inline constexpr int32_t kStatusDuplicateItem = -25299;  // errSecDuplicateItem
inline constexpr int32_t kStatusNotAvailable = -25291;   // errSecNotAvailable
inline constexpr int32_t kStatusInteractionNotAllowed = -25308;  // errSecInteractionNotAllowed
inline constexpr int32_t kStatusIo = -36;                        // errSecIO

// Generic-password items addressed by service and account, with Keychain
// semantics: add fails with kStatusDuplicateItem when the item exists,
// update and remove fail with kStatusItemNotFound when it does not.
// Implementations are safe to call from several threads.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Reads the item's data into `data` (SecItemCopyMatching).
  virtual int32_t copy(std::string_view service, std::string_view account, std::vector<uint8_t>& data) = 0;
  // Creates the item (SecItemAdd).
  virtual int32_t add(std::string_view service, std::string_view account, std::span<const uint8_t> data) = 0;
  // Replaces the item's data (SecItemUpdate).
  virtual int32_t update(std::string_view service, std::string_view account, std::span<const uint8_t> data) = 0;
  // Deletes the item (SecItemDelete).
  virtual int32_t remove(std::string_view service, std::string_view account) = 0;
  // The system's message for a status (SecCopyErrorMessageString), if any.
  virtual std::optional<std::string> error_text(int32_t status) = 0;
};

// The platform's store: the Keychain on Apple, the Secret Service on Linux.
std::shared_ptr<SecretStore> make_platform_secret_store();

// The store every keystore call uses (the platform's unless replaced).
std::shared_ptr<SecretStore> secret_store();

// Replaces the process-wide store; null restores the platform's. For tests.
void set_secret_store(std::shared_ptr<SecretStore> store);

// Items in memory, for tests. Statuses can be forced per operation to act
// out a keystore that refuses or fails.
class MemorySecretStore : public SecretStore {
 public:
  int32_t copy(std::string_view service, std::string_view account, std::vector<uint8_t>& data) override;
  int32_t add(std::string_view service, std::string_view account, std::span<const uint8_t> data) override;
  int32_t update(std::string_view service, std::string_view account, std::span<const uint8_t> data) override;
  int32_t remove(std::string_view service, std::string_view account) override;
  std::optional<std::string> error_text(int32_t status) override;

  // Direct access to the items, bypassing forced statuses.
  void put(std::string_view service, std::string_view account, std::vector<uint8_t> data);
  std::optional<std::vector<uint8_t>> get(std::string_view service, std::string_view account) const;

  // Operations "copy", "add", "update", "remove" answer `status` from now on.
  void force(std::string_view operation, int32_t status);
  // Messages error_text gives; statuses without one have none.
  void set_error_text(int32_t status, std::string text);

 private:
  using Key = std::pair<std::string, std::string>;
  std::optional<int32_t> forced(std::string_view operation) const;
  mutable std::mutex mu_;
  std::map<Key, std::vector<uint8_t>> items_;
  std::map<std::string, int32_t, std::less<>> forced_;
  std::map<int32_t, std::string> texts_;
};

// A private key read from the keystore; wiped when it goes away.
struct Secret {
  Key32 key{};
  Secret() = default;
  explicit Secret(const Key32& k) : key(k) {}
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret();
};

// What load_secret found.
struct NoSecret {};
struct LoadFailure {
  std::string description;
};
using LoadOutcome = std::variant<Secret, NoSecret, LoadFailure>;

// Reads the item: its 32 bytes; NoSecret when the store reports it missing
// (status -25300, or a status text containing "not found" or "could not be
// found"); otherwise a failure described by the status text ("error code N"
// when the system has none) or by a wrong data length.
LoadOutcome load_secret(std::string_view service, std::string_view account);

}  // namespace kelm_pairing::keystore
