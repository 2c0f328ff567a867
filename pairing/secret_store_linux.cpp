// The SecretStore backend for Linux: the freedesktop Secret Service (GNOME
// Keyring, KWallet) through libsecret. Items carry the attributes "service"
// and "account" and hold the raw bytes as their secret; Keychain semantics
// (add refuses an existing item, update and remove need one) are kept on top
// of libsecret, whose store replaces silently.
//
// Without a session bus there is no Secret Service: every call then fails at
// once with kStatusNotAvailable instead of letting D-Bus try to launch a bus.
// Safe to call from several threads (libsecret's synchronous calls are).
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "common/log.hpp"
#include "pairing/keystore.hpp"

namespace kelm_pairing::keystore {
namespace {

constexpr std::string_view kLogTarget = "kelm_pairing::keystore";

const SecretSchema* schema() {
  // The generic schema, not matched by name, so items stored by other tools
  // under the same attributes are found too.
  static const SecretSchema s = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &s;
}

// Whether a session bus can be reached without launching one.
bool session_bus_configured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st {};
  std::string bus = std::string(runtime) + "/bus";
  return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

int32_t status_of(GError* err, std::string_view operation) {
  VD_LOG(vonu_dozi_log::Level::debug, kLogTarget, "secret service call failed", {"op", operation},
         {"error", err->message != nullptr ? err->message : ""});
  int32_t status = kStatusIo;
  if (err->domain == SECRET_ERROR) {
    if (err->code == SECRET_ERROR_NO_SUCH_OBJECT) status = kStatusItemNotFound;
    if (err->code == SECRET_ERROR_IS_LOCKED) status = kStatusInteractionNotAllowed;
  } else if (err->domain == G_DBUS_ERROR || err->domain == G_IO_ERROR) {
    status = kStatusNotAvailable;
  }
  g_error_free(err);
  return status;
}

// Connects the session bus once per call site. The process must survive the
// bus going away (a logout, a test's private bus), so the connection is told
// not to end the process when it closes.
int32_t ensure_bus() {
  if (!session_bus_configured()) return kStatusNotAvailable;
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) return status_of(err, "connect");
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  g_object_unref(bus);
  return kStatusSuccess;
}

class SecretServiceStore : public SecretStore {
 public:
  int32_t copy(std::string_view service, std::string_view account, std::vector<uint8_t>& data) override {
    if (int32_t st = ensure_bus(); st != kStatusSuccess) return st;
    std::string s(service), a(account);
    GError* err = nullptr;
    SecretValue* value =
        secret_password_lookup_binary_sync(schema(), nullptr, &err, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (err != nullptr) return status_of(err, "lookup");
    if (value == nullptr) return kStatusItemNotFound;
    gsize len = 0;
    const gchar* bytes = secret_value_get(value, &len);
    data.assign(reinterpret_cast<const uint8_t*>(bytes), reinterpret_cast<const uint8_t*>(bytes) + len);
    secret_value_unref(value);  // libsecret wipes its copy
    return kStatusSuccess;
  }

  int32_t add(std::string_view service, std::string_view account, std::span<const uint8_t> data) override {
    int32_t st = exists(service, account);
    if (st == kStatusSuccess) return kStatusDuplicateItem;
    if (st != kStatusItemNotFound) return st;
    return store(service, account, data);
  }

  int32_t update(std::string_view service, std::string_view account, std::span<const uint8_t> data) override {
    if (int32_t st = exists(service, account); st != kStatusSuccess) return st;
    return store(service, account, data);
  }

  int32_t remove(std::string_view service, std::string_view account) override {
    if (int32_t st = ensure_bus(); st != kStatusSuccess) return st;
    std::string s(service), a(account);
    GError* err = nullptr;
    gboolean removed =
        secret_password_clear_sync(schema(), nullptr, &err, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (err != nullptr) return status_of(err, "clear");
    return removed ? kStatusSuccess : kStatusItemNotFound;
  }

  std::optional<std::string> error_text(int32_t status) override {
    switch (status) {
      case kStatusItemNotFound: return "The specified item could not be found in the Secret Service.";
      case kStatusDuplicateItem: return "The specified item already exists in the Secret Service.";
      case kStatusNotAvailable: return "No Secret Service is available on the session bus.";
      case kStatusInteractionNotAllowed: return "The Secret Service collection is locked.";
      case kStatusIo: return "The Secret Service reported an error.";
      default: return std::nullopt;
    }
  }

 private:
  int32_t exists(std::string_view service, std::string_view account) {
    std::vector<uint8_t> data;
    int32_t st = copy(service, account, data);
    std::fill(data.begin(), data.end(), 0);
    return st;
  }

  int32_t store(std::string_view service, std::string_view account, std::span<const uint8_t> data) {
    std::string s(service), a(account);
    std::string label = fmt::format("{} {}", service, account);
    SecretValue* value =
        secret_value_new(reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()),
                         "application/octet-stream");
    GError* err = nullptr;
    gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                    nullptr, &err, "service", s.c_str(), "account", a.c_str(),
                                                    nullptr);
    secret_value_unref(value);
    if (err != nullptr) return status_of(err, "store");
    return ok ? kStatusSuccess : kStatusIo;
  }
};

}  // namespace

std::shared_ptr<SecretStore> make_platform_secret_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace kelm_pairing::keystore
