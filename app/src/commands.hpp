// The backend commands the page calls, and the readings of the store and the
// environment they share with the tunnel code.
//
// The read-only commands keep no state: each call reads the peer store and
// the environment afresh and answers a JSON value (members in a fixed order)
// or an error text for the page. They block (file reads, keystore calls, name
// lookups), so the dispatcher runs them on the runtime's blocking pool. Safe
// to call from several threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "pairing/peer_store.hpp"

namespace vonu_dozi_app::commands {

using Json = nlohmann::ordered_json;
using kelm_pairing::peer_store::PeerStore;
using kelm_pairing::peer_store::StoredPeer;

// The peer store from the companion's data directory (see PeerStore::
// load_or_empty). Errors: "no data dir on this host", "load store: {}".
std::expected<PeerStore, std::string> load_store();

// {"id","name","device","paired_at","last_seen_at","trust","last_addrs"}.
Json to_peer_row(const StoredPeer& peer);

// Lower-case hex, two digits per byte.
std::string bytes_to_hex(std::span<const uint8_t> bytes);

// The relay server: its IPv4 socket address and its static public key.
struct RelayConfig {
  asio::ip::tcp::endpoint addr;
  std::array<uint8_t, 32> relay_pk{};
};

// Resolves a host name or literal to its addresses (the system resolver by
// default; tests substitute their own).
using HostResolver = std::function<std::vector<asio::ip::address>(const std::string& host)>;
std::vector<asio::ip::address> system_resolve(const std::string& host);

// VONU_DOZI_RELAY_HOST ("host:port") and VONU_DOZI_RELAY_PK_HEX (64 hex digits,
// white space around allowed), or nothing when either is unset, not UTF-8 or
// unusable. The host is resolved here (a blocking lookup); the first IPv4
// address is taken.
std::optional<RelayConfig> relay_config_from_env(const HostResolver& resolve = system_resolve);

// VONU_DOZI_USE_REAL_TUN is "1", "true", "yes" or "on" in any ASCII case.
bool real_tun_requested();

// ---- commands ----

// {"name","device","public_hex","fingerprint","created_at"}, or null without
// an identity. Extra errors: "own_identity.public: bad base64",
// "own_identity.public: wrong length {}".
std::expected<Json, std::string> own_identity();

// Every peer as a row, the most recently seen first; equal texts keep store
// order.
std::expected<Json, std::string> list_peers();

// The store's path as text (ill-formed UTF-8 replaced); the file need not exist.
std::expected<Json, std::string> peer_store_path();

// {"real_tun","relay_fallback_ready","relay_host"}; never fails.
Json dozi_config(const HostResolver& resolve = system_resolve);

// {"has_identity","has_never_backed_up","last_backup_at","peer_count"}.
std::expected<Json, std::string> backup_status();

// Compact JSON as the page receives it: no spaces, non-ASCII as UTF-8.
std::string to_text(const Json& value);

}  // namespace vonu_dozi_app::commands
