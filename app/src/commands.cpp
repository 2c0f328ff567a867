/*
 * Implements the read-only commands and the environment readings they share with the tunnel code.
 * own_identity, list_peers and backup_status each load the peer store through load_store. They
 * build an ordered_json value whose members are inserted in a fixed order, so to_text prints them
 * in that order. peer_store_path only formats the path. dozi_config reads three variables through
 * env_text, which treats ill-formed UTF-8 as unset. relay_config_from_env splits "host:port",
 * resolves the host through the given HostResolver, keeps the first IPv4 endpoint and parses a
 * 64-digit hex key. No state is kept between calls.
 */
#include "app/src/commands.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "app/src/peer_store_path.hpp"
#include "app/src/text.hpp"
#include "pairing/base64.hpp"

namespace vonu_dozi_app::commands {
namespace {

constexpr const char* kRelayHostVar = "VONU_DOZI_RELAY_HOST";
constexpr const char* kRelayPkVar = "VONU_DOZI_RELAY_PK_HEX";
constexpr const char* kRealTunVar = "VONU_DOZI_USE_REAL_TUN";
// Error text used by load_store and peer_store_path when peer_store_file yields no path.
constexpr const char* kNoDataDir = "no data dir on this host";

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  // getenv gives null for an unset variable; a set value that is not valid UTF-8 is also answered
  // as nullopt, so "\xff:7000" reads as unset.
  const char* v = std::getenv(name);
  if (v == nullptr || !text::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// A port as the companion's parser reads it: an optional "+", decimal
// digits, at most 65535.
std::optional<uint16_t> parse_port(std::string_view s) {
  // Only one leading "+" is stripped: "+443" gives 443, while "+" alone leaves an empty view and
  // fails on the next line.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // The bound is checked after each digit, so v stays below 655360 and cannot overflow; "70000"
    // fails at its fifth digit.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

// "host:port" (or "[v6]:port") to socket addresses, in resolver order.
std::vector<asio::ip::tcp::endpoint> resolve_socket_addr(const std::string& value, const HostResolver& resolve) {
  std::vector<asio::ip::tcp::endpoint> out;
  // A bracketed host must be an IPv6 literal; it never reaches the resolver. Without "]:" after
  // it, the result is empty.
  if (!value.empty() && value.front() == '[') {
    size_t close = value.find("]:");
    if (close == std::string::npos) return out;
    std::error_code ec;
    auto v6 = asio::ip::make_address_v6(value.substr(1, close - 1), ec);
    auto port = parse_port(std::string_view(value).substr(close + 2));
    if (!ec && port) out.emplace_back(v6, *port);
    return out;
  }
  // The last colon splits host from port, e.g. "relay.example:443" gives host "relay.example" and
  // port 443. With no colon, as in "relay.example", the result is empty.
  size_t colon = value.rfind(':');
  if (colon == std::string::npos) return out;
  auto port = parse_port(std::string_view(value).substr(colon + 1));
  if (!port) return out;
  // Every address the resolver returns, in its order, gets the same port; a failed lookup returns
  // no addresses, so the result is empty.
  for (const auto& a : resolve(value.substr(0, colon))) out.emplace_back(a, *port);
  return out;
}

std::optional<std::array<uint8_t, 32>> parse_key_hex(std::string_view s) {
  // White space is trimmed first (the tests use tabs, newlines and U+3000), then exactly 64
  // characters must remain: 63 or 65 fail.
  s = text::trim_unicode_whitespace(s);
  if (s.size() != 64) return std::nullopt;
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < 32; ++i) {
    // Each byte is parsed from its own two characters in base 16, which accepts either case. The
    // pointer check rejects a pair where only the first character is a hex digit, e.g. "0g".
    auto [p, ec] = std::from_chars(s.data() + 2 * i, s.data() + 2 * i + 2, key[i], 16);
    if (ec != std::errc() || p != s.data() + 2 * i + 2) return std::nullopt;
  }
  return key;
}

}  // namespace

// dump(-1) adds no white space. ensure_ascii=false keeps non-ASCII characters as UTF-8. The
// replace handler writes U+FFFD for ill-formed bytes instead of throwing.
std::string to_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::expected<PeerStore, std::string> load_store() {
  auto path = peer_store_path::peer_store_file();
  if (!path) return std::unexpected(kNoDataDir);
  // A missing file yields an empty store and is not created (the tests check that the directory
  // stays absent); other failures get the "load store: " prefix.
  auto store = PeerStore::load_or_empty(*path);
  if (!store) return std::unexpected("load store: " + store.error().display());
  return std::move(*store);
}

std::string bytes_to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High nibble first, so 0x0a becomes "0a" and 0xff becomes "ff".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// Members are set in the documented order. The peer's static_pk is not part of the row.
Json to_peer_row(const StoredPeer& p) {
  Json row = Json::object();
  row["id"] = p.id;
  row["name"] = p.name;
  row["device"] = p.device;
  row["paired_at"] = p.paired_at;
  row["last_seen_at"] = p.last_seen_at;
  // A record without a trust field comes out as "unverified" in the tests.
  row["trust"] = std::string(kelm_pairing::peer_store::trust_text(p.trust));
  row["last_addrs"] = p.last_addrs;
  return row;
}

std::vector<asio::ip::address> system_resolve(const std::string& host) {
  std::vector<asio::ip::address> out;
  addrinfo hints{};
  // SOCK_STREAM limits results to one socket type, so each address is listed once rather than once
  // per type. Any lookup error gives an empty list.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      // ntohl converts the network-order field into the host-order integer that address_v4 takes.
      out.emplace_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (ai->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr), b.begin());
      // The scope id is kept, so link-local IPv6 results stay usable.
      out.emplace_back(asio::ip::address_v6(b, sin6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(res);
  return out;
}

std::optional<RelayConfig> relay_config_from_env(const HostResolver& resolve) {
  auto host = env_text(kRelayHostVar);
  if (!host) return std::nullopt;
  auto pk_hex = env_text(kRelayPkVar);
  if (!pk_hex) return std::nullopt;
  std::optional<asio::ip::tcp::endpoint> v4;
  for (const auto& ep : resolve_socket_addr(*host, resolve)) {
    if (ep.address().is_v4()) {
      v4 = ep;
      break;
    }
  }
  if (!v4) return std::nullopt;
  auto key = parse_key_hex(*pk_hex);
  if (!key) return std::nullopt;
  return RelayConfig{*v4, *key};
}

bool real_tun_requested() {
  auto v = env_text(kRealTunVar);
  if (!v) return false;
  // Only ASCII letters are lowered, and nothing is trimmed, so "ON" matches but " 1" and "ON\n" do
  // not.
  for (auto& c : *v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return *v == "1" || *v == "true" || *v == "yes" || *v == "on";
}

std::expected<Json, std::string> own_identity() {
  auto store = load_store();
  if (!store) return std::unexpected(store.error());
  // A store without an identity answers JSON null, not an error.
  if (!store->own_identity) return Json(nullptr);
  const auto& id = *store->own_identity;
  auto pk = kelm_pairing::base64::decode(id.public_key);
  if (!pk) return std::unexpected("own_identity.public: bad base64");
  // The key is checked in two steps, decoding first and then length; a 31-byte key reports "wrong
  // length 31".
  if (pk->size() != 32) return std::unexpected(fmt::format("own_identity.public: wrong length {}", pk->size()));
  std::string hex = bytes_to_hex(*pk);
  Json view = Json::object();
  view["name"] = id.name;
  view["device"] = id.device;
  view["public_hex"] = hex;
  // The fingerprint is the first 16 hex digits, i.e. the first 8 key bytes.
  view["fingerprint"] = hex.substr(0, 16);
  view["created_at"] = id.created_at;
  return view;
}

std::expected<Json, std::string> list_peers() {
  auto store = load_store();
  if (!store) return std::unexpected(store.error());
  std::vector<const StoredPeer*> order;
  // The pointers sort the rows without copying peers; they stay valid because store lives until
  // the function returns.
  for (const auto& p : store->peers) order.push_back(&p);
  // Byte-wise (std::string compares as unsigned char), greatest first, stable.
  std::stable_sort(order.begin(), order.end(),
                   [](const StoredPeer* a, const StoredPeer* b) { return a->last_seen_at > b->last_seen_at; });
  Json rows = Json::array();
  for (const auto* p : order) rows.push_back(to_peer_row(*p));
  return rows;
}

std::expected<Json, std::string> peer_store_path() {
  auto path = peer_store_path::peer_store_file();
  if (!path) return std::unexpected(kNoDataDir);
  // On POSIX, native() is raw bytes; utf8_lossy turns ill-formed sequences into replacement
  // characters.
  return Json(text::utf8_lossy(path->native()));
}

Json dozi_config(const HostResolver& resolve) {
  Json view = Json::object();
  view["real_tun"] = real_tun_requested();
  auto relay = relay_config_from_env(resolve);
  view["relay_fallback_ready"] = relay.has_value();
  // The reason is chosen in order: ready, host unset, key unset, otherwise unparseable. The
  // variables are read again here, so a non-UTF-8 host still counts as "not set".
  if (relay) {
    view["relay_host"] = fmt::format("{}:{}", relay->addr.address().to_string(), relay->addr.port());
  } else if (!env_text(kRelayHostVar)) {
    view["relay_host"] = fmt::format("{} not set", kRelayHostVar);
  } else if (!env_text(kRelayPkVar)) {
    view["relay_host"] = fmt::format("{} not set", kRelayPkVar);
  } else {
    view["relay_host"] = "relay host/pk unparseable";
  }
  return view;
}

std::expected<Json, std::string> backup_status() {
  auto store = load_store();
  if (!store) return std::unexpected(store.error());
  Json view = Json::object();
  view["has_identity"] = store->own_identity.has_value();
  view["has_never_backed_up"] = !store->last_backup_at.has_value();
  // With no backup this gives "" alongside has_never_backed_up true.
  view["last_backup_at"] = store->last_backup_at.value_or("");
  view["peer_count"] = static_cast<uint32_t>(store->peers.size());
  return view;
}

}  // namespace vonu_dozi_app::commands
