/*
 * Implements the rekey plumbing and both handshake paths. Another thread's ring is posted onto the
 * alarm's strand, where it cancels the operation being waited on through one cancellation signal,
 * or sets rung_ for the next wait. The response channel is a mutex-guarded deque shared by sender
 * and receiver; the sender rings the receiver's alarm after each change. rekey_outbound sends one
 * initiation, then drains that channel until a response with its index arrives, the channel closes
 * or the deadline passes. answer_initiation checks the key and the timestamp, records the
 * timestamp and replies.
 */
#include "dozi-tunnel/rekey.hpp"

#include <fmt/format.h>

#include "common/log.hpp"

namespace vonu_dozi_tunnel {

namespace core = vonu_dozi_core;
using vonu_dozi_common::IoError;
using vonu_dozi_common::IoKind;
using vonu_dozi_log::Level;

// IPv6 addresses are bracketed so that the colon before the port stays unambiguous.
std::string endpoint_text(const Udp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

asio::awaitable<std::error_code> send_datagram(Udp::socket& socket, vonu_dozi_crypto::ByteSpan data,
                                               const Udp::endpoint& to) {
  std::error_code ec;
  // The synchronous send is tried first. Only would_block or try_again, which a non-blocking
  // socket gives when its buffer is full, fall back to an asynchronous send that waits for room.
  socket.send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec.clear();
    co_await socket.async_send_to(asio::buffer(data.data(), data.size()), to,
                                  asio::redirect_error(asio::use_awaitable, ec));
  }
  // An empty error_code means the datagram went out.
  co_return ec;
}

// ---- TaskAlarm ------------------------------------------------------------

TaskAlarm::TaskAlarm(const asio::any_io_executor& ex)
    : strand_(asio::make_strand(ex)), sleep_timer_(strand_), deadline_timer_(strand_) {}

std::shared_ptr<TaskAlarm> TaskAlarm::create(const asio::any_io_executor& ex) {
  // The constructor is private, so make_shared cannot reach it. The alarm must be owned by a
  // shared_ptr because ring and arm use shared_from_this.
  return std::shared_ptr<TaskAlarm>(new TaskAlarm(ex));
}

void TaskAlarm::ring() {
  // Every state change happens on the strand. The posted lambda keeps the alarm alive until
  // on_ring runs.
  asio::post(strand_, [self = shared_from_this()] { self->on_ring(); });
}

void TaskAlarm::on_ring() {
  rung_ = true;
  // When no wait is under way, rung_ alone carries the ring to the next sleep_until or arm.
  if (waiting_) signal_.emit(asio::cancellation_type::total);
}

asio::awaitable<void> TaskAlarm::sleep_until(Clock::time_point deadline) {
  // A ring that came before this call is consumed here, and the wait returns at once.
  if (rung_) {
    rung_ = false;
    co_return;
  }
  // A deadline already in the past needs no timer, and a wait is never started.
  if (Clock::now() >= deadline) co_return;
  sleep_timer_.expires_at(deadline);
  waiting_ = true;
  std::error_code ec;
  // The error is ignored. Expiry and cancellation both just end the wait, and the caller re-checks
  // its conditions.
  co_await sleep_timer_.async_wait(
      asio::bind_cancellation_slot(signal_.slot(), asio::redirect_error(asio::use_awaitable, ec)));
  // Whatever rang before this point is visible to the caller's re-check.
  waiting_ = false;
  rung_ = false;
}

bool TaskAlarm::arm(Clock::time_point deadline) {
  // As in sleep_until, a pending ring is consumed, and false tells the caller not to start the
  // operation.
  if (rung_) {
    rung_ = false;
    return false;
  }
  waiting_ = true;
  // The timer is restarted only when none is pending or the new deadline is earlier. With one
  // pending for now+5s, a deadline of now+3s re-arms it. A deadline of now+7s keeps it, so that
  // wait may end at now+5s.
  if (deadline != kNever && (!deadline_pending_ || pending_expiry_ > deadline)) {
    // One timer serves consecutive waits until it fires, so a busy task does
    // not re-arm it for every packet.
    deadline_pending_ = true;
    pending_expiry_ = deadline;
    // Re-arming a pending timer cancels its earlier wait. That handler then still runs, and the
    // generation check makes it return without clearing deadline_pending_ for the newer timer.
    const uint64_t generation = ++deadline_generation_;
    deadline_timer_.expires_at(deadline);
    deadline_timer_.async_wait(
        asio::bind_executor(strand_, [self = shared_from_this(), generation](std::error_code ec) {
          if (generation != self->deadline_generation_) return;
          self->deadline_pending_ = false;
          // Only a real expiry, with no error, cancels the operation, and only while a wait is
          // armed.
          if (!ec && self->waiting_) self->signal_.emit(asio::cancellation_type::total);
        }));
  }
  return true;
}

void TaskAlarm::fire() {
  // Unlike ring, fire leaves nothing behind: with no wait armed it has no effect.
  if (waiting_) signal_.emit(asio::cancellation_type::total);
}

void TaskAlarm::disarm() {
  // Clearing rung_ drops a ring that arrived during the finished wait. That ring already cancelled
  // the wait, and the caller re-checks afterwards.
  waiting_ = false;
  rung_ = false;
}

// ---- Response channel -----------------------------------------------------

ResponseSender& ResponseSender::operator=(ResponseSender&& o) noexcept {
  if (this != &o) {
    // The queue held before is closed first, so its receiver sees End::Closed instead of waiting
    // until its deadline.
    close();
    q_ = std::move(o.q_);
  }
  return *this;
}

bool ResponseSender::send(const MessageResponse& response) {
  // A default-constructed, moved-from or closed sender has no queue, so nothing is queued.
  if (!q_) return false;
  std::shared_ptr<TaskAlarm> alarm;
  {
    std::lock_guard lock(q_->mu);
    if (q_->receiver_gone) return false;
    // When full, the oldest response is dropped. With 64 queued, the 65th pushes out the front one
    // and the size stays at 64.
    if (q_->items.size() >= kResponseQueueCapacity) q_->items.pop_front();
    q_->items.push_back(response);
    // The alarm is locked while the mutex is held, but it is rung only after the mutex is
    // released.
    alarm = q_->alarm.lock();
  }
  if (alarm) alarm->ring();
  return true;
}

void ResponseSender::close() {
  if (!q_) return;
  std::shared_ptr<TaskAlarm> alarm;
  {
    std::lock_guard lock(q_->mu);
    // sender_closed lets receive_until return End::Closed once the queued items are read.
    q_->sender_closed = true;
    alarm = q_->alarm.lock();
  }
  if (alarm) alarm->ring();
  // Resetting q_ makes the destructor's close a no-op after an explicit close.
  q_.reset();
}

ResponseReceiver& ResponseReceiver::operator=(ResponseReceiver&& o) noexcept {
  if (this != &o) {
    release();
    q_ = std::move(o.q_);
    alarm_ = std::move(o.alarm_);
  }
  return *this;
}

void ResponseReceiver::release() {
  if (!q_) return;
  {
    std::lock_guard lock(q_->mu);
    // After this, send returns false and the responses still queued are dropped.
    q_->receiver_gone = true;
    q_->items.clear();
  }
  q_.reset();
  alarm_.reset();
}

asio::awaitable<std::expected<MessageResponse, ResponseReceiver::End>> ResponseReceiver::receive_until(
    TaskAlarm::Clock::time_point deadline) {
  // q_ and alarm_ are dereferenced without checks, so this must only run on a receiver made by
  // response_channel. A queued item is checked before the closed flag.
  for (;;) {
    {
      std::lock_guard lock(q_->mu);
      if (!q_->items.empty()) {
        MessageResponse r = q_->items.front();
        q_->items.pop_front();
        co_return r;
      }
      if (q_->sender_closed) co_return std::unexpected(End::Closed);
    }
    if (TaskAlarm::Clock::now() >= deadline) co_return std::unexpected(End::TimedOut);
    // A ring posted between the unlock above and this sleep is kept as rung_, so the sleep returns
    // at once and the loop re-checks.
    co_await alarm_->sleep_until(deadline);
  }
}

std::pair<ResponseSender, ResponseReceiver> response_channel(std::shared_ptr<TaskAlarm> alarm) {
  auto q = std::make_shared<detail::ResponseQueue>();
  // The queue holds the alarm only weakly, so a sender outliving the receiver does not keep the
  // alarm alive.
  q->alarm = alarm;
  return {ResponseSender(q), ResponseReceiver(q, std::move(alarm))};
}

// ---- Timestamps -----------------------------------------------------------

const Tai64n* TimestampTable::find(const Key32& initiator) const {
  auto it = newest_.find(initiator);
  // std::map keeps element addresses across later inserts, so the pointer stays valid while the
  // table and its entry exist.
  return it == newest_.end() ? nullptr : &it->second;
}

// Overwrites without comparing. The newer-than check belongs to answer_initiation.
void TimestampTable::record(const Key32& initiator, const Tai64n& timestamp) { newest_[initiator] = timestamp; }

// ---- Own rekey ------------------------------------------------------------

asio::awaitable<TunnelResult<SessionKeys>> rekey_outbound(const LocalKeyPair& local, const Key32& peer_static,
                                                          const Udp::endpoint& peer, Udp::socket& socket,
                                                          ResponseReceiver& responses,
                                                          std::chrono::milliseconds wait) {
  constexpr unsigned kAttempt = 1;
  auto init = core::build_initiation(local, peer_static);
  // The responder's sender_index in each response is matched against sender_index, which is copied
  // out before the state is moved.
  if (!init) co_return std::unexpected(TunnelError::crypto(std::move(init.error())));
  // The state (and its private keys) dies with this frame, whatever happens.
  core::InitiatorState state = std::move(init->state);
  const uint32_t sender_index = state.sender_index();

  const auto bytes = init->message.encode();
  if (auto ec = co_await send_datagram(socket, bytes, peer)) {
    co_return std::unexpected(TunnelError::io(IoError::from_error_code(ec)));
  }
  VD_LOG(Level::debug, kRekeyTarget, "rekey_outbound: sent initiation", {"attempt", kAttempt},
         {"peer", endpoint_text(peer)});

  // One deadline covers the whole attempt, so skipping mismatched responses never extends the wait
  // beyond `wait`.
  const auto deadline = TaskAlarm::Clock::now() + wait;
  for (;;) {
    auto r = co_await responses.receive_until(deadline);
    if (!r) {
      // Closed means udp_to_tun dropped its sender. Every other end is the deadline.
      if (r.error() == ResponseReceiver::End::Closed) co_return std::unexpected(TunnelError::shut_down());
      VD_LOG(Level::warn, kRekeyTarget, "rekey_outbound: timeout waiting for MessageResponse",
             {"attempt", kAttempt});
      co_return std::unexpected(
          TunnelError::io(IoError::custom(IoKind::TimedOut, "rekey response timed out")));
    }
    if (r->receiver_index != sender_index) {
      // A late or duplicated answer to an earlier initiation: it must not
      // consume this attempt's state.
      VD_LOG(Level::trace, kRekeyTarget, "rekey_outbound: ignoring response to another initiation",
             {"receiver_index", r->receiver_index}, {"sender_index", sender_index});
      continue;
    }
    // The state is moved in, so only the first matching response can consume it. A failed consume
    // ends the attempt instead of waiting for another.
    auto keys = core::consume_response(std::move(state), *r);
    if (!keys) {
      TunnelError err = TunnelError::crypto(std::move(keys.error()));
      VD_LOG(Level::warn, kRekeyTarget, "rekey_outbound: consume_response failed", {"attempt", kAttempt},
             {"error", err.display()});
      co_return std::unexpected(std::move(err));
    }
    VD_LOG(Level::debug, kRekeyTarget, "rekey_outbound: handshake complete", {"local_index", keys->local_index},
           {"remote_index", keys->remote_index});
    co_return std::move(*keys);
  }
}

// ---- Peer-started rekey ---------------------------------------------------

asio::awaitable<TunnelResult<AcceptedInitiation>> answer_initiation(vonu_dozi_crypto::ByteSpan datagram,
                                                                    const Udp::endpoint& from,
                                                                    const LocalKeyPair& local,
                                                                    const std::optional<Key32>& expected_peer,
                                                                    const core::PeerTrust& trust,
                                                                    Udp::socket& socket, TimestampTable& timestamps) {
  auto msg = core::MessageInitiation::decode(datagram);
  if (!msg) co_return std::unexpected(TunnelError::crypto(std::move(msg.error())));
  auto state = core::consume_initiation(local, *msg);
  if (!state) co_return std::unexpected(TunnelError::crypto(std::move(state.error())));

  const Key32 initiator = state->initiator_static();
  // With expected_peer empty, any trusted key passes. A mismatch and an untrusted key give the
  // same unknown_peer error.
  if ((expected_peer && *expected_peer != initiator) || !trust.is_trusted(initiator)) {
    co_return std::unexpected(TunnelError::crypto(core::VonuDoziError::unknown_peer()));
  }
  const Tai64n received = state->timestamp();
  // Equal timestamps are refused too: a newest of 100 and a received 100 fail, since 100 < 100 is
  // false.
  if (const Tai64n* newest = timestamps.find(initiator); newest != nullptr && !(*newest < received)) {
    co_return std::unexpected(TunnelError::crypto(core::VonuDoziError::timestamp_replay(
        core::tai64n_seconds(*newest), core::tai64n_seconds(received))));
  }
  // The timestamp is recorded before the response is built and sent. If either step fails, the
  // same initiation sent again is refused as a replay.
  timestamps.record(initiator, received);

  auto response = core::build_response(std::move(*state));
  if (!response) co_return std::unexpected(TunnelError::crypto(std::move(response.error())));
  const auto bytes = response->message.encode();
  if (auto ec = co_await send_datagram(socket, bytes, from)) {
    co_return std::unexpected(TunnelError::io(IoError::from_error_code(ec)));
  }
  VD_LOG(Level::debug, kRekeyTarget, "handle_incoming_initiation: responded", {"from", endpoint_text(from)},
         {"local_index", response->keys.local_index}, {"remote_index", response->keys.remote_index});
  co_return AcceptedInitiation{std::move(response->keys), initiator};
}

asio::awaitable<TunnelResult<SessionKeys>> handle_incoming_initiation(vonu_dozi_crypto::ByteSpan datagram,
                                                                      const Udp::endpoint& from,
                                                                      const LocalKeyPair& local,
                                                                      const Key32& peer_static,
                                                                      const core::PeerTrust& trust,
                                                                      Udp::socket& socket,
                                                                      TimestampTable& timestamps) {
  // peer_static becomes the optional expected_peer, so only that key is answered. The returned
  // initiator_static is dropped.
  auto accepted = co_await answer_initiation(datagram, from, local, peer_static, trust, socket, timestamps);
  if (!accepted) co_return std::unexpected(std::move(accepted.error()));
  co_return std::move(accepted->keys);
}

}  // namespace vonu_dozi_tunnel
