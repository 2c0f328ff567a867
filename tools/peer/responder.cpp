/*
 * Answers the first accepted handshake initiation on a UDP socket and hands that socket, a packet
 * device and optional mesh routing over to a tunnel. start() binds the socket and spawns
 * listen_loop() on the responder's strand. The loop drops everything but initiation datagrams and
 * answers them through the tunnel layer's trust and timestamp checks. It then opens a device
 * through options_.open_device, configures routing for a real device, spawns the tunnel and ends.
 * The handle and routing are published under mu_ for tunnel(), routing() and shutdown(), and
 * stopped_ decides which side undoes them when shutdown() races the setup.
 */
#include "tools/peer/responder.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "dozi-core/packet.hpp"
#include "dozi-tun/memory.hpp"
#include "dozi-tun/routing.hpp"
#include "dozi-tunnel/rekey.hpp"
#include "dozi-tunnel/trust.hpp"

namespace vonu_dozi_peer {

namespace core = vonu_dozi_core;
using vonu_dozi_common::IoError;
using vonu_dozi_log::Level;
using vonu_dozi_tunnel::endpoint_text;

namespace {

// Backs the default DeviceOpener. With real_tun it opens the platform's default device and
// flattens any error into text with its kind name; otherwise it makes an in-memory device named
// after the peer id.
std::expected<std::unique_ptr<vonu_dozi_tun::TunDevice>, std::string> open_device(bool real_tun,
                                                                                   const std::string& peer_id) {
  if (real_tun) {
    auto dev = vonu_dozi_tun::open_default();
    if (!dev) {
      return std::unexpected(
          fmt::format("{} (kind={})", dev.error().display(), vonu_dozi_common::kind_name(dev.error().kind)));
    }
    VD_LOG(Level::info, kTarget, "opened real OS TUN device", {"name", (*dev)->name()}, {"peer", peer_id});
    return std::move(*dev);
  }
  VD_LOG(Level::info, kTarget, "using in-memory TUN device", {"peer", peer_id});
  return std::make_unique<vonu_dozi_tun::InMemoryTun>(peer_id);
}

// Runs `f` on the pool when there is one, else right here.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> on_pool(asio::thread_pool* pool, F f) {
  // Without a pool the callable runs inline on the calling strand and blocks it for its whole run;
  // with a pool the coroutine suspends until a pool thread hands back the result.
  if (pool == nullptr) co_return f();
  co_return co_await vonu_dozi_common::run_blocking(*pool, std::move(f));
}

}  // namespace

// Fills in every hook the caller left empty, so listen_loop() and shutdown() can call open_device,
// configure and teardown without checking them. The trust object is built from the peer store
// here, once, and later shared with the tunnel.
Responder::Responder(Private, const asio::any_io_executor& ex, core::LocalKeyPair local,
                     kelm_pairing::peer_store::PeerStore store, ResponderOptions options)
    : strand_(asio::make_strand(ex)),
      socket_(ex),
      local_(std::move(local)),
      trust_(vonu_dozi_tunnel::PeerStoreTrust::from_store(std::move(store))),
      options_(std::move(options)) {
  if (!options_.open_device) {
    // real_tun is captured by value at construction, so changing options_.real_tun afterwards does
    // not change which device this default opens.
    options_.open_device = [real = options_.real_tun](const std::string& peer_id) {
      return open_device(real, peer_id);
    };
  }
  if (!options_.configure) {
    options_.configure = [](std::string_view iface, const vonu_dozi_tun::MeshAddresses& mesh) {
      return vonu_dozi_tun::routing::configure_interface(iface, mesh);
    };
  }
  if (!options_.teardown) {
    options_.teardown = [](std::string_view iface, const vonu_dozi_tun::MeshAddresses& mesh) {
      return vonu_dozi_tun::routing::teardown_interface(iface, mesh);
    };
  }
}

Responder::~Responder() = default;

std::expected<std::shared_ptr<Responder>, std::string> Responder::start(const asio::any_io_executor& ex,
                                                                        const Udp::endpoint& listen,
                                                                        core::LocalKeyPair local,
                                                                        kelm_pairing::peer_store::PeerStore store,
                                                                        ResponderOptions options) {
  // The socket keeps the plain executor: the tunnel that takes it over gives
  // each of its tasks a strand of its own.
  auto r = std::make_shared<Responder>(Private{}, ex, std::move(local), std::move(store), std::move(options));
  // Each step runs only if the previous one succeeded, so ec holds the first failure. bound_ is
  // read back from the socket, so a request for port 0 yields the port actually chosen.
  std::error_code ec;
  r->socket_.open(listen.protocol(), ec);
  if (!ec) r->socket_.bind(listen, ec);
  if (!ec) r->bound_ = r->socket_.local_endpoint(ec);
  if (ec) return std::unexpected(fmt::format("bind {}: {}", endpoint_text(listen), IoError::from_error_code(ec).display()));
  VD_LOG(Level::info, kTarget, "listening", {"addr", endpoint_text(r->bound_)});
  // The listening task runs on strand_, apart from the caller's thread; start() returns before any
  // datagram is read.
  asio::co_spawn(r->strand_, r->listen_loop(), asio::detached);
  return r;
}

// Each accessor returns a copy taken under mu_. Two separate calls can straddle a publish or a
// shutdown.
std::optional<vonu_dozi_tunnel::TunnelHandle> Responder::tunnel() const {
  std::lock_guard lock(mu_);
  return handle_;
}

std::optional<RoutingInfo> Responder::routing() const {
  std::lock_guard lock(mu_);
  return routing_;
}

// Only the first call does anything. stopped_ is set under mu_ and the published handle and
// routing are moved out, so the listen loop's later publish check sees the flag and cleans up its
// own tunnel instead. Teardown and stop run outside the lock.
void Responder::shutdown() {
  std::optional<vonu_dozi_tunnel::TunnelHandle> handle;
  std::optional<RoutingInfo> routing;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    handle = std::move(handle_);
    routing = std::move(routing_);
    // A moved-from optional may still hold a value, so both are reset explicitly, which makes
    // tunnel() and routing() return empty afterwards.
    handle_.reset();
    routing_.reset();
  }
  // Ends a receive in progress; the loop then sees the flag.
  asio::post(strand_, [self = shared_from_this()] {
    std::error_code ignored;
    self->socket_.cancel(ignored);
  });
  if (routing) {
    // Routing is torn down before the tunnel is stopped. A failed teardown is only logged, and the
    // tunnel is stopped anyway.
    auto down = options_.teardown(routing->iface, routing->mesh);
    if (!down) {
      VD_LOG(Level::warn, kTarget, "routing teardown failed (best-effort continuing)", {"iface", routing->iface},
             {"error", down.error().display()});
    } else {
      VD_LOG(Level::info, kTarget, "mesh routing torn down", {"iface", routing->iface});
    }
  }
  if (handle) handle->stop();
}

// Loops until one initiation is accepted and a tunnel is spawned, then returns. Every other
// datagram, a receive error, a refused initiation or a failed device open sends it back to
// waiting.
asio::awaitable<void> Responder::listen_loop() {
  auto self = shared_from_this();
  std::array<uint8_t, vonu_dozi_tunnel::kPacketBufferSize> buf{};
  // Initiation timestamps accepted so far, handed on to the tunnel.
  vonu_dozi_tunnel::TimestampTable timestamps;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // The flag is checked before each receive. After shutdown() cancels the pending receive, the
      // aborted receive continues to this point and the loop ends.
      if (stopped_) co_return;
    }
    Udp::endpoint from;
    std::error_code ec;
    const size_t n =
        co_await socket_.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) continue;
    if (ec) {
      VD_LOG(Level::warn, kTarget, "udp recv error", {"error", IoError::from_error_code(ec).display()});
      continue;
    }
    const vonu_dozi_crypto::ByteSpan datagram(buf.data(), n);
    // The first byte is the message kind. An empty datagram is ignored before it is indexed.
    if (n == 0 || datagram[0] != core::kKindInitiation) {
      VD_LOG(Level::trace, kTarget, "ignoring datagram while no tunnel runs", {"from", endpoint_text(from)},
             {"bytes", n});
      continue;
    }
    // The response goes out on socket_ from this call, and timestamps is updated here; the same
    // table is later passed to the tunnel.
    auto accepted = co_await vonu_dozi_tunnel::answer_initiation(datagram, from, local_, std::nullopt, *trust_,
                                                                 socket_, timestamps);
    if (!accepted) {
      VD_LOG(Level::warn, kTarget, "refusing handshake initiation", {"from", endpoint_text(from)},
             {"error", accepted.error().display()});
      continue;
    }
    // The peer id is the hex form of the initiator's static key. The default in-memory device is
    // named after it.
    const std::string peer_id = kelm_pairing::peer_store::pk_to_hex(accepted->initiator_static);
    VD_LOG(Level::info, kTarget, "answered handshake initiation", {"from", endpoint_text(from)}, {"peer", peer_id});

    auto device = options_.open_device(peer_id);
    if (!device) {
      // The initiator holds keys for a tunnel that is not there; its next
      // initiation tries again.
      VD_LOG(Level::error, kTarget, "cannot open the TUN device; no tunnel started", {"error", device.error()});
      continue;
    }

    std::optional<RoutingInfo> routing;
    // Routing is set up only for a real device. The mesh addresses are allocated from the local
    // and the initiator's static keys.
    if (options_.real_tun) {
      RoutingInfo info{std::string((*device)->name()),
                       vonu_dozi_tun::allocate(local_.public_key, accepted->initiator_static)};
      // With a blocking pool configured, configure runs on it rather than on the strand. info is
      // captured by reference, which holds because the coroutine awaits the result before info
      // leaves scope.
      auto configured = co_await on_pool(options_.tunnel.blocking_pool, [this, &info] {
        return options_.configure(info.iface, info.mesh);
      });
      // A routing failure does not stop the tunnel. routing stays empty, so shutdown() will not
      // try to tear it down.
      if (!configured) {
        VD_LOG(Level::warn, kTarget, "routing configure failed; continuing with unrouted TUN",
               {"error", configured.error().display()});
      } else {
        VD_LOG(Level::info, kTarget, "configured mesh routing", {"iface", info.iface},
               {"local", info.mesh.local.to_string()}, {"peer", info.mesh.peer.to_string()});
        routing = std::move(info);
      }
    }

    // This is a copy of the caller's tunnel options with two overrides. follow_initiator lets the
    // tunnel move to the address each later initiation comes from. The accepted timestamps carry
    // over, so the tunnel also refuses a replayed initiation.
    vonu_dozi_tunnel::TunnelOptions tunnel_options = options_.tunnel;
    tunnel_options.follow_initiator = true;
    tunnel_options.accepted_timestamps = timestamps;
    // socket_ is moved into the tunnel here. From this point the responder no longer receives on
    // it, which is why the loop returns below.
    auto handle = vonu_dozi_tunnel::Tunnel::spawn(std::move(accepted->keys), local_.clone(),
                                                  accepted->initiator_static, trust_, std::move(*device),
                                                  std::move(socket_), from, tunnel_options);
    VD_LOG(Level::info, kTarget, "tunnel started", {"peer", endpoint_text(from)});

    // Publishing under mu_ keeps it from interleaving with shutdown(). Either shutdown() sees the
    // handle and cleans up, or this code sees stopped_ and does the cleanup itself.
    bool late = false;
    {
      std::lock_guard lock(mu_);
      late = stopped_;
      if (!late) {
        handle_ = handle;
        routing_ = routing;
      }
    }
    if (late) {
      // shutdown() ran while the tunnel was being set up.
      if (routing) (void)options_.teardown(routing->iface, routing->mesh);
      handle.stop();
    }
    // There is one tunnel per responder. After the first accepted peer the loop ends, and that
    // tunnel answers any further initiations.
    co_return;
  }
}

// Help text for the peer tool, with the default listen address filled in from kDefaultListen.
std::string usage() {
  return fmt::format(
      "vonu-dozi-peer: the answering side of a Vonu Dozi tunnel\n"
      "\n"
      "Usage:\n"
      "  vonu-dozi-peer [--listen ADDR:PORT]   answer handshakes from paired peers (default {})\n"
      "  vonu-dozi-peer --help                 show this help\n"
      "\n"
      "It reads the same peer store and own key as vonu-dozi and answers initiations only from\n"
      "paired peers. The first peer to connect gets a tunnel: an in-memory device, or with\n"
      "VONU_DOZI_USE_REAL_TUN=1 a real one with mesh routing, torn down on SIGINT or SIGTERM.\n"
      "\n"
      "Environment: SPDLOG_LEVEL (log filter), XDG_DATA_HOME / HOME (where the peer store is found),\n"
      "VONU_DOZI_USE_REAL_TUN, VONU_DOZI_RELAY_HOST and VONU_DOZI_RELAY_PK_HEX (when both are set it\n"
      "also attaches to that relay and answers initiations that arrive through it, reattaching\n"
      "with a growing pause when the relay connection is lost).\n",
      kDefaultListen);
}

}  // namespace vonu_dozi_peer
