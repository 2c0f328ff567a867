/*
 * Tests the peer-store reader, writer, loader, lookup and hex form against literal texts and files
 * in temporary directories. decode is checked on its exact error messages with line and column, on
 * defaults for absent members and on skipping unknown ones. save is checked on its exact output,
 * file mode, temporary file and failure behaviour. load_or_empty is checked on the missing-file
 * case and on how it wraps decode and schema errors. Round trips are compared with the store's
 * defaulted equality, so every member counts.
 */
#include "pairing/peer_store.hpp"

#include <gtest/gtest.h>

#include "pairing/test_util.hpp"

namespace kelm_pairing::peer_store {
namespace {

using testing::file_mode;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A store the companion might write, in its own member order and spacing,
// with members this program does not know.
constexpr std::string_view kCompanionFile =
    R"({"peers":[{"last_addrs":["192.0.2.1:51820","[2001:db8::1]:51820"],"trust":"verified","id":"aa",)"
    R"("name":"Bea \"B\" \u00d6lund","device":"phone\ttab","static_pk":"qg","paired_at":"2024-05-01T10:00:00Z",)"
    R"("last_seen_at":"2024-06-01T09:00:00Z","color":"red"},{"id":"bb","name":"Cy","device":"","static_pk":"uw",)"
    R"("paired_at":"p","last_seen_at":"","last_addrs":[]}],"future":{"x":[1,2]},"version":"0.31.2",)"
    R"("schema":"KELM-PEER-STORE-V1","own_identity":{"created_at":"2024-01-01T00:00:00Z","device":"laptop",)"
    R"("name":"Ann","public":"AAAA","avatar":null}})";

// The same store as this program writes it back.
constexpr std::string_view kRewritten = R"({
  "schema": "KELM-PEER-STORE-V1",
  "version": "0.31.2",
  "own_identity": {
    "public": "AAAA",
    "secret": "",
    "name": "Ann",
    "device": "laptop",
    "created_at": "2024-01-01T00:00:00Z"
  },
  "peers": [
    {
      "id": "aa",
      "name": "Bea \"B\" Ölund",
      "device": "phone\ttab",
      "static_pk": "qg",
      "paired_at": "2024-05-01T10:00:00Z",
      "last_seen_at": "2024-06-01T09:00:00Z",
      "trust": "verified",
      "last_addrs": [
        "192.0.2.1:51820",
        "[2001:db8::1]:51820"
      ]
    },
    {
      "id": "bb",
      "name": "Cy",
      "device": "",
      "static_pk": "uw",
      "paired_at": "p",
      "last_seen_at": "",
      "trust": "unverified",
      "last_addrs": []
    }
  ],
  "last_backup_at": null
})";

// Builds a one-peer store with every required peer member and inserts `extra`, which must start
// with a comma, after "last_seen_at". The columns expected for the "trust" cases below count from
// the start of this text, so editing the prefix shifts 140 and 131.
std::string peer_with(std::string_view extra) {
  return std::string(R"({"schema":"s","version":"v","peers":[{"id":"a","name":"n","device":"d","static_pk":"k",)"
                     R"("paired_at":"p","last_seen_at":"l")") +
         std::string(extra) + R"(,"last_addrs":[]}]})";
}

TEST(PeerStoreDecode, FaultsNameTheCauseAndPosition) {
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n", "EOF while parsing a value at line 2 column 0"},
      {"{\n  \"schema\": \"KELM-PEER-STORE-V1\",\n  \"version\": \"0.29.0\",\n  \"own_identity\": null\n}",
       "missing field `peers` at line 5 column 1"},
      {"{\n  \"schema\": \"KELM-PEER-STORE-V1\",\n  \"version\": \"0.29.0\",\n  \"peers\": [],\n  \"version\": \"1\"\n}",
       "duplicate field `version` at line 5 column 11"},
      {R"({"schema":"s","version":1,"peers":[]})", "invalid type: integer `1`, expected a string at line 1 column 25"},
      {R"({"schema":"s","version":true,"peers":[]})",
       "invalid type: boolean `true`, expected a string at line 1 column 28"},
      {R"({"schema":null})", "invalid type: null, expected a string at line 1 column 14"},
      {R"({"schema":1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 13"},
      {R"({"schema":"s","version":"v","peers":{}})", "invalid type: map, expected a sequence at line 1 column 36"},
      {R"({"schema":"s","version":"v","peers":"none"})",
       "invalid type: string \"none\", expected a sequence at line 1 column 42"},
      {R"({"schema":"s","version":"v","peers":[1]})",
       "invalid type: integer `1`, expected struct StoredPeer at line 1 column 38"},
      {peer_with(R"(,"trust":"Verified")"),
       "unknown variant `Verified`, expected `unverified` or `verified` at line 1 column 140"},
      {peer_with(R"(,"trust":5)"), "expected value at line 1 column 131"},
      {R"({"schema":"s","version":"v","peers":[],"own_identity":{"public":"p","name":"n","device":"d"}})",
       "missing field `created_at` at line 1 column 92"},
      {R"({"schema":"s" "version":"v"})", "expected `,` or `}` at line 1 column 15"},
      {R"({"schema":"s",})", "trailing comma at line 1 column 15"},
      {R"({"schema":"s","version":"v","peers":[]} x)", "trailing characters at line 1 column 41"},
      {R"({"schema":"s\q"})", "invalid escape at line 1 column 14"},
      {"{\"schema\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"schema\":\"\xff\"}", "invalid unicode code point at line 1 column 13"},
      {R"({"schema":"\ud800"})", "unexpected end of hex escape at line 1 column 18"},
      {R"({"schema":"s","version":"v","peers":[],"x":01})", "invalid number at line 1 column 45"},
      {R"({"schema":"s","version":"v","peers":[],"x":tru})", "expected ident at line 1 column 47"},
      {R"({"schema":"s","version":"v","peers":[)", "EOF while parsing a list at line 1 column 37"},
      {R"({"schema":"s","version":"v","peers":[],"own_identity":{"public":"p")",
       "EOF while parsing an object at line 1 column 67"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[]", "invalid length 0, expected struct PeerStore with 5 elements at line 1 column 2"},
  };
  // ASSERT ends the test at the first input that decodes, naming that input through the streamed
  // text.
  for (const auto& c : cases) {
    auto r = decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

// The cases above show that "peers" and "created_at" are required. Here own_identity, its
// "secret", a peer's "trust" and "last_backup_at" may each be left out.
TEST(PeerStoreDecode, AbsentOptionalMembersTakeTheirDefaults) {
  // An explicit null for own_identity reads as no identity.
  auto s = decode(R"({"schema":"KELM-PEER-STORE-V1","version":"v","peers":[],"own_identity":null})");
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_FALSE(s->own_identity.has_value());
  EXPECT_FALSE(s->last_backup_at.has_value());

  s = decode(R"({"schema":"s","version":"v","peers":[],"last_backup_at":"2024-02-02",)"
             R"("own_identity":{"public":"p","name":"n","device":"d","created_at":"c"}})");
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(s->own_identity.has_value());
  // A missing "secret" reads as empty, the same state as an identity whose private key lives in
  // the keystore.
  EXPECT_TRUE(s->own_identity->secret.empty());
  EXPECT_EQ(s->last_backup_at, "2024-02-02");

  s = decode(peer_with(""));
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->peers.at(0).trust, TrustLevel::Unverified);
}

TEST(PeerStoreDecode, UnknownMembersAreSkippedHoweverTheyAreShaped) {
  auto s = decode(kCompanionFile);
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_EQ(s->peers.size(), 2u);
  EXPECT_EQ(s->peers[0].name, "Bea \"B\" \xc3\x96lund");
  EXPECT_EQ(s->peers[0].last_addrs, (std::vector<std::string>{"192.0.2.1:51820", "[2001:db8::1]:51820"}));
  // A repeated unknown member is not a duplicate; a deep unknown value is skipped.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  // The unknown "y" holds 100000 nested arrays. Decoding must still succeed, so skipping an
  // unknown value may not fail on nesting depth.
  EXPECT_TRUE(decode(R"({"x":1,"x":2,"schema":"s","version":"v","peers":[],"y":)" + deep + "}").has_value());
}

// kRewritten pins the output: members in fixed order and unknown ones such as "color", "future"
// and "avatar" dropped. A missing secret is written as "" and a missing trust as "unverified".
// Escaped non-ASCII is written as raw UTF-8, while the quote and the tab stay escaped.
TEST(PeerStoreSave, WritesTheCanonicalTextAndDropsUnknownMembers) {
  TempDir dir;
  auto path = dir / "peers.json";
  auto s = decode(kCompanionFile);
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->save(path).has_value());
  EXPECT_EQ(read_file(path), kRewritten);
  // The file is readable and writable only by its owner, and the temporary file is gone after the
  // rename.
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "peers.json.tmp"));
  // What is written reads back to the same store.
  EXPECT_EQ(decode(kRewritten), s);

  // The empty store: nulls and an empty array.
  ASSERT_TRUE(PeerStore::empty().save(path).has_value());
  EXPECT_EQ(read_file(path),
            "{\n  \"schema\": \"KELM-PEER-STORE-V1\",\n  \"version\": \"0.29.0\",\n  \"own_identity\": null,\n"
            "  \"peers\": [],\n  \"last_backup_at\": null\n}");
}

TEST(PeerStoreSave, EscapesControlCharactersAndCreatesParentDirectories) {
  TempDir dir;
  // Neither "a" nor "b" exists beforehand, so save must create both.
  auto path = dir / "a" / "b" / "peers.json";
  PeerStore s = PeerStore::empty();
  s.version = "q\"\\/\x01\x1f\x7f\b\f\n\r\t";
  ASSERT_TRUE(s.save(path).has_value());
  auto text = read_file(path);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(R"("version": "q\"\\/\u0001\u001f)" "\x7f" R"(\b\f\n\r\t",)"), std::string::npos) << *text;
  // Reading the file back restores the original bytes.
  EXPECT_EQ(decode(*text)->version, s.version);
}

TEST(PeerStoreSave, FailuresLeaveTheTargetUntouched) {
  TempDir dir;
  auto path = dir / "peers.json";
  write_file(path, "old");

  PeerStore wrong = PeerStore::empty();
  wrong.schema = "kelm-peer-store-v1";
  // save refuses a store whose schema differs from the tag, compared case-sensitively, and the
  // target keeps "old".
  auto r = wrong.save(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "internal bug: unsupported store schema: kelm-peer-store-v1 (expected KELM-PEER-STORE-V1)");

  std::filesystem::create_directory(dir / "peers.json.tmp");  // the temporary file cannot be created
  r = PeerStore::empty().save(path);
  ASSERT_FALSE(r.has_value());
  // Opening a directory as the temporary file fails with EISDIR, reported with its OS text and
  // number 21.
  EXPECT_EQ(r.error().display(), "io: Is a directory (os error 21)");
  EXPECT_EQ(read_file(path), "old");

  // Without an extension the temporary name gains ".json.tmp".
  std::filesystem::create_directory(dir / "store.json.tmp");
  EXPECT_FALSE(PeerStore::empty().save(dir / "store").has_value());
  // The failed save leaves no file named "store" behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "store"));
}

TEST(PeerStoreLoad, MissingFileIsTheEmptyStoreAndStaysMissing) {
  TempDir dir;
  // Neither the file nor its directory exists, and loading must create neither of them.
  auto path = dir / "app.kelm.desktop" / "peers.json";
  auto s = PeerStore::load_or_empty(path);
  ASSERT_TRUE(s.has_value());
  // Equality with empty() covers every member, so the identity, the peers and last_backup_at are
  // also absent.
  EXPECT_EQ(*s, PeerStore::empty());
  EXPECT_EQ(s->schema, "KELM-PEER-STORE-V1");
  EXPECT_EQ(s->version, "0.29.0");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
}

// Decode errors are wrapped as "store decode: ...". The schema is checked only after a successful
// decode: the third case has the right tag but still fails on its version type. Both kinds are
// Internal and display with the "internal bug: " prefix.
TEST(PeerStoreLoad, FailuresCarryTheirNestedTexts) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string display;
  } cases[] = {
      {"", "internal bug: store decode: EOF while parsing a value at line 1 column 0"},
      {R"({"schema":"kelm-peer-store-v1","version":"0.29.0","peers":[]})",
       "internal bug: unsupported store schema: kelm-peer-store-v1 (expected KELM-PEER-STORE-V1)"},
      {R"({"schema":"KELM-PEER-STORE-V1","version":29,"peers":[]})",
       "internal bug: store decode: invalid type: integer `29`, expected a string at line 1 column 43"},
  };
  auto path = dir / "peers.json";
  for (const auto& c : cases) {
    write_file(path, c.content);
    auto s = PeerStore::load_or_empty(path);
    ASSERT_FALSE(s.has_value()) << c.content;
    EXPECT_TRUE(s.error().is<error::Internal>());
    EXPECT_EQ(s.error().display(), c.display);
  }

  // Reading a directory as the store is an Io error, not the missing-file case.
  auto as_dir = PeerStore::load_or_empty(dir.path());
  ASSERT_FALSE(as_dir.has_value());
  EXPECT_EQ(as_dir.error().display(), "io: Is a directory (os error 21)");
}

// Only "schema" is checked; "version" is kept as read, whatever its text.
TEST(PeerStoreLoad, AnyVersionTextIsKept) {
  TempDir dir;
  write_file(dir / "peers.json", R"({"schema":"KELM-PEER-STORE-V1","version":"99-beta","peers":[]})");
  auto s = PeerStore::load_or_empty(dir / "peers.json");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->version, "99-beta");
}

// find returns the first of two duplicate ids and compares bytes exactly: upper-case hex and a
// 63-digit prefix both miss.
TEST(PeerStoreFind, FirstPeerWithExactlyThatId) {
  Key32 key{};
  key.fill(0xAB);
  const std::string hex = pk_to_hex(key);
  PeerStore s = PeerStore::empty();
  s.peers.push_back(StoredPeer{.id = hex, .name = "first"});
  s.peers.push_back(StoredPeer{.id = hex, .name = "second"});
  ASSERT_NE(s.find(hex), nullptr);
  EXPECT_EQ(s.find(hex)->name, "first");
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(s.find(upper), nullptr);
  EXPECT_EQ(s.find(hex.substr(0, 63)), nullptr);
}

TEST(PeerStoreHex, LowerCaseHighNibbleFirst) {
  Key32 key{};
  EXPECT_EQ(pk_to_hex(key), std::string(64, '0'));
  key.fill(0xAB);
  std::string ab;
  for (int i = 0; i < 32; ++i) ab += "ab";
  EXPECT_EQ(pk_to_hex(key), ab);
  // With byte 0 set to 0x0A the text opens with "0a" and then "ab": each byte gives two digits, a
  // leading zero included.
  key[0] = 0x0A;
  EXPECT_EQ(pk_to_hex(key).substr(0, 4), "0aab");
}

}  // namespace
}  // namespace kelm_pairing::peer_store
