#include "dozi-tunnel/tunnel.hpp"

#include <poll.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "dozi-core/packet.hpp"
#include "dozi-tun/memory.hpp"

namespace vonu_dozi_tunnel {

namespace core = vonu_dozi_core;
using vonu_dozi_common::IoError;
using vonu_dozi_common::IoKind;
using vonu_dozi_log::Level;
using vonu_dozi_tun::TunDevice;
using Clock = TaskAlarm::Clock;

void Signal::raise() {
  flag_.store(true, std::memory_order_relaxed);
  std::vector<std::shared_ptr<TaskAlarm>> live;
  {
    std::lock_guard lock(mu_);
    for (const auto& w : alarms_) {
      if (auto a = w.lock()) live.push_back(std::move(a));
    }
  }
  for (const auto& a : live) a->ring();
}

void Signal::subscribe(std::weak_ptr<TaskAlarm> alarm) {
  std::lock_guard lock(mu_);
  std::erase_if(alarms_, [](const std::weak_ptr<TaskAlarm>& w) { return w.expired(); });
  alarms_.push_back(std::move(alarm));
}

void TunnelHandle::request_rekey() const {
  rekey_request_->store(true);
  rekey_wake_->raise();
}

namespace {

// Packets are read at this offset so they are sealed in place behind the
// transport header; the tag follows them.
constexpr size_t kSealBufferSize = core::kTransportHeaderSize + kPacketBufferSize + vonu_dozi_crypto::kTagLen;
// A task that keeps finding work yields to the runtime after this many packets,
// so a busy direction never starves the other tasks of a worker thread.
constexpr unsigned kBurst = 32;

// The device and the locks that serialise its readers and its writers. The
// devices allow one read and one write at the same time.
struct DeviceBox {
  explicit DeviceBox(std::unique_ptr<TunDevice> d) : dev(std::move(d)) {}
  std::unique_ptr<TunDevice> dev;
  std::mutex read_mu;
  std::mutex write_mu;
};

// Trusts nobody; stands in for a missing PeerTrust.
class NoTrust final : public core::PeerTrust {
 public:
  bool is_trusted(const vonu_dozi_crypto::Key32&) const override { return false; }
};

// Send errors after which the next packet may well go through: the route or
// the peer is away for now, or the kernel is short of buffers.
bool is_transient_send_error(const std::error_code& ec) {
  if (ec.category() != asio::error::get_system_category() && ec.category() != std::system_category() &&
      ec.category() != std::generic_category()) {
    return false;
  }
  switch (ec.value()) {
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
    case ENOBUFS:
    case EAGAIN:
    case ECONNREFUSED:
      return true;
    default:
      return false;
  }
}

bool would_block(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Watches a device's readiness descriptor, which stays the device's: it is
// released, never closed, when the watch ends, and the watch ends before the
// device is dropped (it is declared after the device's holder).
class ReadinessWatch {
 public:
  ReadinessWatch(const TaskAlarm::Strand& strand, int fd) : sd_(strand) {
    std::error_code ec;
    sd_.assign(fd, ec);
    if (ec) {
      VD_LOG(Level::debug, kTunnelTarget, "cannot watch tun readiness; polling it instead",
             {"error", IoError::from_error_code(ec).display()});
    }
  }
  ~ReadinessWatch() {
    if (sd_.is_open()) sd_.release();
  }
  ReadinessWatch(const ReadinessWatch&) = delete;
  ReadinessWatch& operator=(const ReadinessWatch&) = delete;

  bool active() const { return sd_.is_open(); }

  // Until the descriptor is readable or the alarm rings. False when the wait
  // itself failed (the caller then pauses instead).
  asio::awaitable<bool> wait(TaskAlarm& alarm) {
    if (!alarm.arm(TaskAlarm::kNever)) co_return true;
    std::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_initiate<decltype(token), void(std::error_code)>(
        [this, &alarm](auto handler) {
          sd_.async_wait(asio::posix::descriptor_base::wait_read,
                         asio::bind_cancellation_slot(alarm.slot(), std::move(handler)));
          // The reactor reports edges: a packet that arrived after the last
          // read found the queue empty but before the wait was registered
          // raised its edge unseen, so look once more now that it is.
          pollfd p{sd_.native_handle(), POLLIN, 0};
          if (::poll(&p, 1, 0) > 0) alarm.fire();
        },
        token);
    alarm.disarm();
    co_return !ec || ec == asio::error::operation_aborted;
  }

 private:
  asio::posix::stream_descriptor sd_;
};

// Where a tunnel that follows its initiator sends (TunnelOptions::
// follow_initiator): udp_to_tun moves it when it answers an initiation from a
// new address; the other tasks read it. The version lets tun_to_udp notice a
// move with one atomic load per packet. Safe from any thread.
class FollowedPeer {
 public:
  explicit FollowedPeer(const Udp::endpoint& ep) : ep_(ep) {}

  uint64_t version() const { return version_.load(std::memory_order_acquire); }
  Udp::endpoint get() const {
    std::lock_guard lock(mu_);
    return ep_;
  }
  // False when the peer is already there.
  bool move_to(const Udp::endpoint& ep) {
    std::lock_guard lock(mu_);
    if (ep == ep_) return false;
    ep_ = ep;
    version_.fetch_add(1, std::memory_order_release);
    return true;
  }

 private:
  mutable std::mutex mu_;
  Udp::endpoint ep_;
  std::atomic<uint64_t> version_{0};
};

struct TunToUdp {
  std::shared_ptr<TaskAlarm> alarm;
  std::shared_ptr<Signal> stop;
  std::shared_ptr<SharedBundle> bundle;
  std::shared_ptr<DeviceBox> device;
  std::shared_ptr<Udp::socket> socket;
  Udp::endpoint peer;
  TunnelOptions options;
  std::shared_ptr<FollowedPeer> follow;  // null unless following the initiator
};

asio::awaitable<TunnelResult<void>> tun_to_udp(TunToUdp t) {
  t.stop->subscribe(t.alarm);
  auto buf = std::make_shared<std::array<uint8_t, kSealBufferSize>>();
  const std::span<uint8_t> packet_area(buf->data() + core::kTransportHeaderSize, kPacketBufferSize);
  const int fd = t.device->dev->readiness_fd();
  std::optional<ReadinessWatch> watch;
  if (fd >= 0) watch.emplace(t.alarm->strand(), fd);
  const bool readiness = watch && watch->active();
  // The in-memory device never blocks, so it is read right here: a trip
  // through the blocking pool for each 5 ms retry would cost an idle tunnel
  // two thread wake-ups per retry.
  const bool read_inline = readiness || !t.options.blocking_pool ||
                           dynamic_cast<const vonu_dozi_tun::InMemoryTun*>(t.device->dev.get()) != nullptr;
  const auto read_here = [&] {
    std::lock_guard lock(t.device->read_mu);
    return t.device->dev->read_packet(packet_area);
  };

  // The pool's job holds the device and buffer itself, so neither can go
  // away under a read that outlives this frame.
  const auto pool_read = [device = t.device, buf] {
    std::lock_guard lock(device->read_mu);
    return device->dev->read_packet(std::span<uint8_t>(buf->data() + core::kTransportHeaderSize, kPacketBufferSize));
  };

  unsigned burst = 0;
  bool send_failing = false;
  uint64_t peer_version = 0;
  for (;;) {
    if (t.stop->is_set()) co_return TunnelResult<void>{};
    if (++burst == kBurst) {
      burst = 0;
      co_await asio::post(t.alarm->strand(), asio::use_awaitable);
    }

    std::expected<size_t, IoError> r;
    if (read_inline) {
      r = read_here();
    } else {
      try {
        r = co_await vonu_dozi_common::run_blocking(*t.options.blocking_pool, pool_read);
      } catch (const std::exception& e) {
        co_return std::unexpected(TunnelError::io(IoError::custom(IoKind::Other, e.what())));
      } catch (...) {
        co_return std::unexpected(TunnelError::io(IoError::custom(IoKind::Other, "blocking tun read failed")));
      }
    }
    if (!r) {
      if (r.error().kind == IoKind::WouldBlock) {
        if (!readiness || !co_await watch->wait(*t.alarm)) {
          co_await t.alarm->sleep_until(Clock::now() + t.options.tun_retry);
        }
        continue;
      }
      if (r.error().kind == IoKind::NotConnected) co_return TunnelResult<void>{};  // the device was closed
      co_return std::unexpected(TunnelError::io(std::move(r.error())));
    }
    const size_t n = *r;
    if (n == 0) continue;

    auto sealed = t.bundle->with(
        [&](core::SessionBundle& b) { return b.encrypt_into(packet_area.first(n), std::span<uint8_t>(*buf)); });
    if (!sealed) {
      VD_LOG(Level::trace, kTunnelTarget, "outbound encrypt skipped (no session yet?)",
             {"error", sealed.error().display()});
      continue;
    }

    if (t.follow && t.follow->version() != peer_version) {
      peer_version = t.follow->version();
      t.peer = t.follow->get();
    }
    const auto datagram = asio::buffer(buf->data(), *sealed);
    std::error_code ec;
    t.socket->send_to(datagram, t.peer, 0, ec);
    if (would_block(ec)) {
      ec.clear();
      co_await t.socket->async_send_to(datagram, t.peer, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      if (!is_transient_send_error(ec)) co_return std::unexpected(TunnelError::io(IoError::from_error_code(ec)));
      // The packet is lost, as on any congested or broken path; the next one
      // is tried. Only the first failure of a run is a warning.
      VD_LOG(send_failing ? Level::trace : Level::warn, kTunnelTarget, "udp send failed; dropping packet",
             {"peer", endpoint_text(t.peer)}, {"error", IoError::from_error_code(ec).display()});
      send_failing = true;
      continue;
    }
    send_failing = false;
  }
}

struct UdpToTun {
  std::shared_ptr<TaskAlarm> alarm;
  std::shared_ptr<Signal> stop;
  std::shared_ptr<SharedBundle> bundle;
  std::shared_ptr<DeviceBox> device;
  std::shared_ptr<Udp::socket> socket;
  LocalKeyPair local;
  Key32 peer_static;
  std::shared_ptr<const core::PeerTrust> trust;
  ResponseSender responses;
  TunnelOptions options;
  std::shared_ptr<FollowedPeer> follow;  // null unless following the initiator
};

asio::awaitable<void> udp_to_tun(UdpToTun t) {
  t.stop->subscribe(t.alarm);
  std::array<uint8_t, kPacketBufferSize> datagram_buf{};
  std::array<uint8_t, kPacketBufferSize> packet_buf{};
  TimestampTable timestamps = t.options.accepted_timestamps;

  unsigned burst = 0;
  for (;;) {
    if (t.stop->is_set()) {
      t.responses.close();
      co_return;
    }
    if (++burst == kBurst) {
      burst = 0;
      co_await asio::post(t.alarm->strand(), asio::use_awaitable);
    }

    Udp::endpoint from;
    std::error_code ec;
    size_t n = t.socket->receive_from(asio::buffer(datagram_buf), from, 0, ec);
    if (would_block(ec)) {
      if (!t.alarm->arm(Clock::now() + t.options.udp_poll)) continue;
      ec.clear();
      n = co_await t.socket->async_receive_from(
          asio::buffer(datagram_buf), from,
          asio::bind_cancellation_slot(t.alarm->slot(), asio::redirect_error(asio::use_awaitable, ec)));
      t.alarm->disarm();
      if (ec == asio::error::operation_aborted) continue;  // poll period over, or woken
    }
    if (ec) {
      VD_LOG(Level::warn, kTunnelTarget, "udp recv error", {"error", IoError::from_error_code(ec).display()});
      continue;
    }

    const vonu_dozi_crypto::ByteSpan datagram(datagram_buf.data(), n);
    switch (n == 0 ? 0 : datagram[0]) {
      case core::kKindInitiation: {
        auto keys = co_await handle_incoming_initiation(datagram, from, t.local, t.peer_static, *t.trust, *t.socket,
                                                        timestamps);
        if (!keys) {
          VD_LOG(Level::warn, kTunnelTarget, "rejecting peer rekey initiation", {"from", endpoint_text(from)},
                 {"error", keys.error().display()});
          break;
        }
        auto session = core::Session::from_keys(*keys);
        t.bundle->with([&](core::SessionBundle& b) { b.install(std::move(session)); });
        VD_LOG(Level::info, kTunnelTarget, "peer-initiated rekey: new session swapped in",
               {"from", endpoint_text(from)});
        if (t.follow && t.follow->move_to(from)) {
          VD_LOG(Level::info, kTunnelTarget, "following the peer to its new address", {"peer", endpoint_text(from)});
        }
        break;
      }
      case core::kKindResponse: {
        auto response = core::MessageResponse::decode(datagram);
        if (!response) {
          VD_LOG(Level::trace, kTunnelTarget, "malformed MessageResponse", {"error", response.error().display()});
        } else if (!t.responses.send(*response)) {
          VD_LOG(Level::trace, kTunnelTarget, "rekey driver gone; dropping unexpected MessageResponse");
        }
        break;
      }
      case core::kKindCookieReply:
        VD_LOG(Level::trace, kTunnelTarget, "ignoring CookieReply (not implemented)");
        break;
      case core::kKindTransport: {
        if (auto view = core::TransportView::parse(datagram); !view) {
          VD_LOG(Level::trace, kTunnelTarget, "malformed transport packet", {"error", view.error().display()});
          break;
        }
        auto opened = t.bundle->with(
            [&](core::SessionBundle& b) { return b.decrypt_datagram(datagram, std::span<uint8_t>(packet_buf)); });
        if (!opened) {
          VD_LOG(Level::trace, kTunnelTarget, "decrypt failed; dropping packet", {"error", opened.error().display()});
          break;
        }
        std::expected<size_t, IoError> written;
        {
          std::lock_guard lock(t.device->write_mu);
          written = t.device->dev->write_packet(std::span<const uint8_t>(packet_buf.data(), *opened));
        }
        if (!written) {
          VD_LOG(Level::warn, kTunnelTarget, "tun write error", {"error", written.error().display()});
        }
        break;
      }
      default:
        VD_LOG(Level::trace, kTunnelTarget, fmt::format("ignoring non-WG UDP packet of {} bytes", n));
        break;
    }
  }
}

struct RekeyDriver {
  std::shared_ptr<TaskAlarm> alarm;
  std::shared_ptr<Signal> stop;
  std::shared_ptr<Signal> wake;
  std::shared_ptr<std::atomic<bool>> rekey_request;
  std::shared_ptr<SharedBundle> bundle;
  std::shared_ptr<Udp::socket> socket;
  LocalKeyPair local;
  Key32 peer_static;
  Udp::endpoint peer;
  ResponseReceiver responses;
  TunnelOptions options;
  std::shared_ptr<FollowedPeer> follow;  // null unless following the initiator
};

asio::awaitable<void> rekey_driver(RekeyDriver t) {
  t.stop->subscribe(t.alarm);
  t.wake->subscribe(t.alarm);
  std::string peer = endpoint_text(t.peer);
  for (;;) {
    if (t.stop->is_set()) co_return;
    const auto deadline = Clock::now() + t.options.rekey_period;
    while (!t.stop->is_set() && !t.wake->take() && Clock::now() < deadline) {
      co_await t.alarm->sleep_until(deadline);
    }
    if (t.stop->is_set()) co_return;

    const bool due = t.bundle->with([](core::SessionBundle& b) { return b.should_rekey(); });
    // The request flag is read and cleared only when the session is not due.
    if (!due && !t.rekey_request->exchange(false)) {
      t.bundle->with([](core::SessionBundle& b) { b.prune_previous(); });
      continue;
    }
    if (t.follow) {
      t.peer = t.follow->get();
      peer = endpoint_text(t.peer);
    }
    VD_LOG(Level::info, kTunnelTarget, "rekey driver: initiating fresh handshake", {"peer", peer});
    auto keys = co_await rekey_outbound(t.local, t.peer_static, t.peer, *t.socket, t.responses,
                                        t.options.rekey_response_wait);
    if (!keys) {
      VD_LOG(Level::warn, kTunnelTarget, "rekey driver: rekey failed", {"peer", peer},
             {"error", keys.error().display()});
      continue;
    }
    auto session = core::Session::from_keys(*keys);
    t.bundle->with([&](core::SessionBundle& b) { b.install(std::move(session)); });
    VD_LOG(Level::info, kTunnelTarget, "rekey driver: new session swapped in", {"peer", peer});
  }
}

void log_task_exception(std::string_view task, std::exception_ptr ep) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  VD_LOG(Level::error, kTunnelTarget, "tunnel task failed", {"task", task}, {"error", what});
}

}  // namespace

TunnelHandle Tunnel::spawn(SessionKeys keys, LocalKeyPair local, Key32 peer_static,
                           std::shared_ptr<const core::PeerTrust> trust, std::unique_ptr<TunDevice> tun,
                           Udp::socket socket, Udp::endpoint peer, TunnelOptions options) {
  return spawn_with_bundle(core::SessionBundle(core::Session::from_keys(keys)), std::move(local), peer_static,
                           std::move(trust), std::move(tun), std::move(socket), peer, options);
}

TunnelHandle Tunnel::spawn_with_bundle(core::SessionBundle bundle, LocalKeyPair local, Key32 peer_static,
                                       std::shared_ptr<const core::PeerTrust> trust, std::unique_ptr<TunDevice> tun,
                                       Udp::socket socket, Udp::endpoint peer, TunnelOptions options) {
  std::error_code ec;
  socket.non_blocking(true, ec);  // an unusable socket shows up as receive and send errors
  const auto ex = socket.get_executor();
  if (!trust) trust = std::make_shared<NoTrust>();

  TunnelHandle h;
  h.stop_ = std::make_shared<Signal>();
  h.rekey_request_ = std::make_shared<std::atomic<bool>>(false);
  h.rekey_wake_ = std::make_shared<Signal>();
  h.bundle_ = std::make_shared<SharedBundle>(std::move(bundle));
  h.tasks_ = std::make_shared<detail::TaskStates>();
  for (auto& r : h.tasks_->running) r.store(true);

  auto device = std::make_shared<DeviceBox>(std::move(tun));
  auto shared_socket = std::make_shared<Udp::socket>(std::move(socket));
  auto driver_alarm = TaskAlarm::create(ex);
  auto follow = options.follow_initiator ? std::make_shared<FollowedPeer>(peer) : nullptr;
  auto [responses_tx, responses_rx] = response_channel(driver_alarm);

  const auto finished = [tasks = h.tasks_](TunnelTask task) {
    tasks->running[static_cast<size_t>(task)].store(false, std::memory_order_release);
  };

  auto a1 = TaskAlarm::create(ex);
  auto s1 = a1->strand();
  asio::co_spawn(s1,
                 tun_to_udp(TunToUdp{std::move(a1), h.stop_, h.bundle_, device, shared_socket, peer, options, follow}),
                 [finished](std::exception_ptr ep, TunnelResult<void> r) {
                   if (ep) {
                     log_task_exception("tun_to_udp", ep);
                   } else if (!r) {
                     VD_LOG(Level::warn, kTunnelTarget, "tun_to_udp terminated", {"error", r.error().display()});
                   }
                   finished(TunnelTask::TunToUdp);
                 });

  auto a2 = TaskAlarm::create(ex);
  auto s2 = a2->strand();
  asio::co_spawn(s2,
                 udp_to_tun(UdpToTun{std::move(a2), h.stop_, h.bundle_, std::move(device), shared_socket,
                                     local.clone(), peer_static, std::move(trust), std::move(responses_tx), options,
                                     follow}),
                 [finished](std::exception_ptr ep) {
                   if (ep) log_task_exception("udp_to_tun", ep);
                   finished(TunnelTask::UdpToTun);
                 });

  auto s3 = driver_alarm->strand();
  asio::co_spawn(s3,
                 rekey_driver(RekeyDriver{std::move(driver_alarm), h.stop_, h.rekey_wake_, h.rekey_request_,
                                          h.bundle_, std::move(shared_socket), std::move(local), peer_static, peer,
                                          std::move(responses_rx), options, std::move(follow)}),
                 [finished](std::exception_ptr ep) {
                   if (ep) log_task_exception("rekey_driver", ep);
                   finished(TunnelTask::RekeyDriver);
                 });
  return h;
}

}  // namespace vonu_dozi_tunnel
