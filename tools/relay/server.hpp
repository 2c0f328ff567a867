// The relay server that clients reach when they cannot reach each other
// directly: it answers the Noise XK handshake under its own static key,
// registers each client that sends DoziAttach under the static key the
// handshake proved, and passes each DoziTunnel's payload to the client
// attached under `to`, where it arrives as DoziInbound from the sender's key.
//
// What it answers:
//   DoziAttach            DoziAttachAck {version, max_payload_bytes: 4096};
//                         a second attach under the same key replaces (and
//                         closes) the earlier connection
//   DoziTunnel            nothing to the sender; DoziUnreachable {to} when no
//                         client is attached under `to`
//   payload over 4,096 bytes, a mailbox message, anything before the attach,
//   a message that does not decode, anything else
//                         Error {code, msg}; the connection stays
// A client whose handshake fails or does not finish within the time limit,
// or whose frame does not decrypt, is dropped; the others are not affected.
//
// Every connection runs as two coroutines (reader and writer) on its own
// strand of the shared io_context, so hundreds of clients share the worker
// threads. What waits for a client is bounded (client_queue_limit messages);
// beyond it datagrams for that client are dropped, so a slow client loses
// datagrams and the relay's memory does not grow.
//
// RelayServer is safe to use from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <asio.hpp>

#include "common/io_error.hpp"
#include "crypto/crypto.hpp"

namespace vonu_dozi_relay {

using Tcp = asio::ip::tcp;
using vonu_dozi_crypto::Key32;

inline constexpr std::string_view kServerTarget = "vonu_dozi_relay::server";
inline constexpr std::string_view kServerVersion = "vonu-dozi-relay/0.1.0";
// The largest DoziTunnel payload carried (what DoziAttachAck announces).
inline constexpr uint32_t kMaxPayloadBytes = 4096;

// The codes of the Error answers.
inline constexpr std::string_view kCodeNotAttached = "not-attached";
inline constexpr std::string_view kCodePayloadTooLarge = "payload-too-large";
inline constexpr std::string_view kCodeUnsupported = "unsupported";
inline constexpr std::string_view kCodeBadMessage = "bad-message";

struct ServerOptions {
  // Messages waiting to be written to one client, beyond which more are dropped.
  size_t client_queue_limit = 1024;
  // Time a new connection has to complete the handshake.
  std::chrono::milliseconds handshake_timeout{10'000};
};

struct ServerStats {
  size_t connections = 0;  // open connections
  size_t attached = 0;     // of which attached
  uint64_t dropped = 0;    // messages dropped at full client queues, in total
};

class RelayServer {
 public:
  // Listens on `listen` and serves on `executor` (an io_context's). The
  // private key is copied and wiped again when the server dies.
  static std::expected<std::shared_ptr<RelayServer>, vonu_dozi_common::IoError> start(
      const asio::any_io_executor& executor, const Tcp::endpoint& listen, const Key32& private_key,
      ServerOptions options = {});

  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  Tcp::endpoint local_endpoint() const { return local_; }
  const Key32& public_key() const;

  // Stops accepting and closes every connection; returns at once.
  void stop();

  ServerStats stats() const;
  // Messages waiting for the client attached under `key`, or nothing when
  // no client is attached under it.
  std::optional<size_t> queued_for(const Key32& key) const;

  struct Core;

 private:
  RelayServer(std::shared_ptr<Core> core, Tcp::endpoint local, std::shared_ptr<Tcp::acceptor> acceptor,
              asio::strand<asio::any_io_executor> accept_strand)
      : core_(std::move(core)), local_(local), acceptor_(std::move(acceptor)), accept_strand_(std::move(accept_strand)) {}

  std::shared_ptr<Core> core_;
  Tcp::endpoint local_;
  std::shared_ptr<Tcp::acceptor> acceptor_;
  asio::strand<asio::any_io_executor> accept_strand_;
  std::atomic<bool> stopped_{false};
};

}  // namespace vonu_dozi_relay
