/*
 * Carries datagrams between a relay connection and the local answering socket. start() builds the
 * link and spawns run() on its strand; run() connects with doubling back-off, publishes the
 * connection in relay_ under mu_, and for each inbound payload from an accepted key gets or makes
 * a per-key loopback socket through port_for() and sends the payload from it to the answering
 * address. Each new socket gets a to_peer() loop that sends whatever the answering address returns
 * there to the relay under that socket's key. shutdown() sets stopped_, interrupts the current
 * connection, then on the strand cancels the back-off wait and closes every port.
 */
#include "tools/peer/relay_link.hpp"

#include <fmt/format.h>

#include "common/io_error.hpp"
#include "common/log.hpp"
#include "dozi-tunnel/rekey.hpp"
#include "pairing/peer_store.hpp"
#include "tools/peer/responder.hpp"

namespace vonu_dozi_peer {

using vonu_dozi_common::IoError;
using vonu_dozi_crypto::Key32;
using vonu_dozi_log::Level;
using vonu_dozi_tunnel::endpoint_text;

namespace {

std::string relay_text(const vonu_dozi_app::commands::RelayConfig& relay) {
  return fmt::format("{}:{}", relay.addr.address().to_string(), relay.addr.port());
}

std::string ms_text(std::chrono::milliseconds d) { return fmt::format("{}ms", d.count()); }

}  // namespace

// One relayed peer's loopback port: its payloads leave from here towards the
// answering socket, and what comes back here goes to its key.
struct RelayLink::PeerPort {
  // The socket is only tied to the executor here; port_for() opens and binds it.
  PeerPort(const asio::any_io_executor& ex, const Key32& k) : key(k), socket(ex) {}
  Key32 key;
  Udp::socket socket;  // used on the link's strand only
};

Udp::endpoint loopback_target(const Udp::endpoint& bound) {
  if (!bound.address().is_unspecified()) return bound;
  if (bound.address().is_v6()) return Udp::endpoint(asio::ip::address_v6::loopback(), bound.port());
  return Udp::endpoint(asio::ip::address_v4::loopback(), bound.port());
}

// The Private tag keeps construction to start() while still letting make_shared reach a public
// constructor; strand_ is declared before backoff_timer_, so the timer is bound to an already
// built strand.
RelayLink::RelayLink(Private, const asio::any_io_executor& ex, vonu_dozi_app::commands::RelayConfig relay,
                     vonu_dozi_core::LocalKeyPair local, const Udp::endpoint& answering, PeerFilter accept,
                     RelayLinkOptions options)
    : strand_(asio::make_strand(ex)),
      relay_config_(relay),
      local_(std::move(local)),
      answering_(loopback_target(answering)),
      accept_(std::move(accept)),
      options_(options),
      backoff_timer_(strand_) {}

RelayLink::~RelayLink() = default;

std::shared_ptr<RelayLink> RelayLink::start(const asio::any_io_executor& ex,
                                            vonu_dozi_app::commands::RelayConfig relay,
                                            vonu_dozi_core::LocalKeyPair local, const Udp::endpoint& answering,
                                            PeerFilter accept, RelayLinkOptions options) {
  auto link = std::make_shared<RelayLink>(Private{}, ex, relay, std::move(local), answering, std::move(accept),
                                          options);
  // Spawned after construction because run() needs shared_from_this(), which only works once a
  // shared_ptr owns the link; run() holds that pointer, so the link outlives the caller dropping
  // it.
  asio::co_spawn(link->strand_, link->run(), asio::detached);
  return link;
}

bool RelayLink::attached() const {
  std::lock_guard lock(mu_);
  return relay_ != nullptr;
}

size_t RelayLink::peer_ports() const {
  std::lock_guard lock(mu_);
  return port_count_;
}

void RelayLink::shutdown() {
  // exchange() makes every call after the first a no-op.
  if (stopped_.exchange(true)) return;
  std::shared_ptr<vonu_dozi_tunnel::RelayTunnel> relay;
  {
    std::lock_guard lock(mu_);
    // The connection is copied under mu_ and interrupted outside it, so the lock is never held
    // across the call.
    relay = relay_;
  }
  if (relay) relay->interrupt();
  // The timer and ports_ are strand-only, so their teardown is posted; closing a socket aborts its
  // pending receive, and to_peer() returns on operation_aborted or bad_descriptor.
  asio::post(strand_, [self = shared_from_this()] {
    self->backoff_timer_.cancel();
    for (auto& [key, port] : self->ports_) {
      std::error_code ignored;
      port->socket.close(ignored);
    }
  });
}

asio::awaitable<void> RelayLink::pause(std::chrono::milliseconds d) {
  // shutdown() cancels the wait on this strand; a stop that came first is
  // seen here.
  if (stopped_.load()) co_return;
  backoff_timer_.expires_after(d);
  std::error_code ignored;
  // A cancel only ends the wait early; the error is ignored and run() checks stopped_ next.
  co_await backoff_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

std::shared_ptr<RelayLink::PeerPort> RelayLink::port_for(const Key32& key) {
  // An existing port is reused, so a key keeps one source address across datagrams and reattaches.
  if (auto it = ports_.find(key); it != ports_.end()) return it->second;
  auto port = std::make_shared<PeerPort>(strand_, key);
  std::error_code ec;
  // The port takes the answering address's family so that async_send_to() towards it works.
  const auto loopback = answering_.address().is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                                     : asio::ip::address(asio::ip::address_v4::loopback());
  port->socket.open(loopback.is_v6() ? Udp::v6() : Udp::v4(), ec);
  if (!ec) port->socket.bind(Udp::endpoint(loopback, 0), ec);
  // On failure nothing is stored and null is returned; run() then drops that payload, and the next
  // payload from the key tries again.
  if (ec) {
    VD_LOG(Level::warn, kTarget, "relay: cannot open a loopback port for a peer",
           {"peer", kelm_pairing::peer_store::pk_to_hex(key)}, {"error", IoError::from_error_code(ec).display()});
    return nullptr;
  }
  VD_LOG(Level::debug, kTarget, "relay: peer port opened", {"peer", kelm_pairing::peer_store::pk_to_hex(key)},
         {"port", endpoint_text(port->socket.local_endpoint(ec))});
  ports_.emplace(key, port);
  {
    std::lock_guard lock(mu_);
    // ports_ is strand-only, so its size is mirrored under mu_ for peer_ports() callers on other
    // threads.
    port_count_ = ports_.size();
  }
  // One receive loop per port, started only when the port is first made.
  asio::co_spawn(strand_, to_peer(port), asio::detached);
  return port;
}

asio::awaitable<void> RelayLink::to_peer(std::shared_ptr<PeerPort> port) {
  // Keeps the link alive while this loop runs.
  auto self = shared_from_this();
  std::array<uint8_t, vonu_dozi_tunnel::kPacketBufferSize> buf{};
  while (!stopped_.load()) {
    Udp::endpoint from;
    std::error_code ec;
    const size_t n = co_await port->socket.async_receive_from(asio::buffer(buf), from,
                                                              asio::redirect_error(asio::use_awaitable, ec));
    // Ends on stop or a closed socket; other receive errors are logged and the loop keeps
    // receiving.
    if (stopped_.load() || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) {
      VD_LOG(Level::warn, kTarget, "relay: recv error on peer port", {"error", IoError::from_error_code(ec).display()});
      continue;
    }
    // An exact endpoint match, which is why answering_ went through loopback_target().
    if (from != answering_) continue;  // only the answering socket speaks for this host
    std::shared_ptr<vonu_dozi_tunnel::RelayTunnel> relay;
    {
      std::lock_guard lock(mu_);
      relay = relay_;
    }
    // Between connections relay_ is null, and datagrams are dropped rather than queued.
    if (!relay) {
      VD_LOG(Level::debug, kTarget, "relay: not attached, dropping datagram",
             {"peer", kelm_pairing::peer_store::pk_to_hex(port->key)});
      continue;
    }
    auto sent = relay->send_packet(port->key, std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(n)));
    if (!sent) VD_LOG(Level::debug, kTarget, "relay: send_packet failed", {"error", sent.error().display()});
  }
}

asio::awaitable<void> RelayLink::run() {
  auto self = shared_from_this();
  const std::string where = relay_text(relay_config_);
  // With the defaults the pauses run 1000, 2000, 4000, 8000 and 16000 ms, and then stay at 30000
  // ms, since 32000 is capped.
  auto backoff = options_.first_backoff;
  while (!stopped_.load()) {
    auto connected =
        co_await vonu_dozi_tunnel::RelayTunnel::connect(relay_config_.addr, local_, relay_config_.relay_pk, options_.relay);
    // A shutdown during connect is seen here before anything is published.
    if (stopped_.load()) break;
    if (!connected) {
      VD_LOG(Level::warn, kTarget, "relay attach failed; retrying", {"relay", where},
             {"error", connected.error().display()}, {"retry_in", ms_text(backoff)});
      co_await pause(backoff);
      backoff = std::min(backoff * 2, options_.max_backoff);
      continue;
    }
    // Shared so that shutdown() and to_peer() can hold it while run() drops its own reference.
    std::shared_ptr<vonu_dozi_tunnel::RelayTunnel> relay = std::move(*connected);
    // Logged before attached() can answer true, so the log never lags it.
    VD_LOG(Level::info, kTarget, "relay attached", {"relay", where});
    {
      std::lock_guard lock(mu_);
      relay_ = relay;
    }
    // A successful attach restarts the back-off at first_backoff.
    backoff = options_.first_backoff;
    // A shutdown that ran before relay_ was set found nothing to interrupt, so that interrupt is
    // done here.
    if (stopped_.load()) relay->interrupt();

    // Loops until next_event yields nothing; any event that is not Unreachable is taken as
    // Inbound.
    while (auto event = co_await relay->next_event(&stopped_)) {
      if (const auto* u = std::get_if<vonu_dozi_tunnel::RelayEvent::Unreachable>(&event->v)) {
        VD_LOG(Level::debug, kTarget, "relay: peer unreachable", {"peer", kelm_pairing::peer_store::pk_to_hex(u->to)});
        continue;
      }
      auto& in = std::get<vonu_dozi_tunnel::RelayEvent::Inbound>(event->v);
      // Checked before port_for(), so an unpaired key never gets a socket.
      if (!accept_(in.from)) {
        VD_LOG(Level::debug, kTarget, "relay: dropping datagram from an unpaired key",
               {"from", kelm_pairing::peer_store::pk_to_hex(in.from)});
        continue;
      }
      auto port = port_for(in.from);
      if (!port) continue;
      std::error_code ec;
      // Sent from the peer's own port, so the answering socket sees one stable loopback address
      // per relayed peer.
      co_await port->socket.async_send_to(asio::buffer(in.payload), answering_,
                                          asio::redirect_error(asio::use_awaitable, ec));
      // After a stop, send errors are expected because the ports are being closed, so they are not
      // logged.
      if (ec && !stopped_.load()) {
        VD_LOG(Level::warn, kTarget, "relay: forward to answering socket failed",
               {"error", IoError::from_error_code(ec).display()});
      }
    }
    {
      std::lock_guard lock(mu_);
      // Cleared first so attached() turns false and to_peer() stops handing datagrams to the
      // closing connection.
      relay_.reset();
    }
    relay.reset();
    if (stopped_.load()) break;
    VD_LOG(Level::warn, kTarget, "relay connection lost; reattaching", {"relay", where},
           {"retry_in", ms_text(backoff)});
    // Reattaches after a pause; the ports in ports_ and their loops survive.
    co_await pause(backoff);
    backoff = std::min(backoff * 2, options_.max_backoff);
  }
  VD_LOG(Level::debug, kTarget, "relay link ended", {"relay", where});
}

}  // namespace vonu_dozi_peer
