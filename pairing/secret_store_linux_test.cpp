#include <gtest/gtest.h>

#include "pairing/base64.hpp"
#include "pairing/companion.hpp"
#include "pairing/keystore.hpp"
#include "pairing/test_util.hpp"

namespace kelm_pairing::keystore {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Without a session bus the platform store fails at once (it never tries to
// launch a bus), and a file-held key stays where it is.
TEST(SecretServiceStore, WithoutASessionBusEveryCallFailsAndTheFileKeepsItsKey) {
  TempDir runtime;
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnv rt("XDG_RUNTIME_DIR", runtime.path().string());
  set_secret_store(make_platform_secret_store());

  auto out = load_secret(companion_app_id, static_key_account);
  ASSERT_TRUE(std::holds_alternative<LoadFailure>(out));
  EXPECT_EQ(std::get<LoadFailure>(out).description, "No Secret Service is available on the session bus.");

  const std::string secret = base64::encode(std::vector<uint8_t>(32, 2));
  peer_store::OwnIdentity id{.public_key = base64::encode(std::vector<uint8_t>(32, 1)), .secret = secret};
  EXPECT_FALSE(id.migrate_to_keystore());
  EXPECT_EQ(id.secret, secret);
  set_secret_store(nullptr);
}

}  // namespace
}  // namespace kelm_pairing::keystore
