/*
 * Runs a TCP relay in which each accepted client completes a Noise handshake with the relay as
 * responder, then exchanges length-framed encrypted relay messages. accept_loop creates a
 * Connection per socket and records it in the shared Core's open map. A client that sends
 * DoziAttach is registered in attached under its static key, replacing any earlier connection with
 * that key. DoziTunnel payloads are looked up by destination key and queued on the target's
 * writer. Each connection's reader and writer run on its own strand, and other threads reach it
 * only through push() and close().
 */
#include "tools/relay/server.hpp"

#include <array>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "dozi-tunnel/relay.hpp"
#include "pairing/handshake.hpp"
#include "pairing/noise.hpp"
#include "pairing/peer_store.hpp"
#include "relay/message.hpp"

namespace vonu_dozi_relay {

namespace noise = kelm_pairing::noise;
using kelm_pairing::peer_store::pk_to_hex;
using kelm_relay::message::RelayMessage;
using vonu_dozi_common::IoError;
using vonu_dozi_crypto::Bytes;
using vonu_dozi_log::Level;
using vonu_dozi_tunnel::FrameReader;
using vonu_dozi_tunnel::Wakeup;

namespace {

// Awaited operations return an (error_code, result) tuple instead of throwing.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string tcp_text(const Tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// The hash is the key's first sizeof(size_t) bytes read as a machine word, with no further mixing.
struct KeyHash {
  size_t operator()(const Key32& k) const {
    size_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
  }
};

// An encoding failure yields an empty buffer, which the write loop skips, so that message is not
// sent at all.
Bytes encode(const RelayMessage& m) {
  auto bytes = m.encode();
  return bytes ? std::move(*bytes) : Bytes{};
}

// Encodes an Error message. If encoding with the given text fails, the generic text is tried
// instead, and an empty buffer results only if that also fails.
Bytes error_answer(std::string_view code, std::string msg) {
  auto bytes = RelayMessage(RelayMessage::Error{std::string(code), std::move(msg)}).encode();
  // A description quoting the client's bytes need not be valid UTF-8.
  if (!bytes) bytes = RelayMessage(RelayMessage::Error{std::string(code), "the request was refused"}).encode();
  return bytes ? std::move(*bytes) : Bytes{};
}

// The mailbox protocol's message kinds, which this relay answers with an unsupported error rather
// than a bad-message one.
bool is_mailbox(const RelayMessage& m) {
  using R = RelayMessage;
  return m.is<R::Deliver>() || m.is<R::DeliverResult>() || m.is<R::Fetch>() || m.is<R::FetchResult>() ||
         m.is<R::Ack>() || m.is<R::AckResult>() || m.is<R::Hello>();
}

class Connection;

}  // namespace

// What the server and its connections share.
struct RelayServer::Core {
  // The public key is derived once from the private key with X25519. The Core's own copy of the
  // private key is wiped when it is destroyed.
  Core(const asio::any_io_executor& ex, const Key32& key, ServerOptions opts)
      : executor(ex), private_key(key), public_key(vonu_dozi_crypto::x25519_public(key)), options(opts) {}
  ~Core() { vonu_dozi_crypto::cleanse(private_key.data(), private_key.size()); }

  // The connection that replaces whatever was attached under `key`, which is
  // returned.
  std::shared_ptr<Connection> attach(const Key32& key, const std::shared_ptr<Connection>& conn) {
    std::lock_guard lock(mu);
    // operator[] creates an empty slot for a new key, so old is null in that case.
    auto& slot = attached[key];
    std::shared_ptr<Connection> old = std::move(slot);
    slot = conn;
    return old;
  }
  // A key of any length other than 32 bytes finds nothing, and the lock is not taken.
  std::shared_ptr<Connection> find(std::span<const uint8_t> key) {
    if (key.size() != 32) return nullptr;
    Key32 k;
    std::memcpy(k.data(), key.data(), 32);
    std::lock_guard lock(mu);
    auto it = attached.find(k);
    return it == attached.end() ? nullptr : it->second;
  }
  // Forgets a connection that ended. True when it was the one attached
  // under `key`.
  bool forget(Connection* conn, const std::optional<Key32>& key);

  asio::any_io_executor executor;
  Key32 private_key;
  Key32 public_key;
  ServerOptions options;
  // Counts messages refused by full client queues across all connections. Relaxed ordering
  // suffices because the count is only read for stats.
  std::atomic<uint64_t> dropped{0};

  mutable std::mutex mu;
  // Holds strong references to attached connections, by key.
  std::unordered_map<Key32, std::shared_ptr<Connection>, KeyHash> attached;
  // Holds a weak reference to each accepted connection, by address, so stop() can close them
  // without keeping them alive.
  std::unordered_map<Connection*, std::weak_ptr<Connection>> open;
  // Makes the accept loop discard connections accepted after stop().
  bool stopped = false;
};

namespace {

using Core = RelayServer::Core;

// One client connection: the handshake, then a reader that answers and
// forwards what the client sends, and a writer that encrypts and writes what
// is queued for the client. Both run on the connection's strand, which alone
// touches the socket and the transport state; push and close may be called
// from any thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The strand is made on the core's executor, and writer_wake_ is bound to it, so the writer also
  // waits on that strand.
  Connection(Tcp::socket socket, std::shared_ptr<Core> core)
      : strand_(asio::make_strand(core->executor)),
        socket_(std::move(socket)),
        core_(std::move(core)),
        writer_wake_(strand_) {}

  // run() gets a strong reference, so the connection lives until its coroutine finishes.
  void start() { asio::co_spawn(strand_, run(shared_from_this()), asio::detached); }

  // Queues an encoded message for the client; false when it was dropped
  // (queue full, or the connection closed).
  bool push(Bytes message) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      // Once the queue has reached client_queue_limit, each new message is dropped and counted.
      // The debug line is logged once per run of drops, because the next accepted message clears
      // full_.
      if (out_.size() >= core_->options.client_queue_limit) {
        core_->dropped.fetch_add(1, std::memory_order_relaxed);
        if (!full_) {
          full_ = true;
          VD_LOG(Level::debug, kServerTarget, "client queue full; dropping", {"peer", peer_text_});
        }
        return false;
      }
      full_ = false;
      out_.push_back(std::move(message));
    }
    // The writer is woken outside the lock.
    writer_wake_.raise();
    return true;
  }

  size_t queued() const {
    std::lock_guard lock(mu_);
    return out_.size();
  }

  // Posted so the socket is closed on the strand, whichever thread calls this. The captured
  // reference keeps the connection alive until then.
  void close() {
    asio::post(strand_, [self = shared_from_this()] { self->close_now(); });
  }

 private:
  // Drives the whole connection. The handshake runs under a deadline; on success a detached writer
  // starts, and the reader runs on the same strand. When the reader ends, the socket is closed and
  // the connection unregisters itself.
  static asio::awaitable<void> run(std::shared_ptr<Connection> self) {
    std::error_code ignored;
    self->from_ = self->socket_.remote_endpoint(ignored);
    self->socket_.set_option(Tcp::no_delay(true), ignored);
    VD_LOG(Level::debug, kServerTarget, "connection accepted", {"from", tcp_text(self->from_)});

    // A client that does not finish the handshake in time is dropped.
    asio::steady_timer limit(self->strand_, self->core_->options.handshake_timeout);
    // The handler holds only a weak reference. If the timer fires with no error and no transport
    // state exists yet, closing the socket makes the pending read in handshake() fail.
    limit.async_wait([weak = std::weak_ptr(self)](std::error_code ec) {
      if (auto s = weak.lock(); s && !ec && !s->transport_) s->close_now();
    });
    const bool ok = co_await self->handshake();
    // Cancelling makes the handler run with operation_aborted, so it does nothing.
    limit.cancel();
    if (ok) {
      asio::co_spawn(self->strand_, write_loop(self), asio::detached);
      co_await self->read_loop();
    }
    // close_now() also wakes the writer, which then finds closed_ set and an empty queue and
    // exits.
    self->close_now();
    self->finish();
  }

  // Three-message Noise handshake as responder. It reads the client's first message, writes the
  // second with an empty payload behind a 2-byte big-endian length, and reads the third. The first
  // failing step's text is logged and false is returned. On success, the remote static key and the
  // transport state are kept.
  asio::awaitable<bool> handshake() {
    auto protocol = noise::parse_protocol_name(noise::kProtocolName);
    noise::HandshakeConfig config;
    config.role = noise::Role::Responder;
    config.local_static_private = core_->private_key;
    auto hs = noise::HandshakeState::create(*protocol, config);
    std::string failure;
    if (!hs) {
      failure = hs.error().text;
    } else if (auto m1 = co_await reader_.next(socket_); !m1) {
      failure = IoError::from_error_code(m1.error()).display();
    } else if (auto p1 = hs->read_message(*m1); !p1) {
      failure = p1.error().text;
    } else if (auto m2 = hs->write_message({}); !m2) {
      failure = m2.error().text;
    } else {
      // Example: a 96-byte message gets the prefix {0x00, 0x60}; prefix and message go out in one
      // gathered write.
      const std::array<uint8_t, 2> prefix = {static_cast<uint8_t>(m2->size() >> 8), static_cast<uint8_t>(m2->size())};
      const std::array<asio::const_buffer, 2> frame = {asio::buffer(prefix), asio::buffer(*m2)};
      auto [ec, n] = co_await asio::async_write(socket_, frame, kAsTuple);
      if (ec) {
        failure = IoError::from_error_code(ec).display();
      } else if (auto m3 = co_await reader_.next(socket_); !m3) {
        failure = IoError::from_error_code(m3.error()).display();
      } else if (auto p3 = hs->read_message(*m3); !p3) {
        failure = p3.error().text;
      } else {
        // remote_ is taken before into_transport() consumes the handshake state.
        remote_ = *hs->remote_static();
        auto transport = std::move(*hs).into_transport();
        if (transport) {
          transport_.emplace(std::move(*transport));
          peer_text_ = pk_to_hex(remote_);
          co_return true;
        }
        failure = transport.error().text;
      }
    }
    VD_LOG(Level::debug, kServerTarget, "handshake failed", {"from", tcp_text(from_)}, {"error", failure});
    co_return false;
  }

  // Reads frames until the socket fails or closes. EOF and cancellation end the loop quietly, and
  // a frame that fails to decrypt ends the connection.
  asio::awaitable<void> read_loop() {
    for (;;) {
      auto frame = co_await reader_.next(socket_);
      if (!frame) {
        if (frame.error() != asio::error::eof && frame.error() != asio::error::operation_aborted) {
          VD_LOG(Level::debug, kServerTarget, "client connection failed", {"peer", peer_text_},
                 {"error", IoError::from_error_code(frame.error()).display()});
        }
        co_return;
      }
      auto plain = vonu_dozi_tunnel::open_frame(*transport_, *frame);
      if (!plain) {
        VD_LOG(Level::debug, kServerTarget, "client frame does not decrypt", {"peer", peer_text_},
               {"error", plain.error().display()});
        co_return;
      }
      handle(*plain);
    }
  }

  // Undecodable input is answered with an error, not treated as fatal. DoziAttach is accepted at
  // any time, and every other message needs a prior attach. Only DoziTunnel is forwarded; mailbox
  // kinds and everything else get different error codes.
  void handle(std::span<const uint8_t> plaintext) {
    auto decoded = RelayMessage::decode(plaintext);
    if (!decoded) {
      push(error_answer(kCodeBadMessage, decoded.error().display()));
      return;
    }
    RelayMessage& m = *decoded;
    if (m.is<RelayMessage::DoziAttach>()) {
      attach();
      return;
    }
    if (!attached_) {
      push(error_answer(kCodeNotAttached, fmt::format("{} before DoziAttach", m.name())));
      return;
    }
    if (auto* t = m.get<RelayMessage::DoziTunnel>()) {
      forward(*t);
      return;
    }
    if (is_mailbox(m)) {
      push(error_answer(kCodeUnsupported, fmt::format("{}: this relay carries link messages only", m.name())));
      return;
    }
    push(error_answer(kCodeBadMessage, fmt::format("{} is not a request", m.name())));
  }

  void attach() {
    auto self = shared_from_this();
    // A repeated attach on the same connection returns old == self, which is not closed. A
    // different connection under the same key is closed. Its later forget() leaves the new entry
    // in place, because the stored pointer no longer matches.
    if (auto old = core_->attach(remote_, self); old && old != self) {
      VD_LOG(Level::info, kServerTarget, "client replaced by a newer attach", {"peer", peer_text_});
      old->close();
    }
    if (!attached_) {
      attached_ = true;
      VD_LOG(Level::info, kServerTarget, "client attached", {"peer", peer_text_}, {"from", tcp_text(from_)});
    }
    // Every attach, repeated ones included, is acknowledged with the server version and the
    // payload limit.
    push(encode(RelayMessage::DoziAttachAck{std::string(kServerVersion), kMaxPayloadBytes}));
  }

  // Payloads over kMaxPayloadBytes are refused. An unattached destination gets DoziUnreachable
  // sent back with the same key. Otherwise the target receives DoziInbound naming this client's
  // key as sender; if the target's queue is full, the message is dropped without telling the
  // sender.
  void forward(RelayMessage::DoziTunnel& t) {
    if (t.payload.size() > kMaxPayloadBytes) {
      push(error_answer(kCodePayloadTooLarge,
                        fmt::format("payload of {} bytes is over the limit of {}", t.payload.size(), kMaxPayloadBytes)));
      return;
    }
    auto target = core_->find(t.to);
    if (!target) {
      VD_LOG(Level::trace, kServerTarget, "destination not attached", {"peer", peer_text_});
      push(encode(RelayMessage::DoziUnreachable{std::move(t.to)}));
      return;
    }
    target->push(encode(RelayMessage::DoziInbound{Bytes(remote_.begin(), remote_.end()), std::move(t.payload)}));
  }

  // Swaps the whole queue out under the lock, frames every message into one buffer and sends it
  // with a single write, so messages queued during a write go out in the next batch. It waits on
  // writer_wake_ only when the queue is empty. It exits when the queue is empty and closed_ is
  // set, or when a write fails.
  static asio::awaitable<void> write_loop(std::shared_ptr<Connection> self) {
    std::deque<Bytes> batch;
    Bytes wire;
    for (;;) {
      bool closing;
      {
        std::lock_guard lock(self->mu_);
        batch.swap(self->out_);
        closing = self->closed_;
      }
      if (batch.empty()) {
        if (closing) break;
        co_await self->writer_wake_.wait();
        continue;
      }
      wire.clear();
      for (const Bytes& m : batch) {
        // Empty buffers come from failed encodes and are skipped.
        if (m.empty()) continue;
        if (auto r = vonu_dozi_tunnel::append_frame(*self->transport_, m, wire); !r) {
          if (r.error().is<kelm_pairing::error::TooLarge>()) continue;  // cannot be framed; nothing written
          // Any framing error other than TooLarge closes the connection.
          self->close_now();
          co_return;
        }
      }
      batch.clear();
      auto [ec, n] = co_await asio::async_write(self->socket_, asio::buffer(wire), kAsTuple);
      if (ec) {
        self->close_now();
        break;
      }
    }
  }

  // On the strand.
  void close_now() {
    // socket_closed_ is touched only on the strand, so it needs no lock. closed_ and out_ are also
    // used by push() from other threads, so they are set under mu_.
    if (socket_closed_) return;
    socket_closed_ = true;
    std::error_code ignored;
    socket_.close(ignored);
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      out_.clear();
    }
    writer_wake_.raise();
  }

  void finish() {
    // The key is passed only if this connection attached, so a connection that never attached just
    // leaves the open map.
    const bool was_attached = core_->forget(this, attached_ ? std::optional(remote_) : std::nullopt);
    if (was_attached) VD_LOG(Level::info, kServerTarget, "client left", {"peer", peer_text_});
  }

  asio::strand<asio::any_io_executor> strand_;
  Tcp::socket socket_;
  std::shared_ptr<Core> core_;
  Tcp::endpoint from_;
  FrameReader reader_{16 * 1024};
  std::optional<noise::TransportState> transport_;
  Key32 remote_{};
  std::string peer_text_ = "-";
  bool attached_ = false;
  bool socket_closed_ = false;

  mutable std::mutex mu_;
  std::deque<Bytes> out_;
  bool closed_ = false;
  bool full_ = false;
  Wakeup writer_wake_;
};

// Accepts until stop() closes the acceptor. The is_open check comes before the error check, so the
// abort caused by closing ends the loop instead of being logged and retried.
asio::awaitable<void> accept_loop(std::shared_ptr<Core> core, std::shared_ptr<Tcp::acceptor> acceptor) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kAsTuple);
    if (!acceptor->is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      VD_LOG(Level::warn, kServerTarget, "accept failed", {"error", IoError::from_error_code(ec).display()});
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(kAsTuple);
      continue;
    }
    auto conn = std::make_shared<Connection>(std::move(socket), core);
    {
      std::lock_guard lock(core->mu);
      // After stop(), a newly accepted connection is dropped here, and its socket closes when conn
      // is destroyed.
      if (core->stopped) continue;
      core->open.emplace(conn.get(), conn);
    }
    // The connection is registered before it starts, under the lock stop() also takes. So stop()
    // either finds it in open or it was discarded above.
    conn->start();
  }
}

}  // namespace

bool RelayServer::Core::forget(Connection* conn, const std::optional<Key32>& key) {
  // Declared before the lock, so the last reference to the connection is destroyed after mu is
  // released.
  std::shared_ptr<Connection> released;  // dropped after the lock
  std::lock_guard lock(mu);
  open.erase(conn);
  if (!key) return false;
  auto it = attached.find(*key);
  // A connection replaced by a newer attach no longer owns the slot. It returns false here and
  // leaves the newer entry in place.
  if (it == attached.end() || it->second.get() != conn) return false;
  released = std::move(it->second);
  attached.erase(it);
  return true;
}

std::expected<std::shared_ptr<RelayServer>, IoError> RelayServer::start(const asio::any_io_executor& executor,
                                                                         const Tcp::endpoint& listen,
                                                                         const Key32& private_key,
                                                                         ServerOptions options) {
  auto acceptor = std::make_shared<Tcp::acceptor>(executor);
  std::error_code ec;
  acceptor->open(listen.protocol(), ec);
  // reuse_address lets a restarted relay bind a port still held by old connections in TIME_WAIT.
  if (!ec) acceptor->set_option(Tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(listen, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  const Tcp::endpoint local = acceptor->local_endpoint(ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));

  auto core = std::make_shared<Core>(executor, private_key, options);
  // The loop is spawned on the acceptor's strand, and stop() posts the close to that same strand.
  std::shared_ptr<RelayServer> server(new RelayServer(core, local, acceptor, asio::make_strand(executor)));
  asio::co_spawn(server->accept_strand_, accept_loop(std::move(core), std::move(acceptor)), asio::detached);
  return server;
}

RelayServer::~RelayServer() { stop(); }

const Key32& RelayServer::public_key() const { return core_->public_key; }

void RelayServer::stop() {
  // exchange makes only the first call do any work, from whichever thread calls.
  if (stopped_.exchange(true)) return;
  // The acceptor is touched only on the accept loop's strand.
  asio::post(accept_strand_, [acceptor = acceptor_] {
    std::error_code ignored;
    acceptor->close(ignored);
  });
  std::vector<std::shared_ptr<Connection>> open;
  // The registry's references go too: a connection holds the core, so an
  // entry left behind would keep both alive if the io_context is destroyed
  // before the connection's own end is handled.
  decltype(core_->attached) attached;
  {
    std::lock_guard lock(core_->mu);
    core_->stopped = true;
    for (auto& [ptr, weak] : core_->open) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    attached.swap(core_->attached);
  }
  // Connections are closed outside the lock. Each posts its close to its own strand and later
  // calls forget(), which finds its attached entry already gone.
  for (auto& c : open) c->close();
}

ServerStats RelayServer::stats() const {
  std::lock_guard lock(core_->mu);
  // open counts accepted connections that have not finished, including ones still in the
  // handshake.
  return ServerStats{core_->open.size(), core_->attached.size(), core_->dropped.load(std::memory_order_relaxed)};
}

// nullopt when no connection is attached under key; otherwise the current length of that
// connection's outgoing queue.
std::optional<size_t> RelayServer::queued_for(const Key32& key) const {
  auto conn = core_->find(key);
  if (!conn) return std::nullopt;
  return conn->queued();
}

}  // namespace vonu_dozi_relay
