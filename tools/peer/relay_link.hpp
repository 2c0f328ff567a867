// vonu-dozi-peer's attachment to a relay, so that an initiator that cannot
// reach this host directly reaches it through the relay.
//
// RelayLink attaches to the relay under the peer tool's own static key and
// feeds what arrives through it into the same answering socket that direct
// datagrams reach (the Responder's): for each paired peer key that sends
// through the relay it keeps one UDP socket on 127.0.0.1, from which that
// peer's payloads are sent to the answering socket, and whatever the
// answering socket (later the tunnel on it) sends back to that port goes to
// the peer's key as a DoziTunnel. To the Responder and its tunnel a relayed
// peer is simply a peer at a loopback address; the tunnel follows it there
// when its initiation arrives that way. Payloads from keys that are not
// paired are dropped before any socket is made for them.
//
// When the relay connection cannot be made or is lost, RelayLink logs it and
// attaches again after a pause that doubles from 1 s up to 30 s, resetting
// after each successful attach; the per-peer sockets are kept across
// reattaches.
//
// start() and shutdown() may be called from any thread; the link's tasks run
// on one strand of the given executor.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <asio.hpp>

#include "app/src/commands.hpp"
#include "dozi-core/identity.hpp"
#include "dozi-tunnel/relay.hpp"

namespace vonu_dozi_peer {

using Udp = asio::ip::udp;

struct RelayLinkOptions {
  // The pause before the first reattach; it doubles up to max_backoff.
  std::chrono::milliseconds first_backoff{1000};
  std::chrono::milliseconds max_backoff{30'000};
  // For each relay connection (its connect and attach limit).
  vonu_dozi_tunnel::RelayOptions relay;
};

// Whether payloads from this peer key are carried to the answering socket.
using PeerFilter = std::function<bool(const vonu_dozi_crypto::Key32&)>;

class RelayLink : public std::enable_shared_from_this<RelayLink> {
 public:
  // Starts attaching to `relay` under `local` and carrying datagrams between
  // the relay and `answering` (the Responder's bound address; an unspecified
  // address there means the same port on loopback). Returns at once.
  static std::shared_ptr<RelayLink> start(const asio::any_io_executor& ex, vonu_dozi_app::commands::RelayConfig relay,
                                          vonu_dozi_core::LocalKeyPair local, const Udp::endpoint& answering,
                                          PeerFilter accept, RelayLinkOptions options = {});

  ~RelayLink();
  RelayLink(const RelayLink&) = delete;
  RelayLink& operator=(const RelayLink&) = delete;

  // Whether a relay connection is attached now.
  bool attached() const;
  // How many peers have a loopback port.
  size_t peer_ports() const;

  // Ends the link: the relay connection is dropped and the ports closed.
  // Idempotent; returns at once.
  void shutdown();

 private:
  struct Private {};
  struct PeerPort;

 public:
  RelayLink(Private, const asio::any_io_executor& ex, vonu_dozi_app::commands::RelayConfig relay,
            vonu_dozi_core::LocalKeyPair local, const Udp::endpoint& answering, PeerFilter accept,
            RelayLinkOptions options);

 private:
  asio::awaitable<void> run();
  asio::awaitable<void> pause(std::chrono::milliseconds d);
  asio::awaitable<void> to_peer(std::shared_ptr<PeerPort> port);
  std::shared_ptr<PeerPort> port_for(const vonu_dozi_crypto::Key32& key);

  asio::strand<asio::any_io_executor> strand_;
  vonu_dozi_app::commands::RelayConfig relay_config_;
  vonu_dozi_core::LocalKeyPair local_;
  Udp::endpoint answering_;
  PeerFilter accept_;
  RelayLinkOptions options_;
  asio::steady_timer backoff_timer_;  // on strand_ only

  std::atomic<bool> stopped_{false};
  mutable std::mutex mu_;
  std::shared_ptr<vonu_dozi_tunnel::RelayTunnel> relay_;               // the attached connection, if any
  std::map<vonu_dozi_crypto::Key32, std::shared_ptr<PeerPort>> ports_;  // used on strand_ only
  size_t port_count_ = 0;                                              // under mu_
};

// The answering socket's address as seen from a loopback port: an
// unspecified address becomes the loopback address of its family.
Udp::endpoint loopback_target(const Udp::endpoint& bound);

}  // namespace vonu_dozi_peer
