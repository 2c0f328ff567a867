/*
 * Tests keystore reads, key-pair assembly and migration against a FakeKeystore whose items
 * load_secret sees, so put, get and force on it steer and observe the code under test. Each case
 * builds a fresh FakeKeystore, so forced statuses and items do not carry over between cases. The
 * PeerStore tests write a real peer file in a temporary directory and check that loading moves the
 * key into the store. They also check that loading rewrites the file without the key, or leaves it
 * as it was when the keystore refuses. A threaded test loads the same file concurrently while
 * migration rewrites it.
 */
#include "pairing/keystore.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "pairing/base64.hpp"
#include "pairing/companion.hpp"
#include "pairing/test_util.hpp"

namespace kelm_pairing::keystore {
namespace {

using peer_store::KeyPair;
using peer_store::OwnIdentity;
using peer_store::PeerStore;
using testing::FakeKeystore;
using testing::file_mode;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string kService(companion_app_id);
const std::string kAccount(static_key_account);

// Builds n copies of v. The default of 32 matches a valid key, and smaller n produces the
// wrong-length cases.
std::vector<uint8_t> bytes(uint8_t v, size_t n = 32) { return std::vector<uint8_t>(n, v); }
Key32 key(uint8_t v) {
  Key32 k;
  k.fill(v);
  return k;
}
std::string b64(const std::vector<uint8_t>& v) { return base64::encode(v); }

// The public key is always 32 bytes of 1, so to_keypair's public half is key(1) in every passing
// case.
OwnIdentity identity(std::string secret) {
  return OwnIdentity{.public_key = b64(bytes(1)), .secret = std::move(secret), .name = "Ann", .device = "laptop",
                     .created_at = "2024-01-01T00:00:00Z"};
}

TEST(LoadSecret, ThreeOutcomes) {
  FakeKeystore ks;
  EXPECT_TRUE(std::holds_alternative<NoSecret>(load_secret(kService, kAccount)));

  ks->put(kService, kAccount, bytes(7));
  auto found = load_secret(kService, kAccount);
  ASSERT_TRUE(std::holds_alternative<Secret>(found));
  EXPECT_EQ(std::get<Secret>(found).key, key(7));

  ks->put(kService, kAccount, bytes(7, 31));
  auto short_item = load_secret(kService, kAccount);
  ASSERT_TRUE(std::holds_alternative<LoadFailure>(short_item));
  EXPECT_EQ(std::get<LoadFailure>(short_item).description, "keystore item holds 31 bytes (expected 32)");
}

TEST(LoadSecret, StatusTextDecidesBetweenMissingAndFailed) {
  struct Case {
    int32_t status;
    std::optional<std::string> text;
    std::optional<std::string> failure;  // nullopt: reported as no secret
  } cases[] = {
      {kStatusItemNotFound, std::nullopt, std::nullopt},
      {-25294, "The specified keychain could not be found.", std::nullopt},
      {-1, "item not found anywhere", std::nullopt},
      {kStatusInteractionNotAllowed, "User interaction is not allowed.", "User interaction is not allowed."},
      {-4242, std::nullopt, "error code -4242"},
  };
  for (const auto& c : cases) {
    FakeKeystore ks;
    ks->force("copy", c.status);
    if (c.text) ks->set_error_text(c.status, *c.text);
    auto out = load_secret(kService, kAccount);
    if (!c.failure) {
      EXPECT_TRUE(std::holds_alternative<NoSecret>(out)) << c.status;
    } else {
      ASSERT_TRUE(std::holds_alternative<LoadFailure>(out)) << c.status;
      EXPECT_EQ(std::get<LoadFailure>(out).description, *c.failure);
    }
  }
}

// The item, when usable, beats the file secret. A 31-byte item is a LoadFailure, so the file's 2s
// are used instead.
TEST(ToKeypair, TakesTheKeystoreKeyElseTheFileKey) {
  struct Case {
    const char* what;
    std::optional<std::vector<uint8_t>> item;
    std::string secret;
    uint8_t expected_private;
  } cases[] = {
      {"item, empty file secret", bytes(3), "", 3},
      {"item and file secret: the item wins", bytes(3), b64(bytes(2)), 3},
      {"31-byte item: file secret", bytes(3, 31), b64(bytes(2)), 2},
      {"no item: file secret", std::nullopt, b64(bytes(2)), 2},
  };
  for (const auto& c : cases) {
    FakeKeystore ks;
    if (c.item) ks->put(kService, kAccount, *c.item);
    auto pair = identity(c.secret).to_keypair();
    ASSERT_TRUE(pair.has_value()) << c.what << ": " << pair.error().display();
    EXPECT_EQ(pair->public_key, key(1)) << c.what;
    EXPECT_EQ(pair->private_key, key(c.expected_private)) << c.what;
  }

  // A store that refuses reads (kStatusNotAvailable) is a LoadFailure, not an error, and the file
  // key still works.
  FakeKeystore failing;
  failing->force("copy", kStatusNotAvailable);
  auto pair = identity(b64(bytes(2))).to_keypair();
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->private_key, key(2));
}

// The first two cases have a valid keystore item yet still fail, which shows the public key is
// validated before the keystore is read. The later cases have no item, so the file secret's own
// faults surface.
TEST(ToKeypair, ErrorsNameTheMemberAndFault) {
  struct Case {
    std::string public_key;
    std::string secret;
    bool item;
    const char* display;
  } cases[] = {
      {b64(bytes(1, 33)), b64(bytes(2)), true, "internal bug: own_identity.public wrong length: 33"},
      {b64(bytes(1)) + "=", "", true, "internal bug: own_identity.public base64: Invalid padding"},
      {b64(bytes(1)), "", false, "internal bug: own_identity has no secret (keystore empty and file empty)"},
      {b64(bytes(1)), b64(bytes(2)) + "=", false, "internal bug: own_identity.secret base64: Invalid padding"},
      {b64(bytes(1)), b64(bytes(2, 16)), false, "internal bug: own_identity.secret wrong length: 16"},
  };
  for (const auto& c : cases) {
    FakeKeystore ks;
    if (c.item) ks->put(kService, kAccount, bytes(3));
    OwnIdentity id = identity(c.secret);
    id.public_key = c.public_key;
    auto pair = id.to_keypair();
    ASSERT_FALSE(pair.has_value()) << c.display;
    EXPECT_EQ(pair.error().display(), c.display);
  }
}

TEST(Migrate, MovesTheFileKeyIntoTheKeystore) {
  FakeKeystore ks;
  // A stale item of 9s exists first, so success shows it was replaced by the file's 2s, not merely
  // kept.
  ks->put(kService, kAccount, bytes(9));  // an older item is replaced
  OwnIdentity id = identity(b64(bytes(2)));
  EXPECT_TRUE(id.migrate_to_keystore());
  EXPECT_TRUE(id.secret.empty());
  EXPECT_EQ(ks->get(kService, kAccount), bytes(2));
}

TEST(Migrate, UpdatesWhenTheItemCannotBeDeleted) {
  FakeKeystore ks;
  ks->put(kService, kAccount, bytes(9));
  // Remove answers success but the 9s item stays, so add hits a duplicate and the update path has
  // to write the 2s.
  ks->force("remove", kStatusSuccess);  // claims success, deletes nothing
  OwnIdentity id = identity(b64(bytes(2)));
  EXPECT_TRUE(id.migrate_to_keystore());
  EXPECT_EQ(ks->get(kService, kAccount), bytes(2));
}

TEST(Migrate, KeepsTheFileKeyWhenNothingCanBeMoved) {
  {
    FakeKeystore ks;
    ks->put(kService, kAccount, bytes(9));
    // Remove deletes the 9s item and the forced add then fails. The item ends up gone while the
    // identity keeps its file secret, and to_keypair still gets key(2) from the file.
    ks->force("add", kStatusNotAvailable);
    OwnIdentity id = identity(b64(bytes(2)));
    EXPECT_FALSE(id.migrate_to_keystore());
    EXPECT_EQ(id.secret, b64(bytes(2)));
    EXPECT_FALSE(ks->get(kService, kAccount).has_value());  // the old item went first
    auto pair = id.to_keypair();
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->private_key, key(2));
  }
  // An empty, badly padded or 31-byte file secret is rejected before any store call, so the 9s
  // item survives and `secret` is unchanged.
  for (std::string secret : {std::string(), b64(bytes(2)) + "=", b64(bytes(2, 31))}) {
    FakeKeystore ks;
    ks->put(kService, kAccount, bytes(9));
    OwnIdentity id = identity(secret);
    EXPECT_FALSE(id.migrate_to_keystore()) << secret;
    EXPECT_EQ(id.secret, secret);
    EXPECT_EQ(ks->get(kService, kAccount), bytes(9)) << secret;
  }
}

// Builds a peer file whose own_identity carries `secret`. The unknown "extra" field lets the
// rewrite test show that rewritten files hold only the fields the store writes back.
std::string store_text(const std::string& secret) {
  return R"({"schema":"KELM-PEER-STORE-V1","version":"0.29.0","peers":[],"extra":1,"own_identity":{"public":")" +
         b64(bytes(1)) + R"(","secret":")" + secret + R"(","name":"Ann","device":"laptop","created_at":"c"}})";
}

// Loading migrates the key, then rewrites the file with an empty secret and mode 0600, drops
// "extra" and leaves no peers.json.tmp behind. The pair still works because the key now comes from
// the keystore.
TEST(LoadWithMigration, RewritesTheFileWithoutTheKey) {
  FakeKeystore ks;
  TempDir dir;
  auto path = dir / "peers.json";
  write_file(path, store_text(b64(bytes(2))));
  ::chmod(path.c_str(), 0644);

  auto s = PeerStore::load_or_empty(path);
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_TRUE(s->own_identity->secret.empty());
  EXPECT_EQ(ks->get(kService, kAccount), bytes(2));
  auto text = read_file(path);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\"secret\": \"\","), std::string::npos) << *text;
  EXPECT_EQ(text->find("extra"), std::string::npos);
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "peers.json.tmp"));

  auto pair = s->own_identity->to_keypair();
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->private_key, key(2));

  // A second load finds nothing to move and leaves the file alone.
  auto again = PeerStore::load_or_empty(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(read_file(path), text);
}

// With add refused, the secret stays in memory and the file bytes equal the original, so the key
// is never lost.
TEST(LoadWithMigration, ARefusingKeystoreLeavesTheFileAsItWas) {
  FakeKeystore ks;
  ks->force("add", kStatusNotAvailable);
  TempDir dir;
  auto path = dir / "peers.json";
  const std::string original = store_text(b64(bytes(2)));
  write_file(path, original);

  auto s = PeerStore::load_or_empty(path);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->own_identity->secret, b64(bytes(2)));
  EXPECT_EQ(read_file(path), original);
  auto pair = s->own_identity->to_keypair();
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->private_key, key(2));
}

TEST(LoadWithMigration, AFailedRewriteIsIgnored) {
  FakeKeystore ks;
  vonu_dozi_log::Capture logs;
  TempDir dir;
  auto path = dir / "peers.json";
  const std::string original = store_text(b64(bytes(2)));
  write_file(path, original);
  // A directory at the temporary path makes the rewrite fail. The keystore already holds the key
  // and the in-memory secret is cleared, but the file keeps the key and a single log line reports
  // the failure.
  std::filesystem::create_directory(dir / "peers.json.tmp");

  auto s = PeerStore::load_or_empty(path);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->own_identity->secret.empty());
  EXPECT_EQ(ks->get(kService, kAccount), bytes(2));
  EXPECT_EQ(read_file(path), original);  // the file still holds the key
  EXPECT_EQ(logs.count("rewriting the store without its private key failed", "kelm_pairing::peer_store"), 1u);
}

}  // namespace
}  // namespace kelm_pairing::keystore

namespace kelm_pairing::keystore {
namespace {

// The page refreshes with several commands at once, and each loads the store:
// concurrent migrations must never let a reader see a half-written file.
TEST(LoadWithMigration, ConcurrentLoadsNeverSeeAPartialFile) {
  // 10 rounds of 6 threads with 3 loads each. 200 peers make the file large enough that a partly
  // written file would show up as a parse error or a wrong peer count.
  FakeKeystore ks;
  TempDir dir;
  auto path = dir / "peers.json";
  std::string peers;
  for (int i = 0; i < 200; ++i) {
    peers += std::string(i ? "," : "") + R"({"id":"p)" + std::to_string(i) +
             R"(","name":"n","device":"d","static_pk":"k","paired_at":"p","last_seen_at":"l","last_addrs":[]})";
  }
  const std::string text = R"({"schema":"KELM-PEER-STORE-V1","version":"0.29.0","peers":[)" + peers +
                           R"(],"own_identity":{"public":")" + b64(bytes(1)) + R"(","secret":")" + b64(bytes(2)) +
                           R"(","name":"Ann","device":"laptop","created_at":"c"}})";
  std::atomic<int> failures{0};
  for (int round = 0; round < 10; ++round) {
    // Each round restores the file with the secret, so every round makes the loads race over a
    // fresh migration and rewrite.
    write_file(path, text);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        for (int k = 0; k < 3; ++k) {
          auto s = PeerStore::load_or_empty(path);
          if (!s || s->peers.size() != 200) ++failures;
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(failures, 0);
  // After the rounds, the file on disk has an empty secret, so the last migration's rewrite did
  // land.
  auto final_store = PeerStore::load_or_empty(path);
  ASSERT_TRUE(final_store.has_value());
  EXPECT_TRUE(final_store->own_identity->secret.empty());
}

}  // namespace
}  // namespace kelm_pairing::keystore
