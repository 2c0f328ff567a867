// The answering side of a tunnel, as vonu-dozi-peer runs it.
//
// A Responder listens on one UDP socket and answers handshake initiations
// from paired peers only (the peer store's trust check, and a timestamp that
// must be newer than the last one accepted from that key). The first
// initiation it answers opens the packet device (in-memory, or the real one
// with mesh routing) and starts the same data plane the app runs, on the same
// socket, towards the initiator's address. From then on that tunnel answers
// its peer's further initiations itself, the peer's reconnects included, and
// follows the peer to the address each one comes from; initiations from other
// keys are refused by it.
//
// start() and shutdown() may be called from any thread; the listening task
// runs on its own strand of the given executor.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "app/src/connect.hpp"
#include "common/io_error.hpp"
#include "dozi-core/identity.hpp"
#include "dozi-tun/mesh_ip.hpp"
#include "dozi-tun/tun_device.hpp"
#include "dozi-tunnel/tunnel.hpp"
#include "pairing/peer_store.hpp"

namespace vonu_dozi_peer {

inline constexpr std::string_view kTarget = "vonu_dozi_peer";
inline constexpr std::string_view kDefaultListen = "0.0.0.0:51820";

using Udp = asio::ip::udp;
using vonu_dozi_app::connect::RoutingInfo;

// Opens the device for a tunnel to the peer with this id; an error text when
// it cannot.
using DeviceOpener =
    std::function<std::expected<std::unique_ptr<vonu_dozi_tun::TunDevice>, std::string>(const std::string& peer_id)>;
// Configures or tears down mesh routing on an interface.
using RoutingStep = std::function<std::expected<void, vonu_dozi_common::IoError>(
    std::string_view iface, const vonu_dozi_tun::MeshAddresses& mesh)>;

// What callers (and tests) may replace; the defaults are what the program
// uses.
struct ResponderOptions {
  // Configure mesh routing on the device (a real device).
  bool real_tun = false;
  // Default: the platform's real device when real_tun, else an in-memory one.
  DeviceOpener open_device;
  // Default: routing::configure_interface / teardown_interface.
  RoutingStep configure;
  RoutingStep teardown;
  // For the data plane; the responder makes it follow its initiator.
  vonu_dozi_tunnel::TunnelOptions tunnel;
};

class Responder : public std::enable_shared_from_this<Responder> {
 public:
  // Binds `listen`, logs "listening" with the bound address and starts
  // answering. The error is the bind failure's text.
  static std::expected<std::shared_ptr<Responder>, std::string> start(const asio::any_io_executor& ex,
                                                                      const Udp::endpoint& listen,
                                                                      vonu_dozi_core::LocalKeyPair local,
                                                                      kelm_pairing::peer_store::PeerStore store,
                                                                      ResponderOptions options = {});

  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // The bound address (the port chosen when 0 was asked for).
  const Udp::endpoint& local_endpoint() const { return bound_; }

  // The running tunnel and its routing, once a peer has connected.
  std::optional<vonu_dozi_tunnel::TunnelHandle> tunnel() const;
  std::optional<RoutingInfo> routing() const;

  // Stops listening, tears down the routing (a failure is logged) and stops
  // the tunnel. Idempotent.
  void shutdown();

 private:
  struct Private {};

 public:
  Responder(Private, const asio::any_io_executor& ex, vonu_dozi_core::LocalKeyPair local,
            kelm_pairing::peer_store::PeerStore store, ResponderOptions options);

 private:
  asio::awaitable<void> listen_loop();

  asio::strand<asio::any_io_executor> strand_;
  Udp::socket socket_;  // used on strand_ only, until the tunnel takes it
  Udp::endpoint bound_;
  vonu_dozi_core::LocalKeyPair local_;
  std::shared_ptr<const vonu_dozi_core::PeerTrust> trust_;
  ResponderOptions options_;

  mutable std::mutex mu_;
  bool stopped_ = false;
  std::optional<vonu_dozi_tunnel::TunnelHandle> handle_;
  std::optional<RoutingInfo> routing_;
};

// `vonu-dozi-peer --help`.
std::string usage();

}  // namespace vonu_dozi_peer
