// The program's one tunnel: the TunnelManager that owns it together with what
// the page shows about it, and the three commands that drive it
// (start_tunnel, stop_tunnel, tunnel_status), each answering a TunnelSnapshot.
//
// TunnelManager itself is not synchronised; the process keeps exactly one
// behind SharedTunnelManager's mutex, which is held only for short sections
// (a snapshot, or one stop/mark/install, which may run the routing teardown
// commands). start_tunnel never holds it across the handshake, so status and
// stop answer while a connect waits.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "app/src/connect.hpp"
#include "common/io_error.hpp"
#include "dozi-tun/mesh_ip.hpp"
#include "dozi-tunnel/tunnel.hpp"

namespace vonu_dozi_app::tunnel_manager {

inline constexpr std::string_view kTarget = "vonu_dozi_app::tunnel_manager";
inline constexpr std::string_view kConnectingDetail = "handshake in progress";

using Json = nlohmann::ordered_json;
using connect::RoutingInfo;

enum class TunnelState { Down, Connecting, Connected, Failed };

// "down", "connecting", "connected", "failed".
std::string_view state_text(TunnelState state);

// What the three tunnel commands answer.
struct TunnelSnapshot {
  std::optional<std::string> peer_id;  // none when there is no entry
  TunnelState state = TunnelState::Down;
  std::string detail;

  // {"peer_id","state","detail"}, peer_id null when absent.
  Json to_json() const;
  bool operator==(const TunnelSnapshot&) const = default;
};

// The manager's single entry. It owns its handle and routing exclusively;
// the relay path adds its bridge and relay connection beside them.
struct ActiveTunnel {
  std::string peer_id;
  std::string detail;
  std::optional<RoutingInfo> routing;
  std::optional<vonu_dozi_tunnel::TunnelHandle> handle;  // present only when Connected
  TunnelState state = TunnelState::Connecting;           // never Down
  // Relay path only: the bridge onto the relay and the relay connection,
  // shared with the tunnel's tasks; these references keep them alive.
  std::shared_ptr<vonu_dozi_tunnel::BridgeHandle> bridge;
  std::shared_ptr<vonu_dozi_tunnel::RelayTunnel> relay;
};

// Undoes configured routing; routing::teardown_interface in production.
using RoutingTeardown =
    std::function<std::expected<void, vonu_dozi_common::IoError>(std::string_view iface,
                                                                 const vonu_dozi_tun::MeshAddresses& mesh)>;

// None or one ActiveTunnel. Every operation replaces the whole entry and
// first stops what was there. Not synchronised: callers hold the mutex of
// SharedTunnelManager.
class TunnelManager {
 public:
  explicit TunnelManager(RoutingTeardown teardown = {});

  // Takes the entry out, tears down its routing (a failure is logged and the
  // stop goes on), stops its data plane, then its bridge, and lets go of its
  // relay connection (which closes once the bridge's tasks have ended).
  void stop();
  // stop(), then Connecting "handshake in progress" for the peer.
  void mark_connecting(std::string peer_id);
  // stop(), then Failed with the detail.
  void mark_failed(std::string peer_id, std::string detail);
  // stop(), then Connected with the running tunnel.
  void install(std::string peer_id, vonu_dozi_tunnel::TunnelHandle handle, std::optional<RoutingInfo> routing,
               std::string detail);
  // stop(), then Connected with a tunnel that runs through the relay.
  void install_via_relay(std::string peer_id, vonu_dozi_tunnel::TunnelHandle handle,
                         std::shared_ptr<vonu_dozi_tunnel::BridgeHandle> bridge,
                         std::shared_ptr<vonu_dozi_tunnel::RelayTunnel> relay, std::optional<RoutingInfo> routing,
                         std::string detail);

  TunnelSnapshot snapshot() const;
  const std::optional<ActiveTunnel>& entry() const { return entry_; }

 private:
  RoutingTeardown teardown_;
  std::optional<ActiveTunnel> entry_;
};

// The process's manager behind its mutex. with() runs `f` on the manager
// under the lock; `f` must not wait on anything but the routing commands a
// stop runs. Safe from any thread.
class SharedTunnelManager {
 public:
  explicit SharedTunnelManager(RoutingTeardown teardown = {}) : manager_(std::move(teardown)) {}

  template <typename F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(manager_);
  }

 private:
  std::mutex mu_;
  TunnelManager manager_;
};

// The details of a Connected entry: "connected directly via {addr}; routed
// {local} ↔ {peer} on {iface}" when routing was configured, else
// "connected directly via {addr} (in-memory TUN stub)".
std::string direct_detail(const connect::ConnectedTunnel& tunnel);
// "connected via relay; routed {local} ↔ {peer} on {iface}" when routing was
// configured, else "connected via relay (bridge on {addr}, in-memory TUN stub)".
std::string relay_detail(const connect::ConnectedViaRelay& tunnel);

// What the relay fallback needs before it can connect: the relay, the own key
// pair and the connect inputs.
struct RelayFallbackInputs {
  commands::RelayConfig relay;
  vonu_dozi_core::LocalKeyPair own;
  connect::ConnectInputs inputs;
};

// The fallback's preparation, stopping at the first failure, whose text is
// the failed detail: no relay configured ("direct handshake timed out, relay
// fallback not configured (set VONU_DOZI_RELAY_HOST + VONU_DOZI_RELAY_PK_HEX
// to enable)"), no identity ("no own identity in the Kelm store"), no key
// pair ("load own keypair: {}"), then ConnectInputs::from_store's errors.
// Blocks (name lookup, keystore).
std::expected<RelayFallbackInputs, std::string> relay_fallback_inputs(const commands::HostResolver& resolve,
                                                                      kelm_pairing::peer_store::PeerStore store,
                                                                      const kelm_pairing::peer_store::StoredPeer& peer);

// What the tunnel commands run with.
struct TunnelCommandContext {
  std::shared_ptr<SharedTunnelManager> manager;
  // Where the store is read and the locked sections that may run routing
  // commands run; null runs them on the calling thread.
  asio::thread_pool* blocking = nullptr;
  connect::ConnectOptions connect;
  // Resolves the relay host for the fallback.
  commands::HostResolver resolve = commands::system_resolve;
};

// start_tunnel: loads the store and finds the peer (their errors, and "peer
// {} not found in store", reject the call and leave the manager alone), marks
// Connecting, connects without the lock, then applies the outcome and answers
// the snapshot. A connect that fails answers a Failed snapshot. When the
// direct handshake timed out, it tries once through the relay named by
// VONU_DOZI_RELAY_HOST and VONU_DOZI_RELAY_PK_HEX (the resolver below reads
// them; tests substitute their own).
asio::awaitable<std::expected<Json, std::string>> start_tunnel(TunnelCommandContext ctx, std::string peer_id);
// stop_tunnel: stops and answers the empty snapshot.
asio::awaitable<Json> stop_tunnel(TunnelCommandContext ctx);
// tunnel_status: the current snapshot.
Json tunnel_status(SharedTunnelManager& manager);

}  // namespace vonu_dozi_app::tunnel_manager
