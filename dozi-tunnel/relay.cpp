#include "dozi-tunnel/relay.hpp"

#include <set>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "pairing/handshake.hpp"

namespace vonu_dozi_tunnel {

namespace hs = kelm_pairing::handshake;
using kelm_relay::message::RelayMessage;
using vonu_dozi_common::IoError;
using vonu_dozi_core::LocalKeyPair;
using vonu_dozi_crypto::Bytes;
using vonu_dozi_crypto::Key32;
using vonu_dozi_log::Level;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Frames the reader may hold before the loop has looked at them; beyond
// this the reader waits (and TCP pushes back on the relay).
constexpr size_t kMaxBufferedFrames = 64;

std::unexpected<TunnelError> fail(std::string text) { return std::unexpected(TunnelError::relay(std::move(text))); }

std::string tcp_text(const Tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// The step of the attach under way, for the time-out text.
struct AttachProgress {
  const char* step = "handshake";
};

// Handshake, DoziAttach and its answer, on `stream`.
asio::awaitable<TunnelResult<hs::Channel>> attach(hs::Initiator initiator, Tcp::socket stream,
                                                  AttachProgress& progress) {
  progress.step = "handshake";
  auto channel = co_await hs::Initiator::run(std::move(initiator), std::move(stream));
  if (!channel) co_return fail(fmt::format("handshake: {}", channel.error().display()));

  auto request = RelayMessage(RelayMessage::DoziAttach{}).encode();
  if (!request) co_return fail(fmt::format("encode attach: {}", request.error().display()));
  progress.step = "send attach";
  if (auto sent = co_await channel->send(*request); !sent) {
    co_return fail(fmt::format("send attach: {}", sent.error().display()));
  }

  progress.step = "recv attach ack";
  auto reply = co_await channel->recv();
  if (!reply) co_return fail(fmt::format("recv attach ack: {}", reply.error().display()));
  auto message = RelayMessage::decode(*reply);
  if (!message) co_return fail(fmt::format("decode attach ack: {}", message.error().display()));
  if (message->is<RelayMessage::DoziAttachAck>()) co_return std::move(*channel);
  if (const auto* e = message->get<RelayMessage::Error>()) {
    co_return fail(fmt::format("server rejected attach: {}: {}", e->code, e->msg));
  }
  co_return fail(fmt::format("expected DoziAttachAck, got {}", message->debug()));
}

// ---- The relay loop ---------------------------------------------------------

// What the loop's two coroutines share; touched only on their strand.
struct RelayLoop {
  RelayLoop(std::shared_ptr<detail::RelayShared> s, hs::Channel c, const asio::any_io_executor& ex)
      : shared(std::move(s)), channel(std::move(c)), reader_wake(ex) {}

  std::shared_ptr<detail::RelayShared> shared;
  std::optional<hs::Channel> channel;
  std::deque<Bytes> frames;  // received, not yet handled
  std::optional<kelm_pairing::error::Error> recv_error;
  bool reader_done = false;
  bool stopping = false;
  Wakeup reader_wake;  // room in `frames`, or stopping
};

bool push_event(detail::RelayShared& s, RelayEvent event) {
  {
    std::lock_guard lock(s.ev_mu);
    if (s.events_receiver_gone) return false;
    s.events.push_back(std::move(event));
  }
  s.event_wake.raise();
  return true;
}

// Receives whole frames for the loop. Never abandons a frame half-read: it is
// stopped only by closing the connection.
asio::awaitable<void> relay_reader(std::shared_ptr<RelayLoop> loop) {
  for (;;) {
    while (loop->frames.size() >= kMaxBufferedFrames && !loop->stopping) co_await loop->reader_wake.wait();
    if (loop->stopping) break;
    auto frame = co_await loop->channel->recv();
    if (!frame) {
      loop->recv_error = std::move(frame.error());
      break;
    }
    loop->frames.push_back(std::move(*frame));
    loop->shared->loop_wake.raise();
  }
  loop->reader_done = true;
  loop->shared->loop_wake.raise();
}

enum class Turn { Continue, Exit };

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
  Bytes wire;
  wire.reserve(256);
  for (;;) {
    // The outbound queue first.
    std::optional<RelayMessage> outgoing;
    bool outbound_closed = false;
    {
      std::lock_guard lock(shared.out_mu);
      if (!shared.outbound.empty()) {
        outgoing.emplace(std::move(shared.outbound.front()));
        shared.outbound.pop_front();
      } else {
        outbound_closed = shared.outbound_sender_closed;
      }
    }
    if (outgoing) {
      wire.clear();
      if (auto encoded = outgoing->encode_into(wire); !encoded) {
        VD_LOG(Level::warn, kRelayTarget, "relay loop: encode outbound failed", {"error", encoded.error().display()});
        continue;
      }
      if (auto sent = co_await loop->channel->send(wire); !sent) {
        VD_LOG(Level::warn, kRelayTarget, "relay loop: wire send failed", {"error", sent.error().display()});
        break;
      }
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
      loop->reader_wake.raise();
      if (handle_frame(shared, frame) == Turn::Exit) break;
      continue;
    }
    if (loop->recv_error) {
      VD_LOG(Level::debug, kRelayTarget, "relay loop: wire recv ended", {"error", loop->recv_error->display()});
      break;
    }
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
  loop->channel->stream().close(ignored);  // ends a receive under way
  loop->reader_wake.raise();
  while (!loop->reader_done) co_await shared.loop_wake.wait();
  loop->channel.reset();
  shared.closed.store(true, std::memory_order_release);
}

asio::awaitable<TunnelResult<std::shared_ptr<RelayTunnel>>> connect_until(
    Tcp::socket stream, const LocalKeyPair& own, const Key32& relay_static,
    std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds limit);

}  // namespace

// ---- Wakeup ---------------------------------------------------------------------

struct Wakeup::Waiter {
  virtual ~Waiter() = default;
  virtual void complete() = 0;  // posts the resumption
};

namespace {

template <typename Handler>
struct HeldWaiter final : Wakeup::Waiter {
  HeldWaiter(Handler h, asio::any_io_executor w) : handler(std::move(h)), work(std::move(w)) {}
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

Wakeup::Wakeup(const asio::any_io_executor& ex, bool raised)
    : raised_(raised), service_(&asio::use_service<Service>(asio::query(ex, asio::execution::context))) {
  service_->add(this);
}

Wakeup::~Wakeup() {
  service_->remove(this);
  std::unique_ptr<Waiter> held;
  std::lock_guard lock(mu_);
  held = std::move(waiter_);
}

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
  if (held) held->complete();
}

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
    held->complete();
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable);
}

std::optional<Key32> as_pk32(std::span<const uint8_t> bytes) {
  if (bytes.size() != 32) return std::nullopt;
  Key32 key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// ---- Connecting -------------------------------------------------------------

// Builds the RelayTunnel around an attached channel and starts its loop.
class RelayTunnelFactory {
 public:
  static std::shared_ptr<RelayTunnel> start(hs::Channel channel) {
    const asio::any_io_executor ex = channel.stream().get_executor();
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
  // Frames are small and written one by one; Nagle's algorithm would hold a
  // frame back until the previous one is acknowledged (up to 40 ms each).
  std::error_code ignored;
  stream.set_option(Tcp::no_delay(true), ignored);
  auto initiator = hs::Initiator::create(own.public_key, own.private_key.bytes(), relay_static);
  if (!initiator) co_return fail(fmt::format("initiator: {}", initiator.error().display()));

  AttachProgress progress;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto outcome = co_await (attach(std::move(*initiator), std::move(stream), progress) || timer.async_wait(kAsTuple));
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
  const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
  co_return co_await connect_until(std::move(stream), keys, relay_static, deadline, options.connect_timeout);
}

// ---- Using the connection -----------------------------------------------------

RelayTunnel::~RelayTunnel() {
  {
    std::lock_guard lock(shared_->out_mu);
    shared_->outbound_sender_closed = true;
  }
  shared_->loop_wake.raise();
  std::lock_guard lock(shared_->ev_mu);
  shared_->events_receiver_gone = true;
  shared_->events.clear();
}

TunnelResult<void> RelayTunnel::send_packet(const Key32& to, std::vector<uint8_t> datagram) {
  if (shared_->closed.load(std::memory_order_acquire)) return fail("relay tunnel closed");
  {
    std::lock_guard lock(shared_->out_mu);
    if (shared_->outbound_receiver_gone) return fail("relay outbound channel closed");
    shared_->outbound.emplace_back(RelayMessage::DoziTunnel{Bytes(to.begin(), to.end()), std::move(datagram)});
  }
  shared_->loop_wake.raise();
  return {};
}

asio::awaitable<std::optional<RelayEvent>> RelayTunnel::next_event(const std::atomic<bool>* stop) {
  detail::RelayShared& s = *shared_;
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
    if (event || ended) co_return event;
    if (stop && stop->load(std::memory_order_relaxed)) co_return std::nullopt;
    co_await s.event_wake.wait();
  }
}

void RelayTunnel::interrupt() { shared_->event_wake.raise(); }

}  // namespace vonu_dozi_tunnel
