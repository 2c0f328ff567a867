#include "pairing/keystore.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "crypto/crypto.hpp"
#include "pairing/base64.hpp"
#include "pairing/companion.hpp"

namespace kelm_pairing::keystore {
namespace {

constexpr std::string_view kLogTarget = "kelm_pairing::keystore";

// Holds the one shared store pointer; every read or swap of `store` happens under `mu`.
struct Global {
  std::mutex mu;
  std::shared_ptr<SecretStore> store;
};

Global& global() {
  static Global* g = new Global;  // never destroyed: may be used during static teardown
  return *g;
}

// Cleanses the bytes before clearing, because clear() alone leaves the old contents in the buffer.
// The vector is empty afterwards, so a second wipe does nothing.
void wipe(std::vector<uint8_t>& v) {
  vonu_dozi_crypto::cleanse(v.data(), v.size());
  v.clear();
}

// Prefers the store's own message and falls back to a fixed text, so a status of -4242 with no
// message reads "error code -4242".
std::string status_text(SecretStore& store, int32_t status) {
  if (auto text = store.error_text(status)) return *text;
  return fmt::format("error code {}", status);
}

}  // namespace

Secret::~Secret() { vonu_dozi_crypto::cleanse(key.data(), key.size()); }

std::shared_ptr<SecretStore> secret_store() {
  auto& g = global();
  std::lock_guard lk(g.mu);
  // Created only on first use or after set_secret_store(nullptr). A null store therefore brings
  // the platform store back on the next call.
  if (!g.store) g.store = make_platform_secret_store();
  return g.store;
}

void set_secret_store(std::shared_ptr<SecretStore> store) {
  auto& g = global();
  std::lock_guard lk(g.mu);
  g.store = std::move(store);
}

// ---- MemorySecretStore ----

std::optional<int32_t> MemorySecretStore::forced(std::string_view operation) const {
  // forced_ uses std::less<>, so the string_view finds its entry without building a std::string.
  // Callers already hold mu_.
  auto it = forced_.find(operation);
  if (it == forced_.end()) return std::nullopt;
  return it->second;
}

int32_t MemorySecretStore::copy(std::string_view service, std::string_view account, std::vector<uint8_t>& data) {
  std::lock_guard lk(mu_);
  // A forced status wins before the item map is consulted, so a forced copy leaves `data`
  // untouched, even when an item exists.
  if (auto st = forced("copy")) return *st;
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return kStatusItemNotFound;
  data = it->second;
  return kStatusSuccess;
}

int32_t MemorySecretStore::add(std::string_view service, std::string_view account, std::span<const uint8_t> data) {
  std::lock_guard lk(mu_);
  if (auto st = forced("add")) return *st;
  // try_emplace keeps an existing item unchanged, which gives the Keychain rule that add never
  // overwrites.
  auto [it, inserted] = items_.try_emplace({std::string(service), std::string(account)}, data.begin(), data.end());
  return inserted ? kStatusSuccess : kStatusDuplicateItem;
}

int32_t MemorySecretStore::update(std::string_view service, std::string_view account,
                                  std::span<const uint8_t> data) {
  std::lock_guard lk(mu_);
  if (auto st = forced("update")) return *st;
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return kStatusItemNotFound;
  it->second.assign(data.begin(), data.end());
  return kStatusSuccess;
}

int32_t MemorySecretStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lk(mu_);
  if (auto st = forced("remove")) return *st;
  return items_.erase({std::string(service), std::string(account)}) > 0 ? kStatusSuccess : kStatusItemNotFound;
}

std::optional<std::string> MemorySecretStore::error_text(int32_t status) {
  std::lock_guard lk(mu_);
  auto it = texts_.find(status);
  if (it == texts_.end()) return std::nullopt;
  return it->second;
}

// Overwrites any existing item and ignores forced statuses, so tests can set up state that the
// forced operations would refuse.
void MemorySecretStore::put(std::string_view service, std::string_view account, std::vector<uint8_t> data) {
  std::lock_guard lk(mu_);
  items_[{std::string(service), std::string(account)}] = std::move(data);
}

std::optional<std::vector<uint8_t>> MemorySecretStore::get(std::string_view service,
                                                            std::string_view account) const {
  std::lock_guard lk(mu_);
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemorySecretStore::force(std::string_view operation, int32_t status) {
  std::lock_guard lk(mu_);
  forced_[std::string(operation)] = status;
}

void MemorySecretStore::set_error_text(int32_t status, std::string text) {
  std::lock_guard lk(mu_);
  texts_[status] = std::move(text);
}

// ---- reading ----

LoadOutcome load_secret(std::string_view service, std::string_view account) {
  // A local shared_ptr keeps this store alive for the whole read, even if set_secret_store swaps
  // the global one meanwhile.
  auto store = secret_store();
  std::vector<uint8_t> data;
  int32_t status = store->copy(service, account, data);
  if (status != kStatusSuccess) {
    // The store may have written part of the data before failing, so the buffer is cleansed before
    // anything is returned.
    wipe(data);
    std::string text = status_text(*store, status);
    if (status == kStatusItemNotFound || text.find("not found") != std::string::npos ||
        text.find("could not be found") != std::string::npos) {
      return NoSecret{};
    }
    return LoadFailure{std::move(text)};
  }
  // Only exactly 32 bytes are accepted. A 31-byte item gives "keystore item holds 31 bytes
  // (expected 32)", and the size is taken before wipe empties the vector.
  if (data.size() != 32) {
    size_t n = data.size();
    wipe(data);
    return LoadFailure{fmt::format("keystore item holds {} bytes (expected 32)", n)};
  }
  // Secret cleanses its key in its destructor, so copies of it do not leave key bytes behind.
  Secret s;
  std::copy(data.begin(), data.end(), s.key.begin());
  wipe(data);
  return s;
}

}  // namespace kelm_pairing::keystore

namespace kelm_pairing::peer_store {

using keystore::LoadFailure;
using keystore::Secret;

std::expected<KeyPair, Error> OwnIdentity::to_keypair() const {
  auto pub = base64::decode(public_key);
  if (!pub) return std::unexpected(Error::internal("own_identity.public base64: " + pub.error().display()));
  if (pub->size() != 32) {
    return std::unexpected(Error::internal(fmt::format("own_identity.public wrong length: {}", pub->size())));
  }
  Key32 pk;
  std::copy(pub->begin(), pub->end(), pk.begin());

  auto outcome = keystore::load_secret(companion_app_id, static_key_account);
  if (auto* s = std::get_if<Secret>(&outcome)) return KeyPair(pk, s->key);
  if (auto* f = std::get_if<LoadFailure>(&outcome)) {
    VD_LOG(vonu_dozi_log::Level::debug, keystore::kLogTarget, "keystore read failed, using the file's key",
           {"error", f->description});
  }

  // Reached only when the keystore gave nothing usable, so an empty file secret here means there
  // is no key anywhere.
  if (secret.empty()) {
    return std::unexpected(Error::internal("own_identity has no secret (keystore empty and file empty)"));
  }
  auto sk = base64::decode(secret.str());
  if (!sk) return std::unexpected(Error::internal("own_identity.secret base64: " + sk.error().display()));
  if (sk->size() != 32) {
    size_t n = sk->size();
    // The length is saved before wipe, because wipe clears the vector.
    keystore::wipe(*sk);
    return std::unexpected(Error::internal(fmt::format("own_identity.secret wrong length: {}", n)));
  }
  Key32 priv;
  std::copy(sk->begin(), sk->end(), priv.begin());
  keystore::wipe(*sk);
  KeyPair pair(pk, priv);
  // KeyPair has been built from priv by now, so the local copy can be cleansed before returning.
  vonu_dozi_crypto::cleanse(priv.data(), priv.size());
  return pair;
}

bool OwnIdentity::migrate_to_keystore() {
  // An empty, badly encoded or wrong-length file secret returns false before the store is touched,
  // so any existing item stays as it was.
  if (secret.empty()) return false;
  auto sk = base64::decode(secret.str());
  if (!sk) return false;
  if (sk->size() != 32) {
    keystore::wipe(*sk);
    return false;
  }
  auto store = keystore::secret_store();
  // Delete first so that the item is created afresh with the file's key; a
  // store that still reports a duplicate gets the data updated instead.
  store->remove(companion_app_id, static_key_account);
  int32_t status = store->add(companion_app_id, static_key_account, *sk);
  // A store whose remove reports success without deleting still makes add answer
  // kStatusDuplicateItem, and update then overwrites the item with the file key.
  if (status == keystore::kStatusDuplicateItem) status = store->update(companion_app_id, static_key_account, *sk);
  keystore::wipe(*sk);
  // If add fails after remove succeeded, the old item is already gone. The key then exists only in
  // the file, which is why `secret` is kept.
  if (status != keystore::kStatusSuccess) {
    // Routine where no keystore answers (the file keeps the key), so only at debug level.
    VD_LOG(vonu_dozi_log::Level::debug, keystore::kLogTarget, "could not move own private key into the keystore",
           {"error", keystore::status_text(*store, status)});
    return false;
  }
  // Cleared only once the store holds the key. The caller can then persist the identity without
  // its private key.
  secret.clear();
  return true;
}

}  // namespace kelm_pairing::peer_store
