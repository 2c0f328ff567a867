#include "app/src/connect.hpp"

#include <arpa/inet.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "app/src/commands.hpp"
#include "common/log.hpp"
#include "common/overloaded.hpp"
#include "common/runtime.hpp"
#include "dozi-core/handshake.hpp"
#include "dozi-core/packet.hpp"
#include "dozi-tun/memory.hpp"
#include "dozi-tun/routing.hpp"
#include "pairing/base64.hpp"

namespace vonu_dozi_app::connect {

namespace core = vonu_dozi_core;
using kelm_pairing::peer_store::PeerStore;
using kelm_pairing::peer_store::StoredPeer;
using vonu_dozi_common::IoError;
using vonu_dozi_common::Overloaded;
using vonu_dozi_log::Level;
using vonu_dozi_tunnel::endpoint_text;

namespace {

std::optional<uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// The first datagram back, checked as the response to this initiation: its
// kind first, then its layout, then the handshake itself.
ConnectResult<core::SessionKeys> finish_handshake(core::InitiatorState state, vonu_dozi_crypto::ByteSpan reply) {
  if (reply.empty() || reply[0] != core::kKindResponse) return std::unexpected(error::NotAResponse{});
  auto response = core::MessageResponse::decode(reply);
  if (!response) {
    return std::unexpected(error::ValidationFailed{fmt::format("decode: {}", response.error().display())});
  }
  auto keys = core::consume_response(std::move(state), *response);
  if (!keys) return std::unexpected(error::ValidationFailed{keys.error().display()});
  return std::move(*keys);
}

}  // namespace

std::string PeerConnectError::display() const {
  return std::visit(
      Overloaded{
          [](const error::NoIdentity&) -> std::string {
            return "no identity yet \xe2\x80\x94 open the Kelm app once to generate one";
          },
          [](const error::MalformedPeer& e) { return fmt::format("stored peer record is malformed: {}", e.text); },
          [](const error::NoKnownAddress&) -> std::string {
            return "peer has no known UDP address yet \xe2\x80\x94 do a Kelm direct-send to this peer first so Kelm "
                   "can record one";
          },
          [](const error::InvalidPeerAddress& e) {
            return fmt::format("stored peer address is invalid: {}", e.parse_error);
          },
          [](const error::UdpIo& e) { return fmt::format("udp io: {}", e.text); },
          [](const error::PeerTimedOut& e) {
            // The wait is always the production one in the text.
            return fmt::format(
                "peer didn't reply within 5s \xe2\x80\x94 check they're running Vonu Dozi and reachable at {}",
                endpoint_text(e.addr));
          },
          [](const error::NotAResponse&) -> std::string {
            return "peer reply was not a handshake response \xe2\x80\x94 wire-protocol mismatch?";
          },
          [](const error::ValidationFailed& e) { return fmt::format("peer reply failed validation: {}", e.text); },
          [](const error::OwnIdentityFailed& e) { return fmt::format("own identity: {}", e.text); },
          [](const error::RealTunOpenFailed& e) {
            return fmt::format(
                "real TUN open failed: {}. Run with sudo (macOS/Linux) or install the signed package (Windows).",
                e.text);
          },
      },
      v_);
}

std::optional<Udp::endpoint> parse_socket_addr(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    const std::string host(text.substr(1, close - 1));
    in6_addr a6{};
    if (::inet_pton(AF_INET6, host.c_str(), &a6) != 1) return std::nullopt;
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    asio::ip::address_v6::bytes_type b;
    std::copy(std::begin(a6.s6_addr), std::end(a6.s6_addr), b.begin());
    return Udp::endpoint(asio::ip::address_v6(b), *port);
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  in_addr a4{};
  // inet_pton takes exactly four dotted decimal parts, no leading zeros.
  if (::inet_pton(AF_INET, host.c_str(), &a4) != 1) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  return Udp::endpoint(asio::ip::address_v4(ntohl(a4.s_addr)), *port);
}

ConnectResult<ConnectInputs> ConnectInputs::from_store(const StoredPeer& peer, PeerStore store) {
  if (!store.own_identity) return std::unexpected(error::NoIdentity{});
  // A copy, as the key derivation may touch the keystore on its own terms.
  const kelm_pairing::peer_store::OwnIdentity identity = *store.own_identity;
  auto pair = identity.to_keypair();
  if (!pair) return std::unexpected(error::OwnIdentityFailed{pair.error().display()});
  core::LocalKeyPair local{core::LocalPrivateKey(pair->private_key), pair->public_key};

  auto pk = kelm_pairing::base64::decode(peer.static_pk);
  if (!pk) return std::unexpected(error::MalformedPeer{fmt::format("static_pk base64: {}", pk.error().display())});
  if (pk->size() != 32) return std::unexpected(error::MalformedPeer{fmt::format("static_pk wrong length: {}", pk->size())});
  core::Key32 peer_static{};
  std::copy(pk->begin(), pk->end(), peer_static.begin());

  if (peer.last_addrs.empty()) return std::unexpected(error::NoKnownAddress{});
  auto addr = parse_socket_addr(peer.last_addrs.front());
  if (!addr) return std::unexpected(error::InvalidPeerAddress{std::string(kAddrParseErrorText)});

  return ConnectInputs{peer.id, *addr, vonu_dozi_tunnel::PeerStoreTrust::from_store(std::move(store)),
                       std::move(local), peer_static};
}

ConnectResult<std::unique_ptr<vonu_dozi_tun::TunDevice>> open_tun_for_peer(const std::string& peer_id) {
  if (commands::real_tun_requested()) {
    auto dev = vonu_dozi_tun::open_default();
    if (!dev) {
      return std::unexpected(error::RealTunOpenFailed{
          fmt::format("{} (kind={})", dev.error().display(), vonu_dozi_common::kind_name(dev.error().kind))});
    }
    VD_LOG(Level::info, kTarget, "opened real OS TUN device", {"name", (*dev)->name()}, {"peer", peer_id});
    return std::move(*dev);
  }
  VD_LOG(Level::info, kTarget, "using in-memory TUN stub; set VONU_DOZI_USE_REAL_TUN=1 for real OS TUN",
         {"peer", peer_id});
  return std::make_unique<vonu_dozi_tun::InMemoryTun>(peer_id);
}

namespace {

// Runs `f` on the pool when there is one, else right here.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> maybe_blocking(asio::thread_pool* pool, F f) {
  if (pool == nullptr) co_return f();
  co_return co_await vonu_dozi_common::run_blocking(*pool, std::move(f));
}

// The first datagram on `socket` within `limit`, whoever sent it: its length,
// the receive error, or nothing when the time ran out.
asio::awaitable<std::optional<std::expected<size_t, std::error_code>>> first_datagram(
    Udp::socket& socket, std::span<uint8_t> buf, Udp::endpoint& from, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(limit);
  std::error_code recv_ec;
  std::error_code timer_ec;
  auto first = co_await (
      socket.async_receive_from(asio::buffer(buf.data(), buf.size()), from,
                                asio::redirect_error(asio::use_awaitable, recv_ec)) ||
      timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
  if (first.index() == 1) co_return std::nullopt;
  if (recv_ec) co_return std::unexpected(recv_ec);
  co_return std::get<0>(first);
}

// Mesh routing on a real device: the addresses both ends derive from their
// keys, configured on the device's interface (on the pool when there is one).
asio::awaitable<std::expected<RoutingInfo, IoError>> configure_mesh(const vonu_dozi_tun::TunDevice& device,
                                                                    const ConnectInputs& inputs,
                                                                    asio::thread_pool* pool) {
  RoutingInfo info{std::string(device.name()), vonu_dozi_tun::allocate(inputs.local.public_key, inputs.peer_static)};
  auto configured = co_await maybe_blocking(
      pool, [&info] { return vonu_dozi_tun::routing::configure_interface(info.iface, info.mesh); });
  if (!configured) co_return std::unexpected(std::move(configured.error()));
  co_return info;
}

}  // namespace

asio::awaitable<ConnectResult<ConnectedTunnel>> connect_with_inputs(ConnectInputs inputs, ConnectOptions options) {
  const auto ex = co_await asio::this_coro::executor;

  // 1. The socket the handshake and, later, the tunnel use.
  Udp::socket socket(ex);
  std::error_code ec;
  socket.open(Udp::v4(), ec);
  if (!ec) socket.bind(Udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return std::unexpected(error::UdpIo{fmt::format("bind: {}", IoError::from_error_code(ec).display())});

  // 2. The initiation; its state holds the ephemeral key until this frame ends.
  auto init = core::build_initiation(inputs.local, inputs.peer_static);
  if (!init) {
    co_return std::unexpected(error::ValidationFailed{fmt::format("build init: {}", init.error().display())});
  }
  core::InitiatorState state = std::move(init->state);

  // 3. One datagram, no retransmission.
  const auto bytes = init->message.encode();
  ec = co_await vonu_dozi_tunnel::send_datagram(socket, bytes, inputs.peer_addr);
  if (ec) {
    co_return std::unexpected(error::UdpIo{fmt::format("send init: {}", IoError::from_error_code(ec).display())});
  }
  VD_LOG(Level::debug, kTarget, "sent handshake initiation", {"peer", endpoint_text(inputs.peer_addr)},
         {"peer_id", inputs.peer_id});

  // 4. The first datagram within the wait is the answer, whoever sent it.
  std::array<uint8_t, kReceiveBufferSize> buf{};
  Udp::endpoint from;
  const auto received = co_await first_datagram(socket, buf, from, options.handshake_timeout);
  if (!received) co_return std::unexpected(error::PeerTimedOut{inputs.peer_addr});
  if (!*received) {
    co_return std::unexpected(
        error::UdpIo{fmt::format("recv: {}", IoError::from_error_code(received->error()).display())});
  }
  const vonu_dozi_crypto::ByteSpan reply(buf.data(), **received);

  // 5.-7. A response to this initiation, or the reason it is not one.
  auto keys = finish_handshake(std::move(state), reply);
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  VD_LOG(Level::debug, kTarget, "handshake complete", {"peer", endpoint_text(from)},
         {"local_index", keys->local_index}, {"remote_index", keys->remote_index});

  // 8. The device, only now that the handshake has succeeded.
  auto device = open_tun_for_peer(inputs.peer_id);
  if (!device) co_return std::unexpected(std::move(device.error()));

  // 9. Mesh routing for a real device; a failure leaves the tunnel unrouted.
  std::optional<RoutingInfo> routing;
  if (commands::real_tun_requested()) {
    auto configured = co_await configure_mesh(**device, inputs, options.tunnel.blocking_pool);
    if (!configured) {
      VD_LOG(Level::warn, kTarget, "routing configure failed; continuing with unrouted TUN",
             {"error", configured.error().display()});
    } else {
      VD_LOG(Level::info, kTarget, "configured mesh routing", {"iface", configured->iface},
             {"local", configured->mesh.local.to_string()}, {"peer", configured->mesh.peer.to_string()});
      routing = std::move(*configured);
    }
  }

  // 10. The data plane keeps the socket, so the local port stays the one the
  // peer answered.
  auto handle = vonu_dozi_tunnel::Tunnel::spawn(std::move(*keys), std::move(inputs.local), inputs.peer_static,
                                                std::move(inputs.trust), std::move(*device), std::move(socket),
                                                inputs.peer_addr, options.tunnel);
  co_return ConnectedTunnel{std::move(routing), inputs.peer_addr, std::move(handle)};
}

namespace {

// Stops the bridge of a relay attempt unless the attempt succeeded, so a
// failed attempt leaves no bridge task holding the relay connection.
struct BridgeGuard {
  std::shared_ptr<vonu_dozi_tunnel::BridgeHandle> bridge;
  bool keep = false;
  ~BridgeGuard() {
    if (bridge && !keep) bridge->stop();
  }
};

}  // namespace

asio::awaitable<ConnectResult<ConnectedViaRelay>> connect_with_inputs_via_relay(ConnectInputs inputs,
                                                                               commands::RelayConfig relay,
                                                                               core::LocalKeyPair own,
                                                                               ConnectOptions options) {
  const auto ex = co_await asio::this_coro::executor;

  // 1. The relay connection, attached under the own static key.
  auto attached = co_await vonu_dozi_tunnel::RelayTunnel::connect(relay.addr, own, relay.relay_pk, options.relay);
  if (!attached) {
    co_return std::unexpected(error::UdpIo{fmt::format("relay attach: {}", attached.error().display())});
  }
  std::shared_ptr<vonu_dozi_tunnel::RelayTunnel> relay_tunnel = std::move(*attached);
  VD_LOG(Level::debug, kTarget, "attached to relay", {"relay", fmt::format("{}:{}", relay.addr.address().to_string(),
                                                                           relay.addr.port())},
         {"peer_id", inputs.peer_id});

  // 2.-3. The tunnel's own socket on loopback, the only sender the bridge
  // accepts.
  Udp::socket socket(ex);
  std::error_code ec;
  socket.open(Udp::v4(), ec);
  if (!ec) socket.bind(Udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (ec) {
    co_return std::unexpected(
        error::UdpIo{fmt::format("bind tunnel sock: {}", IoError::from_error_code(ec).display())});
  }
  const Udp::endpoint tunnel_addr = socket.local_endpoint(ec);
  if (ec) {
    co_return std::unexpected(
        error::UdpIo{fmt::format("tunnel sock local_addr: {}", IoError::from_error_code(ec).display())});
  }

  // 4. The bridge; from here on a failure stops it again.
  auto spawned = vonu_dozi_tunnel::spawn_bridge(relay_tunnel, inputs.peer_static, tunnel_addr, options.bridge);
  if (!spawned) co_return std::unexpected(error::UdpIo{fmt::format("spawn bridge: {}", spawned.error().display())});
  const Udp::endpoint bridge_addr = spawned->first;
  BridgeGuard guard{std::make_shared<vonu_dozi_tunnel::BridgeHandle>(std::move(spawned->second))};

  // 5.-6. The initiation, to the bridge.
  auto init = core::build_initiation(inputs.local, inputs.peer_static);
  if (!init) {
    co_return std::unexpected(error::ValidationFailed{fmt::format("build init: {}", init.error().display())});
  }
  core::InitiatorState state = std::move(init->state);
  const auto bytes = init->message.encode();
  ec = co_await vonu_dozi_tunnel::send_datagram(socket, bytes, bridge_addr);
  if (ec) {
    co_return std::unexpected(
        error::UdpIo{fmt::format("send init via bridge: {}", IoError::from_error_code(ec).display())});
  }
  VD_LOG(Level::debug, kTarget, "sent handshake initiation via relay bridge", {"bridge", endpoint_text(bridge_addr)},
         {"peer_id", inputs.peer_id});

  // 7. The first datagram within the longer wait is the answer.
  std::array<uint8_t, kReceiveBufferSize> buf{};
  Udp::endpoint from;
  const auto received = co_await first_datagram(socket, buf, from, options.relay_handshake_timeout);
  if (!received) co_return std::unexpected(error::PeerTimedOut{bridge_addr});
  if (!*received) {
    co_return std::unexpected(
        error::UdpIo{fmt::format("recv via bridge: {}", IoError::from_error_code(received->error()).display())});
  }
  const vonu_dozi_crypto::ByteSpan reply(buf.data(), **received);

  // 8.-9. A response to this initiation, or the reason it is not one.
  auto keys = finish_handshake(std::move(state), reply);
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  VD_LOG(Level::debug, kTarget, "handshake complete via relay", {"bridge", endpoint_text(bridge_addr)},
         {"local_index", keys->local_index}, {"remote_index", keys->remote_index});

  // 10. The device, only now that the handshake has succeeded.
  auto device = open_tun_for_peer(inputs.peer_id);
  if (!device) co_return std::unexpected(std::move(device.error()));

  // 11. Mesh routing for a real device; a failure leaves the tunnel unrouted.
  std::optional<RoutingInfo> routing;
  if (commands::real_tun_requested()) {
    auto configured = co_await configure_mesh(**device, inputs, options.tunnel.blocking_pool);
    if (!configured) {
      VD_LOG(Level::warn, kTarget, "relay path: routing configure failed", {"error", configured.error().display()});
    } else {
      routing = std::move(*configured);
    }
  }

  // 12. The data plane, with the bridge standing where the peer would.
  auto handle = vonu_dozi_tunnel::Tunnel::spawn(std::move(*keys), std::move(inputs.local), inputs.peer_static,
                                                std::move(inputs.trust), std::move(*device), std::move(socket),
                                                bridge_addr, options.tunnel);
  guard.keep = true;
  co_return ConnectedViaRelay{std::move(routing), bridge_addr, std::move(handle), guard.bridge,
                              std::move(relay_tunnel)};
}

asio::awaitable<ConnectResult<ConnectedTunnel>> connect_to_peer(PeerStore store, StoredPeer peer,
                                                               ConnectOptions options) {
  // Deriving the key pair may wait on the keystore.
  auto inputs = co_await maybe_blocking(options.tunnel.blocking_pool, [&store, &peer] {
    return ConnectInputs::from_store(peer, std::move(store));
  });
  if (!inputs) co_return std::unexpected(std::move(inputs.error()));
  co_return co_await connect_with_inputs(std::move(*inputs), std::move(options));
}

}  // namespace vonu_dozi_app::connect
