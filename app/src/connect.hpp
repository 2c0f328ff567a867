// Direct connect: turns a request to connect to one stored peer into a
// running tunnel.
//
// ConnectInputs::from_store gathers what a connect needs from the peer store
// (the peer's first stored address, its static key, the own key pair, a trust
// adapter over the store). connect_with_inputs then sends one handshake
// initiation over a fresh UDP socket straight to that address, waits up to
// 5 s for the answer, and only when the handshake has succeeded opens the
// packet device (in-memory unless VONU_DOZI_USE_REAL_TUN asks for a real
// one), configures mesh routing for a real device and starts the data plane.
// Every failure is one PeerConnectError, whose display text is what the page
// shows.
//
// A connect owns everything it creates until it hands the running tunnel to
// its caller; nothing here is shared, and separate connects may run at once on
// any threads.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <asio.hpp>

#include "app/src/commands.hpp"
#include "common/io_error.hpp"
#include "dozi-core/identity.hpp"
#include "dozi-tun/mesh_ip.hpp"
#include "dozi-tun/tun_device.hpp"
#include "dozi-tunnel/relay.hpp"
#include "dozi-tunnel/relay_bridge.hpp"
#include "dozi-tunnel/trust.hpp"
#include "dozi-tunnel/tunnel.hpp"
#include "pairing/peer_store.hpp"

namespace vonu_dozi_app::connect {

inline constexpr std::string_view kTarget = "vonu_dozi_app::connect";

// How long the initiator waits for the handshake response.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{5000};
// The receive buffer for the response.
inline constexpr size_t kReceiveBufferSize = 1500;
// How long the initiator waits for the response that comes through the relay.
inline constexpr std::chrono::milliseconds kRelayHandshakeTimeout{12000};

using Udp = asio::ip::udp;

namespace error {
struct NoIdentity {};
struct MalformedPeer { std::string text; };
struct NoKnownAddress {};
struct InvalidPeerAddress { std::string parse_error; };
struct UdpIo { std::string text; };
struct PeerTimedOut { Udp::endpoint addr; };
struct NotAResponse {};
struct ValidationFailed { std::string text; };
struct OwnIdentityFailed { std::string text; };
struct RealTunOpenFailed { std::string text; };
}  // namespace error

// One value per way a connect can fail; display() gives the text the page
// shows. Plain value; safe to copy between threads.
class PeerConnectError {
 public:
  using Variant = std::variant<error::NoIdentity, error::MalformedPeer, error::NoKnownAddress,
                               error::InvalidPeerAddress, error::UdpIo, error::PeerTimedOut, error::NotAResponse,
                               error::ValidationFailed, error::OwnIdentityFailed, error::RealTunOpenFailed>;

  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  PeerConnectError(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit on purpose

  const Variant& variant() const { return v_; }
  template <typename T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <typename T>
  const T* get() const { return std::get_if<T>(&v_); }

  std::string display() const;

 private:
  Variant v_;
};

template <typename T>
using ConnectResult = std::expected<T, PeerConnectError>;

// The text a socket address that does not parse is reported with.
inline constexpr std::string_view kAddrParseErrorText = "invalid socket address syntax";

// A socket address as the peer store writes it: a dotted IPv4 address, or an
// IPv6 address in brackets, then a colon and a decimal port.
std::optional<Udp::endpoint> parse_socket_addr(std::string_view text);

// The interface a real device was given and the mesh addresses configured on
// it, kept so the routing can be torn down with the same values.
struct RoutingInfo {
  std::string iface;
  vonu_dozi_tun::MeshAddresses mesh;
};

// What a direct connect produced: the running data plane, the address the
// handshake went to, and the routing when it was configured.
struct ConnectedTunnel {
  std::optional<RoutingInfo> routing;
  Udp::endpoint peer_addr;
  vonu_dozi_tunnel::TunnelHandle handle;
};

// Everything one connect needs, taken out of the store. Move-only: the
// private key is wiped when it dies.
struct ConnectInputs {
  std::string peer_id;
  Udp::endpoint peer_addr;
  std::shared_ptr<const vonu_dozi_core::PeerTrust> trust;
  vonu_dozi_core::LocalKeyPair local;
  vonu_dozi_core::Key32 peer_static{};

  // Checks, in order: an own identity (NoIdentity), the own key pair
  // (OwnIdentityFailed; may read the keystore, so it blocks), the peer's
  // static key (MalformedPeer), a stored address (NoKnownAddress) and the
  // first one parsing (InvalidPeerAddress; later ones are never looked at).
  // Consumes the store, which becomes the trust adapter.
  static ConnectResult<ConnectInputs> from_store(const kelm_pairing::peer_store::StoredPeer& peer,
                                                 kelm_pairing::peer_store::PeerStore store);
};

// What callers (and tests) may replace; the defaults are the production
// values.
struct ConnectOptions {
  // The wait for the handshake response. The PeerTimedOut text always names
  // the production 5 s.
  std::chrono::milliseconds handshake_timeout = kHandshakeTimeout;
  // The same wait on the relay path (its PeerTimedOut text names 5s too).
  std::chrono::milliseconds relay_handshake_timeout = kRelayHandshakeTimeout;
  // For the relay connection (its connect and attach limit).
  vonu_dozi_tunnel::RelayOptions relay;
  // For the bridge onto the relay.
  vonu_dozi_tunnel::BridgeOptions bridge;
  // Handed to the data plane (its blocking pool for devices that block).
  vonu_dozi_tunnel::TunnelOptions tunnel;
};

// The packet device for a tunnel to `peer_id`: the platform's real device
// when real_tun_requested() (RealTunOpenFailed "{error} (kind={Kind})" when
// it cannot be opened), else an in-memory device named with the peer id.
ConnectResult<std::unique_ptr<vonu_dozi_tun::TunDevice>> open_tun_for_peer(const std::string& peer_id);

// The handshake over UDP, then device, routing and data plane (see the top of
// this file). Runs on the caller's executor; blocks it only while configuring
// routing of a real device (unless a blocking pool is given in the options).
asio::awaitable<ConnectResult<ConnectedTunnel>> connect_with_inputs(ConnectInputs inputs,
                                                                   ConnectOptions options = {});

// What a relay connect produced: the running data plane, which sends to the
// bridge's loopback address, the bridge and the relay connection it runs
// through, and the routing when it was configured. The bridge and relay
// references are what keep both alive once the connect has returned.
struct ConnectedViaRelay {
  std::optional<RoutingInfo> routing;
  Udp::endpoint bridge_addr;
  vonu_dozi_tunnel::TunnelHandle handle;
  std::shared_ptr<vonu_dozi_tunnel::BridgeHandle> bridge;
  std::shared_ptr<vonu_dozi_tunnel::RelayTunnel> relay;
};

// The same handshake and data plane as connect_with_inputs, but through the
// relay: attaches to the relay under `own` (the relay address and pinned key
// from `relay`), binds the tunnel's socket on 127.0.0.1, starts a bridge onto
// the relay towards the peer's key, and sends the initiation to the bridge,
// waiting up to 12 s for the response. The peer address in `inputs` is not
// used. Every relay, socket and bridge failure is UdpIo with the step's
// prefix ("relay attach: {}", "bind tunnel sock: {}", "tunnel sock
// local_addr: {}", "spawn bridge: {}", "send init via bridge: {}", "recv via
// bridge: {}"); a silent peer is PeerTimedOut naming the bridge address. A
// failed attempt stops its bridge and drops its relay connection, so nothing
// of it outlives the call.
asio::awaitable<ConnectResult<ConnectedViaRelay>> connect_with_inputs_via_relay(ConnectInputs inputs,
                                                                               commands::RelayConfig relay,
                                                                               vonu_dozi_core::LocalKeyPair own,
                                                                               ConnectOptions options = {});

// from_store, then connect_with_inputs.
asio::awaitable<ConnectResult<ConnectedTunnel>> connect_to_peer(kelm_pairing::peer_store::PeerStore store,
                                                               kelm_pairing::peer_store::StoredPeer peer,
                                                               ConnectOptions options = {});

}  // namespace vonu_dozi_app::connect
