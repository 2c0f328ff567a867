/*
 * Connects to a relay over TCP, runs a Noise handshake as initiator pinned to the relay's static
 * key, and attaches with DoziAttach. One strand then runs two coroutines: relay_reader decrypts
 * frames into a bounded deque, and relay_main writes batches of queued outbound messages and turns
 * inbound frames into events. RelayTunnel reaches the loop only through detail::RelayShared: an
 * outbound queue under out_mu, an event queue under ev_mu, and Wakeup flags. Every frame is a
 * two-byte big-endian length followed by ciphertext.
 */
#include "dozi-tunnel/relay.hpp"

#include <cstring>
#include <set>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "pairing/handshake.hpp"

namespace vonu_dozi_tunnel {

namespace hs = kelm_pairing::handshake;
namespace noise = kelm_pairing::noise;
using kelm_pairing::error::Error;
using kelm_relay::message::RelayMessage;
using vonu_dozi_common::IoError;
using vonu_dozi_core::LocalKeyPair;
using vonu_dozi_crypto::Bytes;
using vonu_dozi_crypto::Key32;
using vonu_dozi_log::Level;
using namespace asio::experimental::awaitable_operators;

namespace {

// Completions come back as a tuple that starts with the error_code, so failures are returned as
// values instead of thrown.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Frames the reader may hold before the loop has looked at them; beyond
// this the reader waits (and TCP pushes back on the relay).
constexpr size_t kMaxBufferedFrames = 256;
// The loop writes at most this many queued messages at once.
constexpr size_t kMaxBatch = 64;

std::unexpected<TunnelError> fail(std::string text) { return std::unexpected(TunnelError::relay(std::move(text))); }

std::string tcp_text(const Tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::string duration_text(std::chrono::milliseconds d) {
  // For example, 5000 ms prints as "5s" and 1500 ms as "1500ms".
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

// ---- Frames ---------------------------------------------------------------------

std::optional<std::span<uint8_t>> FrameReader::take() {
  // The bytes from head_ to tail_ are not yet taken. The bytes 01 02 give len 258, so a frame
  // needs 260 bytes buffered.
  const size_t have = tail_ - head_;
  if (have < 2) return std::nullopt;
  const size_t len = (size_t{buf_[head_]} << 8) | buf_[head_ + 1];
  if (have < 2 + len) return std::nullopt;
  // The body points into buf_. It stays valid only until the next space call, which may move or
  // resize the buffer.
  std::span<uint8_t> body(buf_.data() + head_ + 2, len);
  head_ += 2 + len;
  return body;
}

std::span<uint8_t> FrameReader::space() {
  const size_t have = tail_ - head_;
  // need is the whole frame under way, header included. It is only 2 while its header is
  // incomplete.
  const size_t need = have >= 2 ? 2 + ((size_t{buf_[head_]} << 8) | buf_[head_ + 1]) : 2;
  // With nothing buffered, both indices rewind to the start for free.
  if (head_ == tail_) {
    head_ = tail_ = 0;
  } else if (buf_.size() - head_ < need || buf_.size() - tail_ < 2048) {
    // Move the frame under way to the front, keeping the buffer's size.
    std::memmove(buf_.data(), buf_.data() + head_, have);
    head_ = 0;
    tail_ = have;
  }
  // The buffer grows only when a single frame is larger than it, which is at most 2 + 65535 bytes.
  if (buf_.size() < need) buf_.resize(need);
  return std::span(buf_).subspan(tail_);
}

// Frames already buffered are returned before any read. The result aliases the reader's buffer
// until the next call. End of stream arrives as an error code.
asio::awaitable<std::expected<std::span<uint8_t>, std::error_code>> FrameReader::next(Tcp::socket& socket) {
  for (;;) {
    if (auto frame = take()) co_return *frame;
    const auto room = space();
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(room.data(), room.size()), kAsTuple);
    if (ec) co_return std::unexpected(ec);
    commit(n);
  }
}

std::expected<void, Error> append_frame(noise::TransportState& transport, std::span<const uint8_t> plaintext,
                                        Bytes& wire) {
  // The two-byte length must hold the plaintext plus the tag, so oversize plaintexts are refused
  // before anything is written.
  if (plaintext.size() > hs::kMaxPlaintextLen) {
    return std::unexpected(Error(kelm_pairing::error::TooLarge{plaintext.size(), hs::kMaxPlaintextLen}));
  }
  // len is the ciphertext size, the plaintext plus kTagLen, written big-endian in the two bytes
  // before it.
  const size_t len = plaintext.size() + noise::kTagLen;
  const size_t at = wire.size();
  wire.resize(at + 2 + len);
  wire[at] = static_cast<uint8_t>(len >> 8);
  wire[at + 1] = static_cast<uint8_t>(len);
  // Encrypts directly into the wire buffer. On failure the buffer shrinks back to `at`, so frames
  // appended earlier stay intact.
  if (auto r = transport.write_message(plaintext, std::span(wire).subspan(at + 2, len)); !r) {
    wire.resize(at);
    return std::unexpected(Error::handshake(r.error().text));
  }
  return {};
}

std::expected<std::span<uint8_t>, Error> open_frame(noise::TransportState& transport, std::span<uint8_t> body) {
  if (body.size() < noise::kTagLen) {
    // Even a body shorter than the tag goes to read_message, with no output. Its error text is
    // used when it fails, and a fixed text when it does not.
    auto r = transport.read_message(body, {});
    return std::unexpected(Error(kelm_pairing::error::Decrypt{r ? "message shorter than its tag" : r.error().text}));
  }
  // The plaintext is decrypted in place over the body's front, so the returned span aliases the
  // reader's buffer.
  auto plaintext = body.first(body.size() - noise::kTagLen);
  if (auto r = transport.read_message(body, plaintext); !r) {
    return std::unexpected(Error(kelm_pairing::error::Decrypt{r.error().text}));
  }
  return plaintext;
}

namespace {

// ---- Connecting -----------------------------------------------------------------

// A connection after the handshake: the stream, its transport state and the
// reader holding whatever arrived beyond the last frame taken.
struct Transport {
  Tcp::socket socket;
  noise::TransportState state;
  FrameReader reader;
};

// The step of the attach under way, for the time-out text.
struct AttachProgress {
  // attach updates this before each step, and connect_until names it when the deadline passes.
  const char* step = "handshake";
};

// The initiator's three handshake messages (frames of 48, 48 and 64 bytes
// with empty payloads), as kelm_pairing's Initiator::run performs them,
// keeping the transport state and the stream's reader for the relay loop.
asio::awaitable<std::expected<Transport, Error>> run_handshake(noise::HandshakeState handshake,
                                                               const Key32& relay_static, Tcp::socket socket) {
  // The reader is created here, so bytes that arrive after message two stay buffered and move into
  // the Transport.
  FrameReader reader;
  // -> e, es
  auto m1 = handshake.write_message({});
  if (!m1) co_return std::unexpected(Error::handshake(m1.error().text));
  if (auto w = co_await hs::write_frame(socket, *m1); !w) co_return std::unexpected(std::move(w.error()));
  // <- e, ee (its payload, if any, is not used)
  auto m2 = co_await reader.next(socket);
  if (!m2) co_return std::unexpected(hs::io_error(m2.error()));
  if (auto p = handshake.read_message(*m2); !p) co_return std::unexpected(Error::handshake(p.error().text));
  // -> s, se
  auto m3 = handshake.write_message({});
  if (!m3) co_return std::unexpected(Error::handshake(m3.error().text));
  if (auto w = co_await hs::write_frame(socket, *m3); !w) co_return std::unexpected(std::move(w.error()));

  const auto& rs = handshake.remote_static();
  // The relay's static key is compared with ct_equal only after message three is sent. A missing
  // key fails the same way.
  if (!rs || !vonu_dozi_crypto::ct_equal(*rs, relay_static)) {
    co_return std::unexpected(Error::handshake("responder static mismatch \u2014 possible MITM"));
  }
  // into_transport consumes the handshake state.
  auto state = std::move(handshake).into_transport();
  if (!state) co_return std::unexpected(Error::handshake(state.error().text));
  co_return Transport{std::move(socket), std::move(*state), std::move(reader)};
}

// Handshake, DoziAttach and its answer, on `socket`.
asio::awaitable<TunnelResult<Transport>> attach(noise::HandshakeState handshake, Key32 relay_static,
                                                Tcp::socket socket, AttachProgress& progress) {
  progress.step = "handshake";
  auto channel = co_await run_handshake(std::move(handshake), relay_static, std::move(socket));
  if (!channel) co_return fail(fmt::format("handshake: {}", channel.error().display()));

  // The attach request is sealed into a single frame and written whole, then one frame is read
  // back.
  auto request = RelayMessage(RelayMessage::DoziAttach{}).encode();
  if (!request) co_return fail(fmt::format("encode attach: {}", request.error().display()));
  progress.step = "send attach";
  Bytes wire;
  auto framed = append_frame(channel->state, *request, wire);
  if (!framed) co_return fail(fmt::format("send attach: {}", framed.error().display()));
  if (auto [ec, n] = co_await asio::async_write(channel->socket, asio::buffer(wire), kAsTuple); ec) {
    co_return fail(fmt::format("send attach: {}", hs::io_error(ec).display()));
  }

  progress.step = "recv attach ack";
  auto frame = co_await channel->reader.next(channel->socket);
  if (!frame) co_return fail(fmt::format("recv attach ack: {}", hs::io_error(frame.error()).display()));
  auto reply = open_frame(channel->state, *frame);
  if (!reply) co_return fail(fmt::format("recv attach ack: {}", reply.error().display()));
  auto message = RelayMessage::decode(*reply);
  if (!message) co_return fail(fmt::format("decode attach ack: {}", message.error().display()));
  // Only DoziAttachAck completes the attach. A relay Error becomes a rejection with its code, and
  // anything else is reported with its debug text.
  if (message->is<RelayMessage::DoziAttachAck>()) co_return std::move(*channel);
  if (const auto* e = message->get<RelayMessage::Error>()) {
    co_return fail(fmt::format("server rejected attach: {}: {}", e->code, e->msg));
  }
  co_return fail(fmt::format("expected DoziAttachAck, got {}", message->debug()));
}

// ---- The relay loop ---------------------------------------------------------

// What the loop's two coroutines share; touched only on their strand.
struct RelayLoop {
  // reader_wake is bound to the loop's strand executor and registers with that io_context's Wakeup
  // service.
  RelayLoop(std::shared_ptr<detail::RelayShared> s, Transport t, const asio::any_io_executor& ex)
      : shared(std::move(s)), channel(std::move(t)), reader_wake(ex) {}

  std::shared_ptr<detail::RelayShared> shared;
  std::optional<Transport> channel;
  std::deque<Bytes> frames;  // received and decrypted, not yet handled
  std::optional<Error> recv_error;
  bool reader_done = false;
  bool stopping = false;
  Wakeup reader_wake;  // room in `frames`, or stopping
};

// Returns false once the RelayTunnel is gone. That is what makes the loop exit on inbound traffic.
bool push_event(detail::RelayShared& s, RelayEvent event) {
  {
    std::lock_guard lock(s.ev_mu);
    if (s.events_receiver_gone) return false;
    s.events.push_back(std::move(event));
  }
  // The event wake is raised outside ev_mu.
  s.event_wake.raise();
  return true;
}

// Receives whole frames for the loop. Never abandons a frame half-read: it is
// stopped only by closing the connection.
asio::awaitable<void> relay_reader(std::shared_ptr<RelayLoop> loop) {
  Transport& ch = *loop->channel;
  for (;;) {
    while (loop->frames.size() >= kMaxBufferedFrames && !loop->stopping) co_await loop->reader_wake.wait();
    if (loop->stopping) break;
    auto frame = co_await ch.reader.next(ch.socket);
    if (!frame) {
      // The error is kept, not acted on. relay_main hands over every frame already buffered before
      // it reads recv_error and exits.
      loop->recv_error = hs::io_error(frame.error());
      break;
    }
    auto plaintext = open_frame(ch.state, *frame);
    if (!plaintext) {
      loop->recv_error = std::move(plaintext.error());
      break;
    }
    // The frame is copied, because its span aliases the reader's buffer, which the next read
    // reuses.
    loop->frames.emplace_back(plaintext->begin(), plaintext->end());
    loop->shared->loop_wake.raise();
  }
  // reader_done tells relay_main's shutdown that the reader no longer touches the channel it is
  // about to destroy.
  loop->reader_done = true;
  loop->shared->loop_wake.raise();
}

enum class Turn { Continue, Exit };

// A malformed or unknown message is logged and skipped. Only a vanished event receiver stops the
// loop.
Turn handle_frame(detail::RelayShared& shared, const Bytes& frame) {
  auto decoded = RelayMessage::decode(frame);
  if (!decoded) {
    VD_LOG(Level::warn, kRelayTarget, "relay loop: decode inbound failed", {"error", decoded.error().display()});
    return Turn::Continue;
  }
  RelayMessage& message = *decoded;
  if (auto* in = message.get<RelayMessage::DoziInbound>()) {
    auto from = as_pk32(in->from);
    if (!from) {
      VD_LOG(Level::warn, kRelayTarget, "relay loop: DoziInbound.from not 32 bytes", {"len", in->from.size()});
      return Turn::Continue;
    }
    if (!push_event(shared, RelayEvent{RelayEvent::Inbound{*from, std::move(in->payload)}})) {
      VD_LOG(Level::debug, kRelayTarget, "relay loop: inbound receiver dropped, exiting");
      return Turn::Exit;
    }
    return Turn::Continue;
  }
  if (auto* un = message.get<RelayMessage::DoziUnreachable>()) {
    auto to = as_pk32(un->to);
    // An Unreachable whose address is not 32 bytes is dropped silently.
    if (!to) return Turn::Continue;
    return push_event(shared, RelayEvent{RelayEvent::Unreachable{*to}}) ? Turn::Continue : Turn::Exit;
  }
  if (auto* e = message.get<RelayMessage::Error>()) {
    VD_LOG(Level::warn, kRelayTarget, "relay loop: server error response", {"code", e->code}, {"msg", e->msg});
    return Turn::Continue;
  }
  VD_LOG(Level::trace, kRelayTarget, "relay loop: ignoring unexpected variant", {"other", message.debug()});
  return Turn::Continue;
}

asio::awaitable<void> relay_main(std::shared_ptr<RelayLoop> loop) {
  detail::RelayShared& shared = *loop->shared;
  Transport& ch = *loop->channel;
  std::vector<RelayMessage> batch;
  batch.reserve(kMaxBatch);
  Bytes plain;
  plain.reserve(256);
  Bytes wire;
  for (;;) {
    // The outbound queue first: every message waiting (up to a batch) goes
    // out in one write, each as its own frame.
    bool outbound_closed = false;
    {
      std::lock_guard lock(shared.out_mu);
      while (!shared.outbound.empty() && batch.size() < kMaxBatch) {
        batch.push_back(std::move(shared.outbound.front()));
        shared.outbound.pop_front();
      }
      // The closed flag is read only when nothing was taken, so messages queued before the close
      // are still sent.
      if (batch.empty()) outbound_closed = shared.outbound_sender_closed;
    }
    if (!batch.empty()) {
      wire.clear();
      std::optional<Error> send_error;
      for (const RelayMessage& m : batch) {
        plain.clear();
        // An encode failure skips just that message. A sealing failure below abandons the whole
        // batch unsent.
        if (auto encoded = m.encode_into(plain); !encoded) {
          VD_LOG(Level::warn, kRelayTarget, "relay loop: encode outbound failed", {"error", encoded.error().display()});
          continue;
        }
        if (auto framed = append_frame(ch.state, plain, wire); !framed) {
          send_error = std::move(framed.error());
          break;
        }
      }
      batch.clear();
      if (!send_error && !wire.empty()) {
        auto [ec, n] = co_await asio::async_write(ch.socket, asio::buffer(wire), kAsTuple);
        if (ec) send_error = hs::io_error(ec);
      }
      if (send_error) {
        VD_LOG(Level::warn, kRelayTarget, "relay loop: wire send failed", {"error", send_error->display()});
        break;
      }
      // Returning to the top drains any further outbound backlog before inbound frames are
      // handled.
      continue;
    }
    if (outbound_closed) {
      VD_LOG(Level::debug, kRelayTarget, "relay loop: outbound channel closed, exiting");
      break;
    }

    // Then the channel: frames already read, in order, then how reading ended.
    if (!loop->frames.empty()) {
      Bytes frame = std::move(loop->frames.front());
      loop->frames.pop_front();
      // One frame fewer frees room, so a reader parked at the buffer limit resumes.
      loop->reader_wake.raise();
      if (handle_frame(shared, frame) == Turn::Exit) break;
      continue;
    }
    if (loop->recv_error) {
      VD_LOG(Level::debug, kRelayTarget, "relay loop: wire recv ended", {"error", loop->recv_error->display()});
      break;
    }
    // loop_wake is raised by send_packet, by each frame or the end of reading in relay_reader, and
    // by the RelayTunnel destructor.
    co_await shared.loop_wake.wait();
  }

  // The exit order: event queue closed, outbound queue closed, channel
  // dropped (the connection closes), closed flag set.
  {
    std::lock_guard lock(shared.ev_mu);
    shared.events_sender_closed = true;
  }
  shared.event_wake.raise();
  {
    std::lock_guard lock(shared.out_mu);
    shared.outbound_receiver_gone = true;
    shared.outbound.clear();
  }
  loop->stopping = true;
  std::error_code ignored;
  ch.socket.close(ignored);  // ends a receive under way
  loop->reader_wake.raise();
  while (!loop->reader_done) co_await shared.loop_wake.wait();
  loop->channel.reset();
  // The release store pairs with send_packet's acquire load.
  shared.closed.store(true, std::memory_order_release);
}

}  // namespace

// ---- Wakeup ---------------------------------------------------------------------

struct Wakeup::Waiter {
  // Type-erases the handler a suspended wait must resume, so Wakeup can hold it without knowing
  // its type.
  virtual ~Waiter() = default;
  virtual void complete() = 0;  // posts the resumption
};

namespace {

template <typename Handler>
struct HeldWaiter final : Wakeup::Waiter {
  HeldWaiter(Handler h, asio::any_io_executor w) : handler(std::move(h)), work(std::move(w)) {}
  // The handler is posted to its own associated executor, the waiting coroutine's strand, so it
  // never resumes inside raise.
  void complete() override {
    const auto ex = asio::get_associated_executor(handler, work);
    asio::post(ex, std::move(handler));
  }
  Handler handler;
  asio::any_io_executor work;  // tracked: keeps the io_context's run() going
};

}  // namespace

// Releases the waiters still held when the io_context shuts down.
class Wakeup::Service : public asio::execution_context::service {
 public:
  using key_type = Service;
  // The id under which asio::use_service finds the one Service of each execution context.
  inline static asio::execution_context::id id;

  explicit Service(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(Wakeup* w) {
    std::lock_guard lock(mu_);
    all_.insert(w);
  }
  void remove(Wakeup* w) {
    std::lock_guard lock(mu_);
    all_.erase(w);
  }
  bool shut_down() {
    std::lock_guard lock(mu_);
    return shut_down_;
  }

 private:
  // Locks are taken service first, then each Wakeup. The Wakeup destructor never nests them, since
  // remove finishes before its own lock.
  void shutdown() override {
    std::vector<std::unique_ptr<Waiter>> released;
    {
      std::lock_guard lock(mu_);
      shut_down_ = true;
      for (Wakeup* w : all_) {
        std::lock_guard wl(w->mu_);
        if (w->waiter_) released.push_back(std::move(w->waiter_));
      }
    }
    // Destroying a waiter destroys its coroutine, which may destroy Wakeups
    // (they unregister): no lock is held here.
    released.clear();
  }

  std::mutex mu_;
  std::set<Wakeup*> all_;
  bool shut_down_ = false;
};

// Registers with the service of the io_context behind `ex`, so shutdown can reach any waiter it
// still holds.
Wakeup::Wakeup(const asio::any_io_executor& ex, bool raised)
    : raised_(raised), service_(&asio::use_service<Service>(asio::query(ex, asio::execution::context))) {
  service_->add(this);
}

// held is declared before the lock guard, so it is destroyed after the guard has released mu_.
// Destroying a waiter may destroy other Wakeups.
Wakeup::~Wakeup() {
  service_->remove(this);
  std::unique_ptr<Waiter> held;
  std::lock_guard lock(mu_);
  held = std::move(waiter_);
}

// Holds one waiter at most. With none waiting, repeated raises collapse into a single raised_ flag
// that the next wait consumes.
void Wakeup::raise() {
  std::unique_ptr<Waiter> held;
  {
    std::lock_guard lock(mu_);
    if (waiter_) {
      held = std::move(waiter_);
    } else {
      raised_ = true;
    }
  }
  // The waiter is completed outside mu_, and completion only posts.
  if (held) held->complete();
}

// Checked once cheaply, and again inside initiate, because a raise can land between the two
// checks. Either way the flag is consumed exactly once.
asio::awaitable<void> Wakeup::wait() {
  {
    std::lock_guard lock(mu_);
    if (raised_) {
      raised_ = false;
      co_return;
    }
  }
  auto initiate = [this](auto handler) {
    using Handler = decltype(handler);
    const auto ex = asio::get_associated_executor(handler);
    auto held = std::make_unique<HeldWaiter<Handler>>(
        std::move(handler), asio::prefer(asio::any_io_executor(ex), asio::execution::outstanding_work.tracked));
    {
      std::lock_guard lock(mu_);
      if (!raised_) {
        waiter_ = std::move(held);
        return;
      }
      raised_ = false;
    }
    // A raise that came after the fast check resumes the coroutine by a post, not inline.
    held->complete();
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable);
}

// Only exactly 32 bytes convert. Any other length gives nullopt.
std::optional<Key32> as_pk32(std::span<const uint8_t> bytes) {
  if (bytes.size() != 32) return std::nullopt;
  Key32 key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// ---- Connecting -------------------------------------------------------------

// Builds the RelayTunnel around an attached connection and starts its loop.
class RelayTunnelFactory {
 public:
  // Both coroutines run on one strand, which is why RelayLoop needs no lock. The tunnel keeps only
  // the shared state; the loop owns the channel.
  static std::shared_ptr<RelayTunnel> start(Transport channel) {
    const asio::any_io_executor ex = channel.socket.get_executor();
    auto shared = std::make_shared<detail::RelayShared>(ex);
    auto strand = asio::make_strand(ex);
    auto loop = std::make_shared<RelayLoop>(shared, std::move(channel), strand);
    std::shared_ptr<RelayTunnel> tunnel(new RelayTunnel(shared, ex));
    asio::co_spawn(strand, relay_reader(loop), asio::detached);
    asio::co_spawn(strand, relay_main(std::move(loop)), asio::detached);
    return tunnel;
  }
};

namespace {

asio::awaitable<TunnelResult<std::shared_ptr<RelayTunnel>>> connect_until(
    Tcp::socket stream, const LocalKeyPair& own, const Key32& relay_static,
    std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds limit) {
  // Frames are small and written as they come; Nagle's algorithm would hold
  // one back until the previous one is acknowledged (up to 40 ms each).
  std::error_code ignored;
  stream.set_option(Tcp::no_delay(true), ignored);

  // The initiator: own static key, the pinned relay key, empty prologue.
  auto protocol = noise::parse_protocol_name(noise::kProtocolName);
  if (!protocol) {
    co_return fail(
        fmt::format("initiator: {}", Error::internal("pattern parse failed (constant should be valid)").display()));
  }
  noise::HandshakeConfig config;
  config.role = noise::Role::Initiator;
  config.local_static_private = own.private_key.bytes();
  config.remote_static_public = relay_static;
  auto handshake = noise::HandshakeState::create(*protocol, config);
  if (!handshake) co_return fail(fmt::format("initiator: {}", Error::handshake(handshake.error().text).display()));

  AttachProgress progress;
  // The timer uses the overall deadline, so time spent on the TCP connect counts too. limit only
  // feeds the message.
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // Whichever of the attach and the timer finishes first cancels the other. Index 1 means the
  // timer won.
  auto outcome = co_await (attach(std::move(*handshake), relay_static, std::move(stream), progress) ||
                           timer.async_wait(kAsTuple));
  if (outcome.index() == 1) co_return fail(fmt::format("{}: timed out after {}", progress.step, duration_text(limit)));
  auto& attached = std::get<0>(outcome);
  if (!attached) co_return std::unexpected(std::move(attached.error()));
  co_return RelayTunnelFactory::start(std::move(*attached));
}

}  // namespace

asio::awaitable<TunnelResult<std::shared_ptr<RelayTunnel>>> RelayTunnel::connect(Tcp::endpoint relay,
                                                                                 const LocalKeyPair& own,
                                                                                 Key32 relay_static,
                                                                                 RelayOptions options) {
  const LocalKeyPair keys = own.clone();  // `own` need not outlive the first suspension
  const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
  const auto ex = co_await asio::this_coro::executor;
  Tcp::socket socket(ex);
  asio::steady_timer timer(ex, deadline);
  // The connect races the same deadline that connect_until later uses for the attach.
  auto outcome = co_await (socket.async_connect(relay, kAsTuple) || timer.async_wait(kAsTuple));
  if (outcome.index() == 1) {
    co_return fail(fmt::format("connect {}: timed out after {}", tcp_text(relay), duration_text(options.connect_timeout)));
  }
  if (auto [ec] = std::get<0>(outcome); ec) {
    co_return fail(fmt::format("connect {}: {}", tcp_text(relay), IoError::from_error_code(ec).display()));
  }
  co_return co_await connect_until(std::move(socket), keys, relay_static, deadline, options.connect_timeout);
}

asio::awaitable<TunnelResult<std::shared_ptr<RelayTunnel>>> RelayTunnel::connect_with_stream(Tcp::socket stream,
                                                                                             const LocalKeyPair& own,
                                                                                             Key32 relay_static,
                                                                                             RelayOptions options) {
  const LocalKeyPair keys = own.clone();
  // The stream is already connected, so the whole timeout is left for the handshake and attach.
  const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
  co_return co_await connect_until(std::move(stream), keys, relay_static, deadline, options.connect_timeout);
}

// ---- Using the connection -----------------------------------------------------

RelayTunnel::~RelayTunnel() {
  {
    std::lock_guard lock(shared_->out_mu);
    // Marking the outbound queue closed lets the loop send what is queued and then exit.
    shared_->outbound_sender_closed = true;
  }
  shared_->loop_wake.raise();
  std::lock_guard lock(shared_->ev_mu);
  // After this, push_event fails, which also ends the loop on its next inbound event.
  shared_->events_receiver_gone = true;
  shared_->events.clear();
}

TunnelResult<void> RelayTunnel::send_packet(const Key32& to, std::vector<uint8_t> datagram) {
  // The closed flag refuses early. receiver_gone covers the gap before the loop sets it.
  if (shared_->closed.load(std::memory_order_acquire)) return fail("relay tunnel closed");
  {
    std::lock_guard lock(shared_->out_mu);
    // The datagram is queued inside the lock, and the loop is woken after the lock is released.
    if (shared_->outbound_receiver_gone) return fail("relay outbound channel closed");
    shared_->outbound.emplace_back(RelayMessage::DoziTunnel{Bytes(to.begin(), to.end()), std::move(datagram)});
  }
  shared_->loop_wake.raise();
  return {};
}

asio::awaitable<std::optional<RelayEvent>> RelayTunnel::next_event(const std::atomic<bool>* stop) {
  detail::RelayShared& s = *shared_;
  // consumer works as a lock, so only one next_event runs at a time. Release gives it back on
  // every exit, including when the coroutine is destroyed.
  co_await s.consumer.wait();
  struct Release {
    Wakeup& token;
    ~Release() { token.raise(); }
  } release{s.consumer};
  for (;;) {
    std::optional<RelayEvent> event;
    bool ended = false;
    {
      std::lock_guard lock(s.ev_mu);
      if (!s.events.empty()) {
        event.emplace(std::move(s.events.front()));
        s.events.pop_front();
      } else {
        ended = s.events_sender_closed;
      }
    }
    // An empty optional with ended set means the loop closed the queue and every queued event has
    // been read.
    if (event || ended) co_return event;
    // stop is checked only when the queue is empty, so events already queued are returned first.
    if (stop && stop->load(std::memory_order_relaxed)) co_return std::nullopt;
    co_await s.event_wake.wait();
  }
}

// Raises event_wake, so a waiting next_event re-checks its stop flag. With nobody waiting, the
// next wait returns at once.
void RelayTunnel::interrupt() { shared_->event_wake.raise(); }

}  // namespace vonu_dozi_tunnel
