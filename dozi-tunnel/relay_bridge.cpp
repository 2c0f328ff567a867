/*
 * Copies datagrams between a loopback UDP socket and a relay connection for a single peer key.
 * spawn_bridge opens, binds and sets the socket non-blocking, then builds a shared BridgeState
 * holding the stop flag, two running flags and a weak reference to the relay. It starts
 * bridge_outbound and bridge_inbound on one strand, each holding its own shared_ptr to the socket,
 * relay and state. BridgeHandle::stop sets the flag and interrupts the relay so the inbound wait
 * returns. Each task clears its running flag with a release store as its last step, and the handle
 * reads it with an acquire load.
 */
#include "dozi-tunnel/relay_bridge.hpp"

#include <array>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "common/log.hpp"
#include "pairing/peer_store.hpp"

namespace vonu_dozi_tunnel {

using kelm_pairing::peer_store::pk_to_hex;
using vonu_dozi_common::IoError;
using vonu_dozi_crypto::Key32;
using vonu_dozi_log::Level;
using namespace asio::experimental::awaitable_operators;

namespace {

// With as_tuple the awaited waits hand back their error code as a value instead of throwing, so
// the wait that the || operator cancels does not raise.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Either code means the non-blocking call could not finish right now, so callers wait instead of
// treating it as a failure.
bool would_block(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Tunnel -> relay. Ends only when stopped.
asio::awaitable<void> bridge_outbound(std::shared_ptr<Udp::socket> socket, std::shared_ptr<RelayTunnel> relay,
                                      Key32 peer, Udp::endpoint local_peer,
                                      std::shared_ptr<detail::BridgeState> state, std::chrono::milliseconds poll) {
  std::array<uint8_t, kBridgeBufferSize> buf;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Udp::endpoint from;
  while (!state->stop.load(std::memory_order_relaxed)) {
    std::error_code ec;
    // The receive is tried before any wait, so a datagram that is already queued is taken at once.
    const size_t n = socket->receive_from(asio::buffer(buf), from, 0, ec);
    if (would_block(ec)) {
      timer.expires_after(poll);
      // Waits for readability or for the poll timeout, whichever comes first, and the other wait
      // is cancelled. With poll at 250 ms, a stop goes unnoticed for at most about that long.
      // Errors from either wait are ignored because the loop simply retries the receive.
      co_await (socket->async_wait(Udp::socket::wait_read, kAsTuple) || timer.async_wait(kAsTuple));
      continue;
    }
    // Other receive errors are only logged, and the task keeps running.
    if (ec) {
      VD_LOG(Level::warn, kRelayBridgeTarget, "bridge: recv error on local socket",
             {"error", IoError::from_error_code(ec).display()});
      continue;
    }
    // Only the tunnel's own socket address is accepted; every other sender is dropped and logged
    // at trace level.
    if (from != local_peer) {
      VD_LOG(Level::trace, kRelayBridgeTarget, "bridge: dropping datagram from unexpected local sender",
             {"from", from.address().to_string() + ":" + std::to_string(from.port())});
      continue;
    }
    // Each datagram's n bytes are copied into a fresh vector. A failed send, such as after the
    // relay loop has ended, is only logged, so the outbound task runs on until stop.
    if (auto sent = relay->send_packet(peer, std::vector<uint8_t>(buf.begin(), buf.begin() + n)); !sent) {
      VD_LOG(Level::warn, kRelayBridgeTarget, "bridge: relay.send_packet failed", {"error", sent.error().display()});
    }
  }
  // The release store pairs with the handle's acquire load, so a reader that sees false also sees
  // everything the task did before it.
  state->outbound_running.store(false, std::memory_order_release);
}

// Relay -> tunnel. Ends when stopped or when the relay loop has ended.
asio::awaitable<void> bridge_inbound(std::shared_ptr<Udp::socket> socket, std::shared_ptr<RelayTunnel> relay,
                                     Key32 peer, Udp::endpoint local_peer,
                                     std::shared_ptr<detail::BridgeState> state) {
  while (!state->stop.load(std::memory_order_relaxed)) {
    // Passing the stop flag lets stop() plus interrupt() end this wait. An empty result means
    // either that happened or the relay loop has ended.
    auto event = co_await relay->next_event(&state->stop);
    if (!event) {
      // The message is logged only when the relay ended by itself, not when the bridge was
      // stopped.
      if (!state->stop.load(std::memory_order_relaxed)) {
        VD_LOG(Level::debug, kRelayBridgeTarget, "bridge: relay tunnel closed, exiting inbound task");
      }
      break;
    }
    if (const auto* u = std::get_if<RelayEvent::Unreachable>(&event->v)) {
      VD_LOG(Level::warn, kRelayBridgeTarget, "bridge: peer unreachable via relay", {"u.to", pk_to_hex(u->to)});
      continue;
    }
    // Any event that is not Unreachable is read as Inbound.
    const auto& in = std::get<RelayEvent::Inbound>(event->v);
    // Payloads from any key other than the bridge's peer are dropped.
    if (in.from != peer) {
      VD_LOG(Level::trace, kRelayBridgeTarget, "bridge: dropping packet from unexpected sender",
             {"from_pk", pk_to_hex(in.from)});
      continue;
    }
    std::error_code ec;
    // The send is tried at once; on would_block the code clears ec and awaits async_send_to, so
    // only the async result is checked below.
    socket->send_to(asio::buffer(in.payload), local_peer, 0, ec);
    if (would_block(ec)) {
      ec.clear();
      co_await socket->async_send_to(asio::buffer(in.payload), local_peer,
                                     asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      VD_LOG(Level::warn, kRelayBridgeTarget, "relay-bridge inbound forward failed",
             {"error", IoError::from_error_code(ec).display()});
    }
  }
  state->inbound_running.store(false, std::memory_order_release);
}

}  // namespace

void BridgeHandle::stop() const {
  // The store is relaxed because the tasks only poll the flag; no other data is published with it.
  state_->stop.store(true, std::memory_order_relaxed);
  // The weak reference is empty only once no one holds the relay any more, and then there is
  // nothing left to wake.
  if (auto relay = state_->relay.lock()) relay->interrupt();
}

std::expected<std::pair<Udp::endpoint, BridgeHandle>, IoError> spawn_bridge(std::shared_ptr<RelayTunnel> relay,
                                                                            const Key32& peer,
                                                                            const Udp::endpoint& local_peer,
                                                                            BridgeOptions options) {
  // Both tasks and the socket run on the relay's executor.
  const asio::any_io_executor ex = relay->executor();
  auto socket = std::make_shared<Udp::socket>(ex);
  std::error_code ec;
  socket->open(Udp::v4(), ec);
  // Port 0 lets the system pick a free loopback port, which is then read back and returned as the
  // bridge address.
  if (!ec) socket->bind(Udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  const Udp::endpoint address = socket->local_endpoint(ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  // The tasks call the synchronous receive_from and send_to, so non-blocking mode is what keeps
  // them from stalling the executor thread.
  socket->non_blocking(true, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));

  auto state = std::make_shared<detail::BridgeState>();
  state->relay = relay;
  // One strand: the two tasks share the socket (one receives, one sends).
  auto strand = asio::make_strand(ex);
  // The tasks are detached, so nothing awaits them; their end shows only through the running
  // flags.
  asio::co_spawn(strand, bridge_outbound(socket, relay, peer, local_peer, state, options.poll), asio::detached);
  // The second task takes the socket and relay by move because the first task already holds its
  // own copies.
  asio::co_spawn(strand, bridge_inbound(std::move(socket), std::move(relay), peer, local_peer, state),
                 asio::detached);
  return std::pair{address, BridgeHandle(std::move(state))};
}

}  // namespace vonu_dozi_tunnel
