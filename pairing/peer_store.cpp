/*
 * Reads and writes the JSON file that holds the local identity and the list of paired peers.
 * Decoding drives store_json's Reader by hand: each record accepts either an object with named
 * members, in any order and with unknown ones skipped, or a positional array, and any fault
 * becomes its display text. Encoding first checks that every string is valid UTF-8, then prints a
 * fixed layout through Pretty. load_or_empty treats a missing file as an empty store and moves a
 * private key found in the file into the keystore, rewriting the file. save writes a temporary
 * file beside the target and renames it into place, and buffers that may hold the secret are
 * cleansed after use.
 */
#include "pairing/peer_store.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include "common/log.hpp"
#include "crypto/crypto.hpp"
#include "pairing/store_json.hpp"

namespace kelm_pairing::peer_store {
namespace {

using store_json::Fault;
using store_json::MapAccess;
using store_json::Reader;
using store_json::SeqAccess;
using vonu_dozi_common::IoError;

constexpr std::string_view kLogTarget = "kelm_pairing::peer_store";

// ---- reading ----

// Reads a member's value into its slot; a second occurrence of a known member
// is a fault raised before its value is looked at.
template <typename T, typename Read>
void take(std::optional<T>& slot, std::string_view name, MapAccess& map, Read&& read) {
  if (slot) throw store_json::duplicate_field(name);
  map.colon();
  slot.emplace(read());
}

template <typename T>
T required(std::optional<T>& slot, std::string_view name) {
  // Moves the value out of the slot, so each slot is taken once after the member loop.
  if (!slot) throw store_json::missing_field(name);
  return std::move(*slot);
}

// Positional form of a record: element `index`, required.
template <typename Read>
auto element(SeqAccess& seq, size_t index, std::string_view expected, Read&& read) {
  // index and expected only feed the fault; for example, a two-element array read as a StoredPeer
  // fails at element 2 with the expected-length text.
  if (!seq.next()) throw store_json::invalid_length(index, expected);
  return read();
}

// Positional form: an element that has a default when the array ends early.
template <typename T, typename Read>
T element_or(SeqAccess& seq, T fallback, Read&& read) {
  if (!seq.next()) return fallback;
  return read();
}

TrustLevel trust_from(Reader& r, const std::string& text) {
  if (text == "unverified") return TrustLevel::Unverified;
  if (text == "verified") return TrustLevel::Verified;
  // fix_position attaches the reader's current position to the unknown-name fault, which lists the
  // two accepted names.
  throw r.fix_position(store_json::unknown_variant(text, {"unverified", "verified"}));
}

// The trust level: a bare name ("verified") or the one-member object form
// ({"verified": null}) that the companion's reader also accepts.
TrustLevel read_trust(Reader& r) {
  auto c = r.parse_whitespace();
  if (!c) throw r.peek_error(store_json::msg::kEofValue);
  // A quoted string is the bare form; the quote is eaten and parse_str reads the name.
  if (*c == '"') {
    r.eat_char();
    return trust_from(r, r.parse_str());
  }
  // Object form: for {"verified": null}, '{' is eaten, the key is read as the variant name, the
  // colon is consumed, the value must be an 'n' followed by "ull", and '}' must follow. A value
  // such as {"verified": 1} fails with invalid_type("unit").
  if (*c != '{') throw r.peek_error(store_json::msg::kExpectedValue);
  r.eat_char();
  TrustLevel level = trust_from(r, r.read_string("variant identifier"));
  r.parse_object_colon();
  auto v = r.parse_whitespace();
  if (!v) throw r.peek_error(store_json::msg::kEofValue);
  if (*v != 'n') throw r.invalid_type("unit");
  r.eat_char();
  r.parse_ident("ull");
  // Only '}' may follow the null, so a second member in the object form is rejected.
  auto end = r.parse_whitespace();
  if (!end) throw r.error(store_json::msg::kEofObject);
  if (*end != '}') throw r.error(store_json::msg::kExpectedValue);
  r.eat_char();
  return level;
}

std::vector<std::string> read_strings(Reader& r) {
  std::vector<std::string> out;
  // Each element must be a string; the lambda appends one string each time read_seq calls it.
  r.read_seq("a sequence", [&] { out.push_back(r.read_string()); });
  return out;
}

OwnIdentity read_own_identity(Reader& r) {
  constexpr std::string_view kSeq = "struct OwnIdentity with 5 elements";
  auto str = [&] { return r.read_string(); };
  return r.read_struct<OwnIdentity>(
      "struct OwnIdentity",
      [&](MapAccess& map) {
        // Each member starts absent; take fills a slot once, and required turns a slot that is
        // still empty into a missing-field fault.
        std::optional<std::string> pub, secret, name, device, created_at;
        while (auto key = map.next_key()) {
          if (*key == "public") {
            take(pub, "public", map, str);
          } else if (*key == "secret") {
            take(secret, "secret", map, str);
          } else if (*key == "name") {
            take(name, "name", map, str);
          } else if (*key == "device") {
            take(device, "device", map, str);
          } else if (*key == "created_at") {
            take(created_at, "created_at", map, str);
          } else {
            map.skip_value();
          }
        }
        OwnIdentity id;
        id.public_key = required(pub, "public");
        // secret is the only optional member here: when it is absent, the result is an empty
        // SecretText, which load_or_empty treats as nothing to migrate.
        id.secret = SecretText(secret ? std::move(*secret) : std::string());
        id.name = required(name, "name");
        id.device = required(device, "device");
        id.created_at = required(created_at, "created_at");
        return id;
      },
      [&](SeqAccess& seq) {
        OwnIdentity id;
        id.public_key = element(seq, 0, kSeq, str);
        // Index 1 uses element_or, so an array that ends right after the public key gives an empty
        // secret before element 2 is requested.
        id.secret = SecretText(element_or<std::string>(seq, {}, str));
        id.name = element(seq, 2, kSeq, str);
        id.device = element(seq, 3, kSeq, str);
        id.created_at = element(seq, 4, kSeq, str);
        return id;
      });
}

StoredPeer read_peer(Reader& r) {
  constexpr std::string_view kSeq = "struct StoredPeer with 8 elements";
  auto str = [&] { return r.read_string(); };
  auto trust = [&] { return read_trust(r); };
  auto strings = [&] { return read_strings(r); };
  return r.read_struct<StoredPeer>(
      "struct StoredPeer",
      [&](MapAccess& map) {
        // trust is the only member with a default; last_addrs is required like the string members.
        std::optional<std::string> id, name, device, static_pk, paired_at, last_seen_at;
        std::optional<TrustLevel> level;
        std::optional<std::vector<std::string>> last_addrs;
        while (auto key = map.next_key()) {
          if (*key == "id") {
            take(id, "id", map, str);
          } else if (*key == "name") {
            take(name, "name", map, str);
          } else if (*key == "device") {
            take(device, "device", map, str);
          } else if (*key == "static_pk") {
            take(static_pk, "static_pk", map, str);
          } else if (*key == "paired_at") {
            take(paired_at, "paired_at", map, str);
          } else if (*key == "last_seen_at") {
            take(last_seen_at, "last_seen_at", map, str);
          } else if (*key == "trust") {
            take(level, "trust", map, trust);
          } else if (*key == "last_addrs") {
            take(last_addrs, "last_addrs", map, strings);
          } else {
            map.skip_value();
          }
        }
        StoredPeer p;
        p.id = required(id, "id");
        p.name = required(name, "name");
        p.device = required(device, "device");
        p.static_pk = required(static_pk, "static_pk");
        p.paired_at = required(paired_at, "paired_at");
        p.last_seen_at = required(last_seen_at, "last_seen_at");
        // An absent trust member reads as Unverified, as in the positional form when the array
        // ends before index 6.
        p.trust = level.value_or(TrustLevel::Unverified);
        p.last_addrs = required(last_addrs, "last_addrs");
        return p;
      },
      [&](SeqAccess& seq) {
        StoredPeer p;
        p.id = element(seq, 0, kSeq, str);
        p.name = element(seq, 1, kSeq, str);
        p.device = element(seq, 2, kSeq, str);
        p.static_pk = element(seq, 3, kSeq, str);
        p.paired_at = element(seq, 4, kSeq, str);
        p.last_seen_at = element(seq, 5, kSeq, str);
        p.trust = element_or(seq, TrustLevel::Unverified, trust);
        p.last_addrs = element(seq, 7, kSeq, strings);
        return p;
      });
}

PeerStore read_store(Reader& r) {
  constexpr std::string_view kSeq = "struct PeerStore with 5 elements";
  auto str = [&] { return r.read_string(); };
  // own_identity and last_backup_at accept null, which reads as nullopt when read_null_or_some
  // reports it.
  auto identity = [&]() -> std::optional<OwnIdentity> {
    if (r.read_null_or_some()) return std::nullopt;
    return read_own_identity(r);
  };
  auto peers = [&] {
    std::vector<StoredPeer> out;
    r.read_seq("a sequence", [&] { out.push_back(read_peer(r)); });
    return out;
  };
  auto optional_str = [&]() -> std::optional<std::string> {
    if (r.read_null_or_some()) return std::nullopt;
    return r.read_string();
  };
  return r.read_struct<PeerStore>(
      "struct PeerStore",
      [&](MapAccess& map) {
        std::optional<std::string> schema, version;
        // The outer optional records whether the member appeared and the inner one whether it was
        // null. An absent member leaves the field at its default, so both members are optional in
        // the object form, while the positional form requires all five elements.
        std::optional<std::optional<OwnIdentity>> own;
        std::optional<std::vector<StoredPeer>> list;
        std::optional<std::optional<std::string>> backup;
        while (auto key = map.next_key()) {
          if (*key == "schema") {
            take(schema, "schema", map, str);
          } else if (*key == "version") {
            take(version, "version", map, str);
          } else if (*key == "own_identity") {
            take(own, "own_identity", map, identity);
          } else if (*key == "peers") {
            take(list, "peers", map, peers);
          } else if (*key == "last_backup_at") {
            take(backup, "last_backup_at", map, optional_str);
          } else {
            map.skip_value();
          }
        }
        PeerStore s;
        s.schema = required(schema, "schema");
        s.version = required(version, "version");
        if (own) s.own_identity = std::move(*own);
        s.peers = required(list, "peers");
        if (backup) s.last_backup_at = std::move(*backup);
        return s;
      },
      [&](SeqAccess& seq) {
        PeerStore s;
        s.schema = element(seq, 0, kSeq, str);
        s.version = element(seq, 1, kSeq, str);
        s.own_identity = element(seq, 2, kSeq, identity);
        s.peers = element(seq, 3, kSeq, peers);
        s.last_backup_at = element(seq, 4, kSeq, optional_str);
        return s;
      });
}

// ---- writing ----

// Pretty printer with two spaces per level, one member or element per line.
class Pretty {
 public:
  std::string out;

  // first_ is reset so the first member after a bracket gets no leading comma.
  void open(char bracket) {
    out.push_back(bracket);
    ++depth_;
    first_ = true;
  }
  // An empty container closes on the same line, so an empty peer list prints as "peers": []. A
  // non-empty container puts its bracket on a new line at the parent's indentation. Setting first_
  // false tells the parent it now has content.
  void close(char bracket) {
    --depth_;
    if (!first_) {
      out.push_back('\n');
      indent();
    }
    out.push_back(bracket);
    first_ = false;
  }
  void key(std::string_view k) {
    item();
    store_json::append_json_string(out, k);
    out += ": ";
  }
  // Every member or element starts on a new line at the current depth, preceded by a comma unless
  // it is the first in its container.
  void item() {
    out += first_ ? "\n" : ",\n";
    indent();
    first_ = false;
  }
  // Values follow key() on the same line; str and null also mark the container non-empty when they
  // are written as bare elements.
  void str(std::string_view s) {
    store_json::append_json_string(out, s);
    first_ = false;
  }
  void null() {
    out += "null";
    first_ = false;
  }
  void strings(const std::vector<std::string>& v) {
    open('[');
    for (const auto& s : v) {
      item();
      str(s);
    }
    close(']');
  }

 private:
  void indent() { out.append(static_cast<size_t>(depth_) * 2, ' '); }
  // depth_ counts the open brackets, and the indentation is twice that number of spaces.
  int depth_ = 0;
  // True while the innermost open container has nothing in it yet.
  bool first_ = true;
};

// Stops at the first invalid string and names it in where; any peer field other than last_addrs is
// reported only as "peers", without naming the peer or the member.
bool all_utf8(const PeerStore& s, std::string& where) {
  auto check = [&](std::string_view v, std::string_view name) {
    if (store_json::valid_utf8(v)) return true;
    where = name;
    return false;
  };
  if (!check(s.schema, "schema") || !check(s.version, "version")) return false;
  if (s.own_identity) {
    const auto& id = *s.own_identity;
    if (!check(id.public_key, "own_identity.public") || !check(id.secret.str(), "own_identity.secret") ||
        !check(id.name, "own_identity.name") || !check(id.device, "own_identity.device") ||
        !check(id.created_at, "own_identity.created_at")) {
      return false;
    }
  }
  for (const auto& p : s.peers) {
    for (std::string_view v : {std::string_view(p.id), std::string_view(p.name), std::string_view(p.device),
                               std::string_view(p.static_pk), std::string_view(p.paired_at),
                               std::string_view(p.last_seen_at)}) {
      if (!check(v, "peers")) return false;
    }
    for (const auto& a : p.last_addrs) {
      if (!check(a, "peers.last_addrs")) return false;
    }
  }
  // A null last_backup_at needs no check.
  return !s.last_backup_at || check(*s.last_backup_at, "last_backup_at");
}

Error io_error(int err) { return Error::io(IoError::from_errno(err)); }

Error schema_error(std::string_view found) {
  return Error::internal(fmt::format("unsupported store schema: {} (expected {})", found, kSchemaTag));
}

// The whole file, or nothing when it does not exist.
std::expected<std::optional<std::string>, Error> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is success with an empty optional; any other open error is an I/O error.
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(io_error(errno));
  }
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // Interrupted reads are retried.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      // On a failed read, both the stack buffer and the bytes gathered so far are cleansed, since
      // the file may hold the private key.
      vonu_dozi_crypto::cleanse(buf, sizeof buf);
      vonu_dozi_crypto::cleanse(data.data(), data.size());
      return std::unexpected(io_error(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Only the stack buffer is cleansed here; the returned data is left to the caller to cleanse.
  vonu_dozi_crypto::cleanse(buf, sizeof buf);
  return std::optional<std::string>(std::move(data));
}

// Loops because write may accept only part of the buffer; each successful call drops what it
// wrote, and interrupted calls are retried.
std::expected<void, Error> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    // A zero return would make the loop spin without progress, so it becomes a WriteZero error.
    if (n == 0) {
      return std::unexpected(
          Error::io(IoError::custom(vonu_dozi_common::IoKind::WriteZero, "failed to write whole buffer")));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

// The old text is wiped before it is replaced; self-assignment is skipped because wiping would
// destroy the source.
SecretText& SecretText::operator=(const SecretText& o) {
  if (this != &o) {
    wipe();
    s_ = o.s_;
  }
  return *this;
}

// The moved-from source is wiped as well, so its buffer keeps no copy of the text.
SecretText& SecretText::operator=(SecretText&& o) noexcept {
  if (this != &o) {
    wipe();
    s_ = std::move(o.s_);
    o.wipe();
  }
  return *this;
}

void SecretText::wipe() noexcept {
  // The whole buffer, not just the current length: a moved-from short string
  // keeps its old bytes in place.
  vonu_dozi_crypto::cleanse(s_.data(), s_.capacity());
  s_.clear();
}

// The private key bytes are cleansed when a KeyPair is destroyed.
KeyPair::~KeyPair() { vonu_dozi_crypto::cleanse(private_key.data(), private_key.size()); }

// Any level other than Verified prints as unverified.
std::string_view trust_text(TrustLevel level) {
  return level == TrustLevel::Verified ? "verified" : "unverified";
}

// Lowercase hex, high nibble first, two characters per byte, so a 32-byte key gives 64 characters;
// byte 0xA5 becomes "a5".
std::string pk_to_hex(const Key32& key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : key) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// Faults raised by read_store, or by r.end() after it, are returned as their display text, so no
// partial store is ever returned.
std::expected<PeerStore, std::string> decode(std::string_view text) {
  Reader r(text);
  try {
    PeerStore s = read_store(r);
    r.end();
    return s;
  } catch (const Fault& f) {
    return std::unexpected(f.display());
  }
}

std::expected<std::string, Error> encode(const PeerStore& s) {
  std::string where;
  // The check runs before any output is built, so invalid UTF-8 produces an error and no text.
  if (!all_utf8(s, where)) {
    return std::unexpected(Error::internal(fmt::format("store encode: {} is not valid UTF-8", where)));
  }
  Pretty w;
  w.open('{');
  w.key("schema");
  w.str(s.schema);
  w.key("version");
  w.str(s.version);
  // own_identity and last_backup_at are always written, as null when absent, so the output always
  // has all five members in this order.
  w.key("own_identity");
  if (s.own_identity) {
    const auto& id = *s.own_identity;
    w.open('{');
    w.key("public");
    w.str(id.public_key);
    w.key("secret");
    // The secret is written as plain text; save cleanses the encoded string afterwards.
    w.str(id.secret.str());
    w.key("name");
    w.str(id.name);
    w.key("device");
    w.str(id.device);
    w.key("created_at");
    w.str(id.created_at);
    w.close('}');
  } else {
    w.null();
  }
  w.key("peers");
  w.open('[');
  for (const auto& p : s.peers) {
    w.item();
    w.open('{');
    w.key("id");
    w.str(p.id);
    w.key("name");
    w.str(p.name);
    w.key("device");
    w.str(p.device);
    w.key("static_pk");
    w.str(p.static_pk);
    w.key("paired_at");
    w.str(p.paired_at);
    w.key("last_seen_at");
    w.str(p.last_seen_at);
    w.key("trust");
    // Trust is written in the bare-name form, which read_trust accepts alongside the object form.
    w.str(trust_text(p.trust));
    w.key("last_addrs");
    w.strings(p.last_addrs);
    w.close('}');
  }
  w.close(']');
  w.key("last_backup_at");
  if (s.last_backup_at) {
    w.str(*s.last_backup_at);
  } else {
    w.null();
  }
  w.close('}');
  return std::move(w.out);
}

// The current schema tag and the version for new stores; all other fields are left
// default-constructed.
PeerStore PeerStore::empty() {
  PeerStore s;
  s.schema = std::string(kSchemaTag);
  s.version = std::string(kNewStoreVersion);
  return s;
}

// A linear scan that returns the first peer with that id, or nullptr; the pointer stays valid only
// while peers is not modified.
const StoredPeer* PeerStore::find(std::string_view id) const {
  for (const auto& p : peers) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

std::expected<PeerStore, Error> PeerStore::load_or_empty(const std::filesystem::path& path) {
  auto file = read_file(path);
  if (!file) return std::unexpected(file.error());
  // A file that does not exist gives a fresh empty store rather than an error.
  if (!*file) return empty();
  std::string& text = **file;
  // The text is decoded before it is cleansed, and the result is checked afterwards, so the text
  // is cleansed on both the success and the error path.
  auto decoded = decode(text);
  vonu_dozi_crypto::cleanse(text.data(), text.size());  // it may hold the private key
  if (!decoded) return std::unexpected(Error::internal(fmt::format("store decode: {}", decoded.error())));
  PeerStore store = std::move(*decoded);
  // Only the exact schema tag is accepted, so a store with another tag is never migrated or
  // rewritten here.
  if (store.schema != kSchemaTag) return std::unexpected(schema_error(store.schema));

  // Commands load the store concurrently. Two rewrites through the same
  // temporary file could interleave (one truncating it while the other renames
  // it into place) and leave a half-written store; one migration at a time.
  static std::mutex migration_mu;
  // Migration is tried only when the file still carries a non-empty secret.
  if (store.own_identity && !store.own_identity->secret.empty()) {
    std::lock_guard lock(migration_mu);
    // When migrate_to_keystore reports true, the store is saved so the file no longer holds the
    // key. A failed save is only logged, and the loaded store is still returned.
    if (store.own_identity->migrate_to_keystore()) {
      VD_LOG(vonu_dozi_log::Level::debug, kLogTarget, "moved own private key into the keystore");
      if (auto saved = store.save(path); !saved) {
        VD_LOG(vonu_dozi_log::Level::warn, kLogTarget, "rewriting the store without its private key failed",
               {"path", path.string()}, {"error", saved.error().display()});
      }
    }
  }
  return store;
}

std::expected<void, Error> PeerStore::save(const std::filesystem::path& path) const {
  // A store whose schema is not kSchemaTag is never written, which matches the check in
  // load_or_empty.
  if (schema != kSchemaTag) return std::unexpected(schema_error(schema));
  // A bare file name has no parent directory to create.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(Error::io(IoError::from_error_code(ec)));
  }
  auto text = encode(*this);
  if (!text) return std::unexpected(text.error());
  // Cleanses the encoded text on every return below, since it may contain the secret.
  struct Wipe {
    std::string& s;
    ~Wipe() { vonu_dozi_crypto::cleanse(s.data(), s.size()); }
  } wipe{*text};

  std::filesystem::path tmp = path;
  // For example, "peers.json" becomes "peers.json.tmp"; the temporary file sits in the target's
  // directory, so the rename stays within one filesystem.
  tmp.replace_extension("json.tmp");
  // Created 0600 from the start: the file may hold a private key, and a
  // wider mode would expose it until the chmod.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io_error(errno));
  auto written = write_all(fd, *text);
  // The creation mode applies only when open creates the file, so fchmod also sets 0600 when the
  // temporary file already existed.
  if (written && ::fchmod(fd, 0600) != 0) written = std::unexpected(io_error(errno));
  // fsync runs before the rename, so the renamed file has its contents on disk.
  if (written && ::fsync(fd) != 0) written = std::unexpected(io_error(errno));
  // The descriptor is closed on every path; a close error is reported only if nothing failed
  // before it.
  if (::close(fd) != 0 && written) written = std::unexpected(io_error(errno));
  if (!written) return written;
  // rename replaces the target in one step, so readers see either the old store or the new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(io_error(errno));
  return {};
}

}  // namespace kelm_pairing::peer_store
