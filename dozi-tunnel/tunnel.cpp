#include "dozi-tunnel/tunnel.hpp"

#include <poll.h>

#include <algorithm>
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
#include "dozi-tunnel/udp_batch.hpp"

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

// Until the socket is ready for `what`, the alarm rings or `deadline` passes.
// A failed wait returns too: the next call on the socket tells what is wrong.
asio::awaitable<void> await_socket(Udp::socket& socket, Udp::socket::wait_type what, TaskAlarm& alarm,
                                   Clock::time_point deadline) {
  if (!alarm.arm(deadline)) co_return;
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(std::error_code)>(
      [&](auto handler) {
        socket.async_wait(what, asio::bind_cancellation_slot(alarm.slot(), std::move(handler)));
        // The reactor reports edges: a datagram (or room) that came after the
        // last call said EAGAIN but before the wait was registered raised its
        // edge unseen, so look once more now that it is.
        pollfd p{socket.native_handle(), static_cast<short>(what == Udp::socket::wait_read ? POLLIN : POLLOUT), 0};
        if (::poll(&p, 1, 0) > 0) alarm.fire();
      },
      token);
  alarm.disarm();
}

bool is_eagain(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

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

// Sends every datagram of the batch to t.peer, in order. A datagram that meets
// a transient error is dropped (the first of a run of failures logged as a
// warning, the rest at trace level); when the socket's buffer is full the
// rest waits for room. Any other send error ends the task.
asio::awaitable<TunnelResult<void>> send_batch(TunToUdp& t, BatchSender& sender, const DatagramBatch& batch,
                                               bool& send_failing) {
  size_t next = 0;
  while (next < batch.size()) {
    const auto out = sender.send(batch, next, t.peer);
    next += out.sent;
    if (out.sent != 0) send_failing = false;
    if (out.error == 0) continue;
    if (is_eagain(out.error)) {
      co_await await_socket(*t.socket, Udp::socket::wait_write, *t.alarm, TaskAlarm::kNever);
      if (t.stop->is_set()) co_return TunnelResult<void>{};
      continue;
    }
    const std::error_code ec(out.error, asio::error::get_system_category());
    if (!is_transient_send_error(ec)) co_return std::unexpected(TunnelError::io(IoError::from_error_code(ec)));
    // The packet is lost, as on any congested or broken path; the next one
    // is tried. Only the first failure of a run is a warning.
    VD_LOG(send_failing ? Level::trace : Level::warn, kTunnelTarget, "udp send failed; dropping packet",
           {"peer", endpoint_text(t.peer)}, {"error", IoError::from_error_code(ec).display()});
    send_failing = true;
    ++next;
  }
  co_return TunnelResult<void>{};
}

asio::awaitable<TunnelResult<void>> tun_to_udp(TunToUdp t) {
  t.stop->subscribe(t.alarm);
  // Packets are read into the batch's slots at the transport header's offset
  // and sealed in place.
  DatagramBatch batch(kSendBatchMax, kSealBufferSize);
  BatchSender sender(t.socket->native_handle(), t.options.udp_offload);
  const int fd = t.device->dev->readiness_fd();
  std::optional<ReadinessWatch> watch;
  if (fd >= 0) watch.emplace(t.alarm->strand(), fd);
  const bool readiness = watch && watch->active();
  // The in-memory device never blocks, so it is read right here: a trip
  // through the blocking pool for each 5 ms retry would cost an idle tunnel
  // two thread wake-ups per retry. Only a device read here is read again for
  // more packets to send with the first: a device that blocks would wait.
  const bool read_inline = readiness || !t.options.blocking_pool ||
                           dynamic_cast<const vonu_dozi_tun::InMemoryTun*>(t.device->dev.get()) != nullptr;
  const auto read_here = [&](std::span<uint8_t> slot) {
    std::lock_guard lock(t.device->read_mu);
    return t.device->dev->read_packet(slot.subspan(core::kTransportHeaderSize, kPacketBufferSize));
  };

  // The pool's job holds the device and its buffer itself, so neither can go
  // away under a read that outlives this frame.
  auto pool_buf = read_inline ? nullptr : std::make_shared<std::array<uint8_t, kPacketBufferSize>>();
  const auto pool_read = [device = t.device, pool_buf] {
    std::lock_guard lock(device->read_mu);
    return device->dev->read_packet(std::span<uint8_t>(*pool_buf));
  };

  // Seals the packet just read into the free slot and keeps it in the batch.
  const auto seal = [&](size_t n) {
    if (n == 0) return;
    const auto slot = batch.slot();
    auto sealed = t.bundle->with([&](core::SessionBundle& b) {
      return b.encrypt_into(slot.subspan(core::kTransportHeaderSize, n), slot);
    });
    if (!sealed) {
      VD_LOG(Level::trace, kTunnelTarget, "outbound encrypt skipped (no session yet?)",
             {"error", sealed.error().display()});
      return;
    }
    batch.push(*sealed);
  };
  // Where a read error leaves the task: nothing (go on), or its end.
  const auto read_failed = [](IoError& e) -> std::optional<TunnelResult<void>> {
    if (e.kind == IoKind::WouldBlock) return std::nullopt;
    if (e.kind == IoKind::NotConnected) return TunnelResult<void>{};  // the device was closed
    return std::unexpected(TunnelError::io(std::move(e)));
  };

  unsigned burst = 0;
  bool send_failing = false;
  bool drained = false;  // the last read found a device with readiness idle
  uint64_t peer_version = 0;
  for (;;) {
    if (t.stop->is_set()) co_return TunnelResult<void>{};
    if (burst >= kBurst) {
      burst = 0;
      co_await asio::post(t.alarm->strand(), asio::use_awaitable);
    }

    std::expected<size_t, IoError> r;
    batch.clear();
    if (drained) {
      r = std::unexpected(IoError::custom(IoKind::WouldBlock, "drained"));
      drained = false;
    } else if (read_inline) {
      r = read_here(batch.slot());
    } else {
      try {
        r = co_await vonu_dozi_common::run_blocking(*t.options.blocking_pool, pool_read);
      } catch (const std::exception& e) {
        co_return std::unexpected(TunnelError::io(IoError::custom(IoKind::Other, e.what())));
      } catch (...) {
        co_return std::unexpected(TunnelError::io(IoError::custom(IoKind::Other, "blocking tun read failed")));
      }
      if (r) std::copy_n(pool_buf->begin(), *r, batch.slot().begin() + core::kTransportHeaderSize);
    }
    if (!r) {
      if (r.error().kind == IoKind::WouldBlock) {
        if (!readiness || !co_await watch->wait(*t.alarm)) {
          co_await t.alarm->sleep_until(Clock::now() + t.options.tun_retry);
        }
        continue;
      }
      co_return *read_failed(r.error());
    }
    seal(*r);
    ++burst;

    // Whatever else is waiting goes out with it.
    std::optional<TunnelResult<void>> end;
    while (read_inline && !batch.full()) {
      auto more = read_here(batch.slot());
      if (!more) {
        end = read_failed(more.error());
        drained = !end && readiness;
        break;
      }
      seal(*more);
      ++burst;
    }

    if (!batch.empty()) {
      if (t.follow && t.follow->version() != peer_version) {
        peer_version = t.follow->version();
        t.peer = t.follow->get();
      }
      if (auto sent = co_await send_batch(t, sender, batch, send_failing); !sent || t.stop->is_set()) {
        co_return sent;
      }
    }
    if (end) co_return std::move(*end);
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

// Opened packets waiting to be written to the device together, in arrival
// order, each in a slot of its own. Reused across batches.
class PendingWrites {
 public:
  PendingWrites() : packets_(kSendBatchMax, kPacketBufferSize) { spans_.reserve(kSendBatchMax); }

  std::span<uint8_t> slot() { return packets_.slot(); }
  void push(size_t len) { packets_.push(len); }
  bool full() const { return packets_.full(); }

  // Hands every pending packet to the device at once (under its write lock)
  // and logs each one it did not take.
  void flush(DeviceBox& device) {
    if (packets_.empty()) return;
    spans_.clear();
    for (size_t i = 0; i < packets_.size(); ++i) spans_.push_back(packets_[i]);
    std::vector<std::pair<size_t, IoError>> failed;
    {
      std::lock_guard lock(device.write_mu);
      failed = device.dev->write_packets(spans_);
    }
    for (const auto& [index, error] : failed) {
      VD_LOG(Level::warn, kTunnelTarget, "tun write error", {"error", error.display()});
    }
    packets_.clear();
  }

 private:
  DatagramBatch packets_;
  std::vector<std::span<const uint8_t>> spans_;
};

// A datagram of any kind but transport: handshake traffic and strays.
asio::awaitable<void> handle_control_datagram(UdpToTun& t, vonu_dozi_crypto::ByteSpan datagram,
                                              const Udp::endpoint& from, TimestampTable& timestamps) {
  const size_t n = datagram.size();
  switch (n == 0 ? 0 : datagram[0]) {
    case core::kKindInitiation: {
      auto keys =
          co_await handle_incoming_initiation(datagram, from, t.local, t.peer_static, *t.trust, *t.socket, timestamps);
      if (!keys) {
        VD_LOG(Level::warn, kTunnelTarget, "rejecting peer rekey initiation", {"from", endpoint_text(from)},
               {"error", keys.error().display()});
        break;
      }
      auto session = core::Session::from_keys(*keys);
      t.bundle->with([&](core::SessionBundle& b) { b.install(std::move(session)); });
      VD_LOG(Level::info, kTunnelTarget, "peer-initiated rekey: new session swapped in", {"from", endpoint_text(from)});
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
    default:
      VD_LOG(Level::trace, kTunnelTarget, fmt::format("ignoring non-WG UDP packet of {} bytes", n));
      break;
  }
}

asio::awaitable<void> udp_to_tun(UdpToTun t) {
  t.stop->subscribe(t.alarm);
  // Datagrams are cut to kPacketBufferSize, as a receive into a buffer of
  // that size cuts them.
  BatchReceiver receiver(t.socket->native_handle(), t.options.udp_offload, kPacketBufferSize);
  PendingWrites writes;
  TimestampTable timestamps = t.options.accepted_timestamps;

  unsigned burst = 0;
  for (;;) {
    if (t.stop->is_set()) {
      t.responses.close();
      co_return;
    }
    if (burst >= kBurst) {
      burst = 0;
      co_await asio::post(t.alarm->strand(), asio::use_awaitable);
    }

    const auto received = receiver.receive();
    if (!received) {
      if (is_eagain(received.error())) {
        // Until a datagram comes, the poll period is over, or the tunnel stops.
        co_await await_socket(*t.socket, Udp::socket::wait_read, *t.alarm, Clock::now() + t.options.udp_poll);
      } else {
        VD_LOG(Level::warn, kTunnelTarget, "udp recv error",
               {"error", IoError::from_error_code(std::error_code(received.error(), asio::error::get_system_category()))
                             .display()});
      }
      continue;
    }

    // Each datagram is handled in arrival order; opened packets wait in
    // `writes` only until a datagram of another kind or the batch's end.
    for (size_t i = 0; i < *received; ++i) {
      const size_t count = receiver.datagrams_in(i);
      for (size_t k = 0; k < count; ++k) {
        ++burst;
        const auto datagram = receiver.datagram(i, k);
        if (datagram.empty() || datagram[0] != core::kKindTransport) {
          writes.flush(*t.device);
          co_await handle_control_datagram(t, datagram, receiver.sender(i), timestamps);
          continue;
        }
        if (auto view = core::TransportView::parse(datagram); !view) {
          VD_LOG(Level::trace, kTunnelTarget, "malformed transport packet", {"error", view.error().display()});
          continue;
        }
        const auto slot = writes.slot();
        auto opened = t.bundle->with([&](core::SessionBundle& b) { return b.decrypt_datagram(datagram, slot); });
        if (!opened) {
          VD_LOG(Level::trace, kTunnelTarget, "decrypt failed; dropping packet", {"error", opened.error().display()});
          continue;
        }
        writes.push(*opened);
        if (writes.full()) writes.flush(*t.device);
      }
    }
    writes.flush(*t.device);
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
