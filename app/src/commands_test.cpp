/*
 * Unit tests that call the commands in-process rather than through the program. Each Commands test
 * points XDG_DATA_HOME at a fresh temporary directory for its lifetime, through ScopedEnv, and
 * keeps a FakeKeystore alive. Each writes a compact store built by store() and peer() and compares
 * to_text output exactly. The standalone tests cover the data directory search, path text
 * conversion and the real-TUN flag. They also cover dozi_config with an injected resolver, so its
 * cases make no real name lookups.
 */
#include "app/src/commands.hpp"

#include <gtest/gtest.h>

#include "app/src/peer_store_path.hpp"
#include "pairing/base64.hpp"
#include "pairing/test_util.hpp"

namespace vonu_dozi_app::commands {
namespace {

using kelm_pairing::testing::FakeKeystore;
using kelm_pairing::testing::ScopedEnv;
using kelm_pairing::testing::TempDir;
using kelm_pairing::testing::write_file;

std::string b64(std::vector<uint8_t> v) { return kelm_pairing::base64::encode(v); }

// A public key whose hex form starts 0a1b2c3d4e5f6071.
std::vector<uint8_t> public_key() {
  // The eight fixed bytes become the fingerprint; the filler is 0xf0 + size % 16, so byte 8 is
  // 0xf8 and byte 16 wraps to 0xf0.
  std::vector<uint8_t> k{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60, 0x71};
  while (k.size() < 32) k.push_back(static_cast<uint8_t>(0xf0 + k.size() % 16));
  return k;
}

// A peer record with only id, name and last-seen time varying; it has no trust field and one fixed
// address.
std::string peer(std::string_view id, std::string_view name, std::string_view last_seen) {
  return R"({"id":")" + std::string(id) + R"(","name":")" + std::string(name) +
         R"(","device":"d","static_pk":"k","paired_at":"p","last_seen_at":")" + std::string(last_seen) +
         R"(","last_addrs":["192.0.2.7:51820"]})";
}

// backup is inserted as raw JSON, so the default null gives has_never_backed_up true, while a
// quoted time sets last_backup_at.
std::string store(std::string_view public_b64, std::string_view peers, std::string_view backup = "null") {
  return R"({"schema":"KELM-PEER-STORE-V1","version":"0.29.0","own_identity":{"public":")" + std::string(public_b64) +
         R"(","name":"Ann","device":"laptop","created_at":"2024-01-01T00:00:00Z"},"peers":[)" + std::string(peers) +
         R"(],"last_backup_at":)" + std::string(backup) + "}";
}

class Commands : public ::testing::Test {
 protected:
  void put_store(std::string_view text) { write_file(file_, text); }

  // The declaration order matters: xdg_ and file_ are initialised from dir_, so dir_ must come
  // first.
  TempDir dir_;
  ScopedEnv xdg_{"XDG_DATA_HOME", dir_.path().string()};
  FakeKeystore keystore_;
  std::filesystem::path file_ = dir_ / "app.kelm.desktop" / "peers.json";
};

// Five peers are chosen so the sort meets every case: a newest time, a tie, a prefix and an empty
// text.
TEST_F(Commands, AnswerFromTheStoreInTheirFixedShape) {
  put_store(store(b64(public_key()),
                  peer("e1", "May", "2024-05-01T10:00:00Z") + "," + peer("e2", "Empty", "") + "," +
                      peer("e3", "J\xc3\xbcne", "2024-06-01T09:00:00Z") + "," +
                      peer("e4", "May twin", "2024-05-01T10:00:00Z") + "," + peer("e5", "Prefix", "2024-05"),
                  R"("2024-03-03T03:03:03Z")"));

  EXPECT_EQ(to_text(*own_identity()),
            R"({"name":"Ann","device":"laptop","public_hex":")" + bytes_to_hex(public_key()) +
                R"(","fingerprint":"0a1b2c3d4e5f6071","created_at":"2024-01-01T00:00:00Z"})");

  // Greatest first, byte-wise; a prefix sorts lower; equal texts keep file order.
  auto rows = list_peers();
  ASSERT_TRUE(rows.has_value());
  std::vector<std::string> order;
  for (const auto& r : *rows) order.push_back(r["id"].get<std::string>());
  // The order traces as follows: e3's "2024-06…" is greatest. e1 and e4 tie on
  // "2024-05-01T10:00:00Z" and keep file order. e5's "2024-05" is a prefix of theirs, so it is
  // smaller. e2's empty text is smallest.
  EXPECT_EQ(order, (std::vector<std::string>{"e3", "e1", "e4", "e5", "e2"}));
  EXPECT_EQ(to_text((*rows)[0]),
            "{\"id\":\"e3\",\"name\":\"J\xc3\xbcne\",\"device\":\"d\",\"paired_at\":\"p\","
            "\"last_seen_at\":\"2024-06-01T09:00:00Z\",\"trust\":\"unverified\",\"last_addrs\":[\"192.0.2.7:51820\"]}");

  EXPECT_EQ(to_text(*backup_status()),
            R"({"has_identity":true,"has_never_backed_up":false,"last_backup_at":"2024-03-03T03:03:03Z","peer_count":5})");
  // The path is printed as text even though no store needs to exist there for this command.
  EXPECT_EQ(to_text(*peer_store_path()), "\"" + file_.string() + "\"");
}

TEST_F(Commands, AMissingStoreAnswersEmptyAndStaysMissing) {
  // Nothing is written first, so every command answers from an empty store.
  EXPECT_EQ(to_text(*own_identity()), "null");
  EXPECT_EQ(to_text(*list_peers()), "[]");
  EXPECT_EQ(to_text(*backup_status()),
            R"({"has_identity":false,"has_never_backed_up":true,"last_backup_at":"","peer_count":0})");
  // The parent directory is checked, proving that reading created no directory at all.
  EXPECT_FALSE(std::filesystem::exists(file_.parent_path()));
}

// Only own_identity decodes the key, so list_peers and backup_status still succeed on the same
// store.
TEST_F(Commands, ABadOwnKeyFailsOnlyOwnIdentity) {
  struct Case {
    std::string public_b64;
    const char* error;
  } cases[] = {
      {b64(public_key()) + "=", "own_identity.public: bad base64"},
      {b64(std::vector<uint8_t>(31, 1)), "own_identity.public: wrong length 31"},
  };
  for (const auto& c : cases) {
    put_store(store(c.public_b64, peer("e1", "May", "t")));
    auto id = own_identity();
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error(), c.error);
    EXPECT_TRUE(list_peers().has_value());
    EXPECT_TRUE(backup_status().has_value());
  }
}

// Each store command fails with the same text, because they all pass load_store's error through
// unchanged.
TEST_F(Commands, UnloadableStoresRejectEveryStoreCommand) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{\n  \"schema\": \"KELM-PEER-STORE-V1\",\n  \"schema\": \"x\"\n}",
       "load store: internal bug: store decode: duplicate field `schema` at line 3 column 10"},
      {R"({"schema":"Kelm-Peer-Store-V1","version":"1","peers":[]})",
       "load store: internal bug: unsupported store schema: Kelm-Peer-Store-V1 (expected KELM-PEER-STORE-V1)"},
  };
  for (const auto& c : cases) {
    put_store(c.text);
    for (auto* command : {&own_identity, &list_peers, &backup_status}) {
      auto r = (*command)();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // A directory in the file's place shows that I/O errors pass through with the "load store: "
  // prefix.
  std::filesystem::remove(file_);
  std::filesystem::create_directories(file_);
  EXPECT_EQ(list_peers().error(), "load store: io: Is a directory (os error 21)");
}

// An absolute XDG_DATA_HOME wins, even with a trailing slash. A relative one is ignored in favour
// of HOME/.local/share. With both unset or empty, the password database supplies the home.
TEST(DataDir, FollowsXdgThenHomeThenThePasswordDatabase) {
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/srv/data/");
    ScopedEnv home("HOME", "/home/ann");
    EXPECT_EQ(peer_store_path::kelm_data_dir(), "/srv/data/app.kelm.desktop");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", "relative/data");
    ScopedEnv home("HOME", "/home/ann");
    EXPECT_EQ(peer_store_path::peer_store_file(), "/home/ann/.local/share/app.kelm.desktop/peers.json");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", "");
    auto dir = peer_store_path::kelm_data_dir();
    ASSERT_TRUE(dir.has_value());  // this user's entry in the password database
    EXPECT_TRUE(dir->is_absolute());
    EXPECT_EQ(dir->filename(), "app.kelm.desktop");
  }
}

// Per the expected text, the lone \xe9 and the truncated three-byte sequence each become one
// U+FFFD.
TEST(PeerStorePath, IllFormedBytesBecomeReplacementCharacters) {
  ScopedEnv xdg("XDG_DATA_HOME", "/tmp/caf\xe9/\xf0\x9f\x98");
  EXPECT_EQ(to_text(*peer_store_path()),
            "\"/tmp/caf\xef\xbf\xbd/\xef\xbf\xbd/app.kelm.desktop/peers.json\"");
}

// Only exact matches after ASCII lowering count; surrounding white space or any other value is
// false.
TEST(RealTun, TrueOnlyForTheFourWordsInAnyCase) {
  struct Case {
    std::optional<std::string> value;
    bool expected;
  } cases[] = {
      {"1", true}, {"TRUE", true}, {"Yes", true}, {"on", true},  {std::nullopt, false},
      {"", false}, {" 1", false},  {"2", false},  {"off", false}, {"ON\n", false},
  };
  for (const auto& c : cases) {
    ScopedEnv v("VONU_DOZI_USE_REAL_TUN", c.value);
    EXPECT_EQ(real_tun_requested(), c.expected) << c.value.value_or("(unset)");
  }
}

TEST(DoziConfig, RelaySettingsAndTheReasonTheyAreNotReady) {
  // The key mixes upper and lower case to show both parse; bytes_to_hex prints it back in lower
  // case.
  const std::string hex64 = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  // Names this resolver knows; everything else fails to resolve.
  HostResolver resolve = [](const std::string& host) -> std::vector<asio::ip::address> {
    if (host == "relay.example") return {asio::ip::make_address("2001:db8::7"), asio::ip::make_address("203.0.113.9")};
    if (host == "v6only.example") return {asio::ip::make_address("2001:db8::8")};
    if (host == "198.51.100.7") return {asio::ip::make_address("198.51.100.7")};
    return {};
  };
  const char* unparseable = "relay host/pk unparseable";
  struct Case {
    std::optional<std::string> host;
    std::optional<std::string> pk;
    std::string relay_host;  // empty: not ready, reason follows
    std::string reason;
  } cases[] = {
      {"198.51.100.7:7000", " \t" + hex64 + "\n ", "198.51.100.7:7000", ""},
      {"198.51.100.7:7000", "\xe3\x80\x80" + hex64 + "\xe3\x80\x80", "198.51.100.7:7000", ""},  // U+3000 around
      {"relay.example:443", hex64, "203.0.113.9:443", ""},  // first IPv4, IPv6 skipped
      {"198.51.100.7:7000", hex64.substr(1), "", unparseable},
      {"198.51.100.7:7000", hex64 + "0", "", unparseable},
      {"198.51.100.7:7000", "g" + hex64.substr(1), "", unparseable},
      {"relay.example", hex64, "", unparseable},  // no port
      {"relay.example:70000", hex64, "", unparseable},
      {"v6only.example:7000", hex64, "", unparseable},
      {"[2001:db8::1]:7000", hex64, "", unparseable},
      {"nowhere.example:7000", hex64, "", unparseable},
      {std::nullopt, hex64, "", "VONU_DOZI_RELAY_HOST not set"},
      {"\xff:7000", hex64, "", "VONU_DOZI_RELAY_HOST not set"},
      {"198.51.100.7:7000", std::nullopt, "", "VONU_DOZI_RELAY_PK_HEX not set"},
      {std::nullopt, std::nullopt, "", "VONU_DOZI_RELAY_HOST not set"},
  };
  // real_tun is fixed to true, so only the relay members vary between cases.
  ScopedEnv tun("VONU_DOZI_USE_REAL_TUN", "yes");
  for (const auto& c : cases) {
    ScopedEnv host("VONU_DOZI_RELAY_HOST", c.host);
    ScopedEnv pk("VONU_DOZI_RELAY_PK_HEX", c.pk);
    std::string expected = c.relay_host.empty()
                               ? R"({"real_tun":true,"relay_fallback_ready":false,"relay_host":")" + c.reason + "\"}"
                               : R"({"real_tun":true,"relay_fallback_ready":true,"relay_host":")" + c.relay_host + "\"}";
    // The resolver is passed in, so only the three names it knows resolve, and no case reaches the
    // system resolver.
    EXPECT_EQ(to_text(dozi_config(resolve)), expected) << c.host.value_or("(unset)") << " / " << c.pk.value_or("(unset)");
  }

  ScopedEnv host("VONU_DOZI_RELAY_HOST", "198.51.100.7:7000");
  ScopedEnv pk("VONU_DOZI_RELAY_PK_HEX", hex64);
  auto relay = relay_config_from_env();  // a literal needs no lookup
  ASSERT_TRUE(relay.has_value());
  EXPECT_EQ(relay->addr, asio::ip::tcp::endpoint(asio::ip::make_address("198.51.100.7"), 7000));
  EXPECT_EQ(bytes_to_hex(relay->relay_pk), "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
}

}  // namespace
}  // namespace vonu_dozi_app::commands
