/*
 * Keeps the process's single tunnel entry and drives it through three commands. start_tunnel reads
 * the store and marks Connecting under the SharedTunnelManager lock on the blocking pool. It then
 * connects with the lock released, falls back to the relay only when the direct handshake timed
 * out, and takes the lock again to install the tunnel or mark it failed. Each TunnelManager
 * mutation calls stop first, which tears down routing, stops the data plane and releases any relay
 * bridge, so an old entry never lingers.
 */
#include "app/src/tunnel_manager.hpp"

#include <fmt/format.h>

#include "app/src/commands.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "dozi-tun/routing.hpp"

namespace vonu_dozi_app::tunnel_manager {

using kelm_pairing::peer_store::PeerStore;
using kelm_pairing::peer_store::StoredPeer;
using vonu_dozi_log::Level;

std::string_view state_text(TunnelState state) {
  switch (state) {
    case TunnelState::Down:
      return "down";
    case TunnelState::Connecting:
      return "connecting";
    case TunnelState::Connected:
      return "connected";
    case TunnelState::Failed:
      return "failed";
  }
  // This is reached only for a value outside the four enumerators, and it reports such a value as
  // "down".
  return "down";
}

Json TunnelSnapshot::to_json() const {
  Json j = Json::object();
  j["peer_id"] = peer_id ? Json(*peer_id) : Json(nullptr);
  j["state"] = std::string(state_text(state));
  j["detail"] = detail;
  return j;
}

// An empty teardown is replaced by the real routing teardown, so only callers that pass their own
// function, such as tests, avoid running routing commands.
TunnelManager::TunnelManager(RoutingTeardown teardown) : teardown_(std::move(teardown)) {
  if (!teardown_) {
    teardown_ = [](std::string_view iface, const vonu_dozi_tun::MeshAddresses& mesh) {
      return vonu_dozi_tun::routing::teardown_interface(iface, mesh);
    };
  }
}

// The entry is taken out and cleared before any teardown runs. As a result the manager shows no
// entry even when the teardown fails, and a later call cannot stop the same tunnel twice.
void TunnelManager::stop() {
  if (!entry_) return;
  ActiveTunnel old = std::move(*entry_);
  entry_.reset();
  if (old.routing) {
    auto down = teardown_(old.routing->iface, old.routing->mesh);
    if (!down) {
      VD_LOG(Level::warn, kTarget, "routing teardown failed (best-effort continuing)", {"iface", old.routing->iface},
             {"error", down.error().display()});
    }
  }
  // The data plane is stopped only after its routing has been torn down.
  if (old.handle) old.handle->stop();
  // After the data plane: the bridge, then the relay connection, which closes
  // once the bridge's tasks have let go of it too.
  if (old.bridge) old.bridge->stop();
  old.bridge.reset();
  old.relay.reset();
}

// A Connecting entry has no routing and no handle, so a stop during the handshake only clears it.
void TunnelManager::mark_connecting(std::string peer_id) {
  stop();
  entry_ = ActiveTunnel{std::move(peer_id), std::string(kConnectingDetail), std::nullopt, std::nullopt,
                        TunnelState::Connecting};
}

void TunnelManager::mark_failed(std::string peer_id, std::string detail) {
  stop();
  entry_ = ActiveTunnel{std::move(peer_id), std::move(detail), std::nullopt, std::nullopt, TunnelState::Failed};
}

void TunnelManager::install(std::string peer_id, vonu_dozi_tunnel::TunnelHandle handle,
                            std::optional<RoutingInfo> routing, std::string detail) {
  stop();
  entry_ = ActiveTunnel{std::move(peer_id), std::move(detail), std::move(routing), std::move(handle),
                        TunnelState::Connected};
}

void TunnelManager::install_via_relay(std::string peer_id, vonu_dozi_tunnel::TunnelHandle handle,
                                      std::shared_ptr<vonu_dozi_tunnel::BridgeHandle> bridge,
                                      std::shared_ptr<vonu_dozi_tunnel::RelayTunnel> relay,
                                      std::optional<RoutingInfo> routing, std::string detail) {
  stop();
  entry_ = ActiveTunnel{std::move(peer_id), std::move(detail),   std::move(routing),        std::move(handle),
                        TunnelState::Connected, std::move(bridge), std::move(relay)};
}

// With no entry the default snapshot is returned: peer_id absent, state Down, detail empty.
TunnelSnapshot TunnelManager::snapshot() const {
  if (!entry_) return TunnelSnapshot{};
  return TunnelSnapshot{entry_->peer_id, entry_->state, entry_->detail};
}

std::string direct_detail(const connect::ConnectedTunnel& tunnel) {
  const std::string via = vonu_dozi_tunnel::endpoint_text(tunnel.peer_addr);
  if (tunnel.routing) {
    return fmt::format("connected directly via {}; routed {} \xe2\x86\x94 {} on {}", via,
                       tunnel.routing->mesh.local.to_string(), tunnel.routing->mesh.peer.to_string(),
                       tunnel.routing->iface);
  }
  return fmt::format("connected directly via {} (in-memory TUN stub)", via);
}

std::string relay_detail(const connect::ConnectedViaRelay& tunnel) {
  if (tunnel.routing) {
    return fmt::format("connected via relay; routed {} \xe2\x86\x94 {} on {}", tunnel.routing->mesh.local.to_string(),
                       tunnel.routing->mesh.peer.to_string(), tunnel.routing->iface);
  }
  return fmt::format("connected via relay (bridge on {}, in-memory TUN stub)",
                     vonu_dozi_tunnel::endpoint_text(tunnel.bridge_addr));
}

namespace {

// Runs `f` on the pool when there is one, else right here.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> on_pool(asio::thread_pool* pool, F f) {
  // With a null pool, f runs on the calling coroutine's thread and blocks it until f returns.
  if (pool == nullptr) co_return f();
  co_return co_await vonu_dozi_common::run_blocking(*pool, std::move(f));
}

// The store is kept next to the peer because the relay fallback needs it later.
struct Found {
  PeerStore store;
  StoredPeer peer;
};

constexpr std::string_view kCommandsTarget = "vonu_dozi_app::commands";

}  // namespace

std::expected<RelayFallbackInputs, std::string> relay_fallback_inputs(const commands::HostResolver& resolve,
                                                                      PeerStore store, const StoredPeer& peer) {
  auto relay = commands::relay_config_from_env(resolve);
  if (!relay) {
    return std::unexpected(
        "direct handshake timed out, relay fallback not configured (set VONU_DOZI_RELAY_HOST + "
        "VONU_DOZI_RELAY_PK_HEX to enable)");
  }
  if (!store.own_identity) return std::unexpected("no own identity in the Kelm store");
  // The identity is copied out here because the store is moved into from_store below.
  const kelm_pairing::peer_store::OwnIdentity identity = *store.own_identity;
  auto pair = identity.to_keypair();
  if (!pair) return std::unexpected(fmt::format("load own keypair: {}", pair.error().display()));
  // The key pair loaded from the keystore is rebuilt as the link core's LocalKeyPair type.
  vonu_dozi_core::LocalKeyPair own{vonu_dozi_core::LocalPrivateKey(pair->private_key), pair->public_key};
  auto inputs = connect::ConnectInputs::from_store(peer, std::move(store));
  if (!inputs) return std::unexpected(inputs.error().display());
  return RelayFallbackInputs{*relay, std::move(own), std::move(*inputs)};
}

namespace {

// After a direct handshake time-out: one attempt through the relay. The
// failed detail when there is no relay or the attempt fails.
asio::awaitable<std::expected<connect::ConnectedViaRelay, std::string>> relay_fallback(const TunnelCommandContext& ctx,
                                                                                       PeerStore store,
                                                                                       const StoredPeer& peer) {
  VD_LOG(Level::info, kCommandsTarget, "direct handshake timed out \xe2\x80\x94 attempting relay fallback",
         {"peer", peer.id});
  // The lambda moves the caller's store into relay_fallback_inputs, so the store is used up after
  // this call.
  auto prepared = co_await on_pool(ctx.blocking, [&ctx, &store, &peer] {
    return relay_fallback_inputs(ctx.resolve, std::move(store), peer);
  });
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  auto connected = co_await connect::connect_with_inputs_via_relay(
      std::move(prepared->inputs), prepared->relay, std::move(prepared->own), ctx.connect);
  // The relay error is prefixed so that the failed detail shows both attempts.
  if (!connected) co_return std::unexpected(fmt::format("direct timed out; relay failed: {}", connected.error().display()));
  co_return std::move(*connected);
}

}  // namespace

asio::awaitable<std::expected<Json, std::string>> start_tunnel(TunnelCommandContext ctx, std::string peer_id) {
  // 1-2. The store, read afresh, and the peer in it.
  auto found = co_await on_pool(ctx.blocking, [&peer_id]() -> std::expected<Found, std::string> {
    auto store = commands::load_store();
    if (!store) return std::unexpected(store.error());
    const StoredPeer* peer = store->find(peer_id);
    if (peer == nullptr) return std::unexpected(fmt::format("peer {} not found in store", peer_id));
    // The peer is copied out before the store is moved into Found, so it does not depend on a
    // pointer into the store.
    StoredPeer copy = *peer;
    return Found{std::move(*store), std::move(copy)};
  });
  if (!found) co_return std::unexpected(found.error());

  // 3. Connecting; whatever ran before is stopped (its routing torn down).
  auto manager = ctx.manager;
  // Marking runs on the pool because its stop may run routing teardown commands while the lock is
  // held.
  co_await on_pool(ctx.blocking, [&manager, &peer_id] {
    manager->with([&](TunnelManager& m) { m.mark_connecting(peer_id); });
    return true;
  });

  // 4. The connect, without the lock. The store is kept for a relay fallback.
  if (ctx.blocking != nullptr && ctx.connect.tunnel.blocking_pool == nullptr) {
    ctx.connect.tunnel.blocking_pool = ctx.blocking;
  }
  // No lock is held while this waits. If stop_tunnel runs in the meantime, step 6 still installs
  // the new outcome over the empty entry.
  auto outcome = co_await connect::connect_to_peer(found->store, found->peer, ctx.connect);

  // 5. The outcome, as what step 6 applies.
  std::optional<connect::ConnectedTunnel> direct;
  std::optional<connect::ConnectedViaRelay> relayed;
  std::string failure;
  if (outcome) {
    VD_LOG(Level::info, kTarget, "tunnel connected", {"peer_id", peer_id},
           {"peer", vonu_dozi_tunnel::endpoint_text(outcome->peer_addr)});
    direct = std::move(*outcome);
  } else if (outcome.error().is<connect::error::PeerTimedOut>()) {
    // The store is moved into the fallback. found->peer stays valid because it is a separate copy.
    auto fallback = co_await relay_fallback(ctx, std::move(found->store), found->peer);
    if (fallback) {
      VD_LOG(Level::info, kTarget, "tunnel connected via relay", {"peer_id", peer_id},
             {"bridge", vonu_dozi_tunnel::endpoint_text(fallback->bridge_addr)});
      relayed = std::move(*fallback);
    } else {
      failure = std::move(fallback.error());
    }
  } else {
    failure = outcome.error().display();
  }
  // One warning covers both a direct failure and a failed relay fallback.
  if (!direct && !relayed) {
    VD_LOG(Level::warn, kTarget, "tunnel connect failed", {"peer_id", peer_id}, {"error", failure});
  }

  // 6. Applied whatever happened to the entry meanwhile.
  auto snapshot = co_await on_pool(ctx.blocking, [&] {
    return manager->with([&](TunnelManager& m) {
      // install and install_via_relay each call stop first, which removes whatever step 3 left or
      // another command put there.
      if (direct) {
        std::string detail = direct_detail(*direct);
        m.install(peer_id, std::move(direct->handle), std::move(direct->routing), std::move(detail));
      } else if (relayed) {
        std::string detail = relay_detail(*relayed);
        m.install_via_relay(peer_id, std::move(relayed->handle), std::move(relayed->bridge),
                            std::move(relayed->relay), std::move(relayed->routing), std::move(detail));
      } else {
        m.mark_failed(peer_id, failure);
      }
      return m.snapshot();
    });
  });
  co_return snapshot.to_json();
}

// The stop runs on the pool because it may run routing teardown commands under the lock. After the
// stop, the snapshot is always the empty one.
asio::awaitable<Json> stop_tunnel(TunnelCommandContext ctx) {
  auto manager = ctx.manager;
  auto snapshot = co_await on_pool(ctx.blocking, [&manager] {
    return manager->with([](TunnelManager& m) {
      m.stop();
      return m.snapshot();
    });
  });
  co_return snapshot.to_json();
}

// Runs on the caller's thread; it only reads a snapshot under the lock and never stops anything.
Json tunnel_status(SharedTunnelManager& manager) {
  return manager.with([](TunnelManager& m) { return m.snapshot(); }).to_json();
}

}  // namespace vonu_dozi_app::tunnel_manager
