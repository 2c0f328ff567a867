// Renewing the transport keys of a running tunnel, and the plumbing the
// tunnel's tasks share for it.
//
// Two paths lead to a new session: rekey_outbound runs a fresh handshake as
// initiator towards the peer and waits for the response that udp_to_tun hands
// over through the response channel; handle_incoming_initiation answers a
// handshake the peer started. Both return the new SessionKeys; the caller
// installs them in the shared SessionBundle.
//
// Besides those two, this header holds what the tasks wait with: TaskAlarm
// (a strand-bound timer other threads can cut short), the response channel
// and the table of accepted initiation timestamps.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <asio.hpp>

#include "dozi-core/handshake.hpp"
#include "dozi-core/identity.hpp"
#include "dozi-core/packet.hpp"
#include "dozi-core/trust.hpp"
#include "dozi-tunnel/error.hpp"

namespace vonu_dozi_tunnel {

using vonu_dozi_core::Key32;
using vonu_dozi_core::LocalKeyPair;
using vonu_dozi_core::MessageResponse;
using vonu_dozi_core::SessionKeys;
using vonu_dozi_core::Tai64n;
using Udp = asio::ip::udp;

inline constexpr std::string_view kRekeyTarget = "vonu_dozi_tunnel::rekey";

// How long one rekey attempt waits for its response.
inline constexpr std::chrono::milliseconds kRekeyResponseWait{5000};
// Responses queued for the rekey driver beyond this many push out the oldest:
// anyone can send well-formed responses, and between attempts nobody reads
// them.
inline constexpr size_t kResponseQueueCapacity = 64;

// "1.2.3.4:51820" or "[::1]:51820".
std::string endpoint_text(const Udp::endpoint& ep);

// Sends one datagram. The socket may be in non-blocking mode: when its buffer
// is full the send waits until there is room instead of failing. The error of
// the send, or none.
asio::awaitable<std::error_code> send_datagram(Udp::socket& socket, vonu_dozi_crypto::ByteSpan data,
                                               const Udp::endpoint& to);

// A wake-up point for one task running on its own strand: the task sleeps (or
// waits for another operation) until a deadline, and any thread may cut the
// wait short with ring(). A ring that arrives while the task is not waiting
// makes its next wait return at once, so a task that re-checks its conditions
// after every wait never misses one. Waits may also end early for no reason;
// callers loop.
//
// ring() is safe from any thread; everything else must run on strand().
// Others hold it by weak_ptr, so it lives as long as its task.
class TaskAlarm : public std::enable_shared_from_this<TaskAlarm> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point kNever = Clock::time_point::max();

  static std::shared_ptr<TaskAlarm> create(const asio::any_io_executor& ex);

  const Strand& strand() const { return strand_; }

  void ring();

  // Until `deadline` or a ring.
  asio::awaitable<void> sleep_until(Clock::time_point deadline);

  // One wait on another operation: arm() says whether to wait at all (false
  // when a ring is pending, which it consumes); the operation is started with
  // slot() as its cancellation slot and is cancelled when the deadline passes,
  // on a ring, or by fire(); disarm() follows its completion. A wait may end
  // before its deadline when an earlier one's timer is still pending.
  bool arm(Clock::time_point deadline);
  asio::cancellation_slot slot() { return signal_.slot(); }
  void fire();
  void disarm();

 private:
  explicit TaskAlarm(const asio::any_io_executor& ex);
  void on_ring();

  Strand strand_;
  asio::steady_timer sleep_timer_;
  asio::steady_timer deadline_timer_;
  asio::cancellation_signal signal_;
  bool rung_ = false;
  bool waiting_ = false;
  bool deadline_pending_ = false;
  Clock::time_point pending_expiry_{};
  uint64_t deadline_generation_ = 0;
};

namespace detail {
struct ResponseQueue {
  std::mutex mu;
  std::deque<MessageResponse> items;
  bool sender_closed = false;
  bool receiver_gone = false;
  std::weak_ptr<TaskAlarm> alarm;
};
}  // namespace detail

// The sending end of the response channel, owned by udp_to_tun. Never blocks.
// Closing (or dropping) it tells the receiver that no more responses come.
class ResponseSender {
 public:
  ResponseSender() = default;
  explicit ResponseSender(std::shared_ptr<detail::ResponseQueue> q) : q_(std::move(q)) {}
  ResponseSender(ResponseSender&&) noexcept = default;
  ResponseSender& operator=(ResponseSender&& o) noexcept;
  ~ResponseSender() { close(); }

  // Queues a response; false (and the response dropped) when the receiver has
  // gone.
  bool send(const MessageResponse& response);
  void close();

 private:
  std::shared_ptr<detail::ResponseQueue> q_;
};

// The receiving end, owned by the rekey driver and used on its alarm's strand.
// Responses wait in arrival order until an attempt reads them. Dropping it
// makes later sends fail.
class ResponseReceiver {
 public:
  enum class End { Closed, TimedOut };

  ResponseReceiver() = default;
  ResponseReceiver(std::shared_ptr<detail::ResponseQueue> q, std::shared_ptr<TaskAlarm> alarm)
      : q_(std::move(q)), alarm_(std::move(alarm)) {}
  ResponseReceiver(ResponseReceiver&&) noexcept = default;
  ResponseReceiver& operator=(ResponseReceiver&& o) noexcept;
  ~ResponseReceiver() { release(); }

  // The next response, or why none came before `deadline`. A queued response
  // is returned even after the sender has closed.
  asio::awaitable<std::expected<MessageResponse, End>> receive_until(TaskAlarm::Clock::time_point deadline);

 private:
  void release();

  std::shared_ptr<detail::ResponseQueue> q_;
  std::shared_ptr<TaskAlarm> alarm_;
};

// A channel whose receiver waits with `alarm` (the sender rings it).
std::pair<ResponseSender, ResponseReceiver> response_channel(std::shared_ptr<TaskAlarm> alarm);

// The newest initiation timestamp accepted from each initiator static key.
// Not synchronised: one owner (udp_to_tun, or the answering peer tool).
class TimestampTable {
 public:
  const Tai64n* find(const Key32& initiator) const;
  void record(const Key32& initiator, const Tai64n& timestamp);

 private:
  std::map<Key32, Tai64n> newest_;
};

// One rekey attempt as initiator: builds and sends an initiation to `peer`,
// then waits up to `wait` for the response carrying this initiation's sender
// index (responses to other initiations, late or duplicated, are dropped).
// Errors: Crypto (building, or a response that does not consume), Io (the
// send; a timeout is TimedOut "rekey response timed out"), ShutDown (the
// channel closed). Runs on the receiver's alarm strand.
asio::awaitable<TunnelResult<SessionKeys>> rekey_outbound(const LocalKeyPair& local, const Key32& peer_static,
                                                          const Udp::endpoint& peer, Udp::socket& socket,
                                                          ResponseReceiver& responses,
                                                          std::chrono::milliseconds wait = kRekeyResponseWait);

// What answering an initiation yields.
struct AcceptedInitiation {
  SessionKeys keys;
  Key32 initiator_static{};
};

// Answers a handshake initiation received from `from`: decodes and consumes
// it, requires the initiator's static key to be `expected_peer` (any key when
// none is given) and trusted, refuses a timestamp not newer than the last one
// accepted from that key (then records it), and sends the response to `from`.
// Errors of the checks are Crypto (UnknownPeer, TimestampReplay, or the
// core's decoding and handshake errors); a send failure is Io.
asio::awaitable<TunnelResult<AcceptedInitiation>> answer_initiation(vonu_dozi_crypto::ByteSpan datagram,
                                                                    const Udp::endpoint& from,
                                                                    const LocalKeyPair& local,
                                                                    const std::optional<Key32>& expected_peer,
                                                                    const vonu_dozi_core::PeerTrust& trust,
                                                                    Udp::socket& socket, TimestampTable& timestamps);

// answer_initiation for a running tunnel: only its own peer is answered.
asio::awaitable<TunnelResult<SessionKeys>> handle_incoming_initiation(vonu_dozi_crypto::ByteSpan datagram,
                                                                      const Udp::endpoint& from,
                                                                      const LocalKeyPair& local,
                                                                      const Key32& peer_static,
                                                                      const vonu_dozi_core::PeerTrust& trust,
                                                                      Udp::socket& socket,
                                                                      TimestampTable& timestamps);

}  // namespace vonu_dozi_tunnel
