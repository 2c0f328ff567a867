// A scripted relay for the relay client's and the bridge's tests: a loopback
// TCP acceptor whose connections are answered by the Noise XK responder, then
// driven message by message from the test.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "dozi-tunnel/relay.hpp"
#include "dozi-tunnel/tunnel_itest_fixture.hpp"
#include "pairing/handshake.hpp"
#include "relay/message.hpp"

namespace vonu_dozi_tunnel::testing {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using kelm_pairing::handshake::Channel;
using kelm_relay::message::RelayMessage;
using vonu_dozi_crypto::Key32;


inline Key32 key_of(uint8_t fill) {
  Key32 k;
  k.fill(fill);
  return k;
}

inline Bytes bytes_of(const Key32& k) { return Bytes(k.begin(), k.end()); }

inline Bytes pattern(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

class ScriptedRelay : public ::testing::Test {
 public:
  ScriptedRelay() : acceptor_(rt_.io(), Tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}

  // Runs `a` on the runtime and returns its result; a test whose step takes
  // longer than `limit` fails instead of hanging.
  template <typename T>
  T await(asio::awaitable<T> a, std::chrono::milliseconds limit = 10s) {
    auto f = asio::co_spawn(rt_.executor(), std::move(a), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("step did not finish");
    return f.get();
  }

  Tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

  std::future<TunnelResult<std::shared_ptr<RelayTunnel>>> start_connect(RelayOptions options = {}) {
    return asio::co_spawn(rt_.executor(), RelayTunnel::connect(endpoint(), client_, relay_.public_key, options),
                          asio::use_future);
  }

  // Accepts one connection and answers its handshake under `key`; nothing
  // when the handshake fails.
  asio::awaitable<std::optional<Channel>> accept_channel(const vonu_dozi_core::LocalKeyPair& key) {
    auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
    auto responder = kelm_pairing::handshake::Responder::create(key.private_key.bytes());
    auto channel = co_await kelm_pairing::handshake::Responder::run(std::move(*responder), std::move(socket));
    if (!channel) co_return std::nullopt;
    co_return std::move(*channel);
  }

  // Accepts the client, checks its attach and answers with `reply`.
  void serve_attach(const RelayMessage& reply = RelayMessage::DoziAttachAck{"test", 4096}) {
    server_ = await(accept_channel(relay_));
    ASSERT_TRUE(server_);
    auto request = await(recv_raw());
    ASSERT_TRUE(request) << request.error().display();
    const Bytes attach = {0xA1, 0x64, 't', 'y', 'p', 'e', 0x6E, 'd', 'o', 'z', 'i', '-', 'a',
                          't',  't',  'a', 'c', 'h', '-', 'v',  '1'};
    EXPECT_EQ(*request, attach);
    send(reply);
  }

  // A connected, attached client.
  std::shared_ptr<RelayTunnel> connect_attached() {
    auto pending = start_connect();
    serve_attach();
    if (pending.wait_for(10s) != std::future_status::ready) throw std::runtime_error("connect did not finish");
    auto tunnel = pending.get();
    if (!tunnel) throw std::runtime_error("connect failed: " + tunnel.error().display());
    return *tunnel;
  }

  asio::awaitable<std::expected<Bytes, kelm_pairing::error::Error>> recv_raw() { co_return co_await server_->recv(); }

  // The next message the client sent; fails the test when none decodes.
  RelayMessage recv() {
    auto frame = await(recv_raw());
    if (!frame) throw std::runtime_error("relay recv: " + frame.error().display());
    auto m = RelayMessage::decode(*frame);
    if (!m) throw std::runtime_error("relay decode: " + m.error().display());
    return *m;
  }

  void send_raw(Bytes plaintext) {
    auto r = await([this](Bytes p) -> asio::awaitable<std::expected<void, kelm_pairing::error::Error>> {
      co_return co_await server_->send(p);
    }(std::move(plaintext)));
    ASSERT_TRUE(r) << r.error().display();
  }
  void send(const RelayMessage& m) { send_raw(*m.encode()); }

  std::optional<RelayEvent> next_event(RelayTunnel& t) { return await(t.next_event()); }

  // Whether the connection held by the scripted side has been closed by the
  // client (a read ends with end of stream).
  bool closed_by_client() {
    auto r = await(recv_raw());
    return !r && r.error().display() == "io: early eof";
  }

  vonu_dozi_common::Runtime rt_{2, 1};
  Tcp::acceptor acceptor_;
  vonu_dozi_core::LocalKeyPair client_ = vonu_dozi_core::LocalKeyPair::generate();
  vonu_dozi_core::LocalKeyPair relay_ = vonu_dozi_core::LocalKeyPair::generate();
  std::optional<Channel> server_;
};

}  // namespace vonu_dozi_tunnel::testing
