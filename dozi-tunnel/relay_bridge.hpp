// The local UDP bridge that lets the unchanged UDP tunnel run through a relay.
//
// spawn_bridge binds a socket on 127.0.0.1 (a port chosen by the system) and
// starts two tasks on one strand:
//   outbound  datagrams that the tunnel's own socket (the local peer address,
//             the only sender accepted) sends to the bridge go to the peer
//             through the relay, one DoziTunnel each (RelayTunnel::send_packet);
//   inbound   payloads that the relay delivers from the peer's key are sent to
//             the local peer address, one datagram each.
// To the tunnel the bridge's address stands where the peer's address would;
// datagrams pass through unchanged and unexamined.
//
// Stopping is cooperative: BridgeHandle::stop raises a flag and returns. The
// outbound task notices it within 250 ms; the inbound task is woken from its
// wait for a relay event at once, so a stopped bridge lets go of the relay
// connection even when the relay delivers nothing more. Each task drops its
// references when it ends; the socket closes with the second.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <utility>

#include <asio.hpp>

#include "common/io_error.hpp"
#include "dozi-tunnel/relay.hpp"

namespace vonu_dozi_tunnel {

using Udp = asio::ip::udp;

inline constexpr std::string_view kRelayBridgeTarget = "vonu_dozi_tunnel::relay_bridge";

// Datagrams longer than this are cut to it by the receive.
inline constexpr size_t kBridgeBufferSize = 1600;

struct BridgeOptions {
  // Longest idle wait of the outbound task before it looks at the stop flag.
  std::chrono::milliseconds poll{250};
};

namespace detail {
struct BridgeState {
  std::atomic<bool> stop{false};
  std::atomic<bool> outbound_running{true};
  std::atomic<bool> inbound_running{true};
  std::weak_ptr<RelayTunnel> relay;  // to wake the inbound task; keeps nothing alive
};
}  // namespace detail

// The caller's handle on a running bridge. Copies share the bridge; dropping
// every copy does not stop it, only stop() does. Safe from any thread.
class BridgeHandle {
 public:
  explicit BridgeHandle(std::shared_ptr<detail::BridgeState> state) : state_(std::move(state)) {}

  // Raises the stop flag, wakes the inbound task and returns at once.
  void stop() const;

  bool outbound_running() const { return state_->outbound_running.load(std::memory_order_acquire); }
  bool inbound_running() const { return state_->inbound_running.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<detail::BridgeState> state_;
};

// Binds the bridge socket to 127.0.0.1:0, starts both tasks on the relay's
// executor and returns the socket's address with the handle. `peer` is the
// peer's static key (the relay routes by it); `local_peer` is the address of
// the tunnel's own socket. On a bind or address failure nothing is started.
std::expected<std::pair<Udp::endpoint, BridgeHandle>, vonu_dozi_common::IoError> spawn_bridge(
    std::shared_ptr<RelayTunnel> relay, const vonu_dozi_crypto::Key32& peer, const Udp::endpoint& local_peer,
    BridgeOptions options = {});

}  // namespace vonu_dozi_tunnel
