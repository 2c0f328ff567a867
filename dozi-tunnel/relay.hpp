// The connection to a relay server, used when the direct UDP handshake with a
// peer gets no answer and a relay is configured.
//
// RelayTunnel::connect opens a TCP connection to the relay, runs the Noise XK
// handshake as initiator against the pinned relay key, attaches this device
// with DoziAttach / DoziAttachAck and starts the relay loop, which from then on
// owns the channel: it sends what send_packet queued (one DoziTunnel per
// datagram) and turns what the relay delivers into RelayEvents for
// next_event. The relay routes by the peers' static public keys: outgoing
// datagrams name their destination in `to`, arriving ones their sender in
// `from`.
//
// The channel is the Noise XK channel of kelm_pairing (its Noise layer and
// framing), driven here as two halves: the relay loop proper sends, and a
// reader receives, both on one strand of the connection. The reader reads
// the stream in large chunks and hands whole decrypted frames to the loop
// through a small internal queue; the loop looks at the outbound queue first
// and at the received frames second, and writes every message it finds
// queued in one go (one frame per message, as always). A frame whose reading
// has begun is therefore always completed, and a batch of datagrams costs one
// system call rather than one or two each.
//
// The loop ends on the first of: every RelayTunnel reference dropped, a
// failed send, a failed receive, or the loss of the event consumer when an
// event is due. On exit it closes the event queue, stops taking messages,
// drops the channel (closing the TCP connection) and sets the closed flag, in
// that order.
//
// Connecting and attaching have a time limit (10 s by default): a relay that
// accepts the TCP connection and then stays silent fails the connect instead
// of holding its caller for ever.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <asio.hpp>

#include "dozi-core/identity.hpp"
#include "dozi-tunnel/error.hpp"
#include "pairing/error.hpp"
#include "pairing/noise.hpp"
#include "relay/message.hpp"

namespace vonu_dozi_tunnel {

using Tcp = asio::ip::tcp;

inline constexpr std::string_view kRelayTarget = "vonu_dozi_tunnel::relay";

// How long connecting and attaching may take, all steps together.
inline constexpr std::chrono::milliseconds kRelayConnectTimeout{10'000};

// What the relay loop reports.
struct RelayEvent {
  // A DoziInbound: a datagram from the peer whose key is `from`.
  struct Inbound {
    vonu_dozi_crypto::Key32 from{};
    std::vector<uint8_t> payload;
    bool operator==(const Inbound&) const = default;
  };
  // A DoziUnreachable: no client is attached under `to`.
  struct Unreachable {
    vonu_dozi_crypto::Key32 to{};
    bool operator==(const Unreachable&) const = default;
  };

  std::variant<Inbound, Unreachable> v;
  bool operator==(const RelayEvent&) const = default;
};

// The 32-byte key in `bytes`, or nothing when the length is not exactly 32.
std::optional<vonu_dozi_crypto::Key32> as_pk32(std::span<const uint8_t> bytes);

// What callers (and tests) may replace; the defaults are the production values.
struct RelayOptions {
  // Limit for the TCP connection, the handshake and the attach together.
  std::chrono::milliseconds connect_timeout{kRelayConnectTimeout};
};

// Whole frames of the Noise channel (a 2-byte big-endian length and that many
// bytes) read from a TCP stream in large chunks, so that one read usually
// yields many frames. next() returns a frame's body in place, valid until the
// next call; end of stream is asio::error::eof, also in the middle of a
// frame. take(), space() and commit() are the buffering underneath, for
// callers that feed bytes themselves. One owner; not thread-safe.
class FrameReader {
 public:
  explicit FrameReader(size_t initial_capacity = 64 * 1024) : buf_(initial_capacity) {}

  asio::awaitable<std::expected<std::span<uint8_t>, std::error_code>> next(Tcp::socket& socket);

  // The next whole frame among the bytes committed, or nothing yet.
  std::optional<std::span<uint8_t>> take();
  // Room for more bytes: at least enough for the rest of the frame under way
  // (the buffer grows for a frame larger than it, up to 65,537 bytes).
  std::span<uint8_t> space();
  // Marks `n` bytes of the last space() as read.
  void commit(size_t n) { tail_ += n; }

 private:
  std::vector<uint8_t> buf_;
  size_t head_ = 0;
  size_t tail_ = 0;
};

// Appends `plaintext` to `wire` as the next transport message of `transport`,
// framed: its length (plaintext + 16) and the ciphertext. More than 65,519
// bytes fails with TooLarge and appends nothing; a Noise failure is Handshake.
std::expected<void, kelm_pairing::error::Error> append_frame(kelm_pairing::noise::TransportState& transport,
                                                             std::span<const uint8_t> plaintext,
                                                             std::vector<uint8_t>& wire);

// Decrypts a received frame's body in place and returns the plaintext (its
// front); a failure is Decrypt.
std::expected<std::span<uint8_t>, kelm_pairing::error::Error> open_frame(kelm_pairing::noise::TransportState& transport,
                                                                         std::span<uint8_t> body);

// A wake-up that any thread may raise and a coroutine waits for: a raise
// while nobody waits is kept for the next wait, and a raise wakes the one
// waiter. Waits may end early; waiters re-check their conditions after each.
// The relay loop, next_event and the relay server's writers wait with it.
//
// A waiting coroutine is held here (not in an Asio queue), so a small
// service of the io_context releases every held waiter when the io_context
// shuts down, as Asio does with its own pending operations. A held waiter
// counts as outstanding work. Safe from any thread; the Wakeup must outlive
// its waits.
class Wakeup {
 public:
  explicit Wakeup(const asio::any_io_executor& ex, bool raised = false);
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void raise();
  // Until raised, or at once when raised since the last wait. One waiter at
  // a time.
  asio::awaitable<void> wait();

  struct Waiter;
  class Service;

 private:
  std::mutex mu_;
  bool raised_;
  std::unique_ptr<Waiter> waiter_;
  Service* service_;
};

namespace detail {

// What RelayTunnel shares with its relay loop: the two unbounded queues with
// their open/closed state and wake-ups, the consumer lock and the closed flag.
struct RelayShared {
  explicit RelayShared(const asio::any_io_executor& ex)
      : loop_wake(ex), event_wake(ex), consumer(ex, /*raised=*/true) {}  // the lock starts free

  // Outbound queue: written by send_packet, read by the loop.
  std::mutex out_mu;
  std::deque<kelm_relay::message::RelayMessage> outbound;
  bool outbound_sender_closed = false;  // every RelayTunnel reference gone
  bool outbound_receiver_gone = false;  // the loop has ended
  Wakeup loop_wake;

  // Event queue: written by the loop, read by next_event.
  std::mutex ev_mu;
  std::deque<RelayEvent> events;
  bool events_sender_closed = false;  // the loop has ended
  bool events_receiver_gone = false;  // every RelayTunnel reference gone
  Wakeup event_wake;
  // The asynchronous lock next_event holds while it waits: one token, taken
  // by waiting and given back by raising.
  Wakeup consumer;

  std::atomic<bool> closed{false};
};

}  // namespace detail

// A live, attached relay connection. Shared by reference count between the
// bridge's two tasks and the connect code; dropping the last reference ends
// the relay loop, which closes the TCP connection.
//
// Thread-safe: send_packet may be called from any thread at any time (it
// never waits); next_event serialises its callers.
class RelayTunnel {
 public:
  // Connects to the relay at `relay` (an IP address and port), runs the
  // handshake with the own key pair against `relay_static`, attaches and
  // starts the relay loop on the caller's executor. Errors are Relay with
  // "connect {addr}: {error}", "initiator: {}", "handshake: {}",
  // "encode attach: {}", "send attach: {}", "recv attach ack: {}",
  // "decode attach ack: {}", "server rejected attach: {code}: {msg}",
  // "expected DoziAttachAck, got {debug}", or "{step}: timed out after 10s"
  // where step is the one that was under way. On failure the connection is
  // closed and no task is left running. `own` is read before the first
  // suspension; it must live until then (co_await the call at once).
  static asio::awaitable<TunnelResult<std::shared_ptr<RelayTunnel>>> connect(
      Tcp::endpoint relay, const vonu_dozi_core::LocalKeyPair& own, vonu_dozi_crypto::Key32 relay_static,
      RelayOptions options = {});

  // The same on a stream that is already connected.
  static asio::awaitable<TunnelResult<std::shared_ptr<RelayTunnel>>> connect_with_stream(
      Tcp::socket stream, const vonu_dozi_core::LocalKeyPair& own, vonu_dozi_crypto::Key32 relay_static,
      RelayOptions options = {});

  ~RelayTunnel();
  RelayTunnel(const RelayTunnel&) = delete;
  RelayTunnel& operator=(const RelayTunnel&) = delete;

  // Queues a DoziTunnel of `datagram` to the peer `to` and returns at once.
  // Success means only that it was queued. Fails with Relay "relay tunnel
  // closed" once the loop has ended, "relay outbound channel closed" while it
  // is ending. A payload over 4,096 bytes is accepted here and dropped by the
  // loop with a warning.
  TunnelResult<void> send_packet(const vonu_dozi_crypto::Key32& to, std::vector<uint8_t> datagram);

  // The next event, or nothing once the loop has ended and every queued
  // event has been taken. Callers wait one at a time. When `stop` is given,
  // it also returns nothing as soon as *stop is true and no event is queued;
  // raise the flag, then call interrupt() to wake a wait under way. The
  // RelayTunnel must outlive the wait.
  asio::awaitable<std::optional<RelayEvent>> next_event(const std::atomic<bool>* stop = nullptr);

  // Wakes a next_event that is waiting, so that it looks at its stop flag.
  void interrupt();

  // Whether the relay loop has ended (the closed flag).
  bool is_closed() const { return shared_->closed.load(std::memory_order_acquire); }

  // The executor the relay loop runs on.
  const asio::any_io_executor& executor() const { return executor_; }

 private:
  friend class RelayTunnelFactory;
  RelayTunnel(std::shared_ptr<detail::RelayShared> shared, asio::any_io_executor executor)
      : shared_(std::move(shared)), executor_(std::move(executor)) {}

  std::shared_ptr<detail::RelayShared> shared_;
  asio::any_io_executor executor_;
};

}  // namespace vonu_dozi_tunnel
