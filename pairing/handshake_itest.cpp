// The Noise channel over loopback TCP: handshake, framing, limits and the
// failures a relay connection can show.
#include "pairing/handshake.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>

namespace kelm_pairing::handshake {
namespace {

namespace crypto = vonu_dozi_crypto;
using asio::ip::tcp;
using Socket = tcp::socket;

// Shorthand for the expected-or-Error results that the coroutines store.
template <typename T>
using Result = std::expected<T, Error>;

// priv is declared before pub, so it is initialized first and pub is derived from a fresh random
// private key for each KeyPair.
struct KeyPair {
  Key32 priv = crypto::random_key();
  Key32 pub = crypto::x25519_public(priv);
};

// One io_context and a connected pair of loopback TCP sockets per test.
class ChannelTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free loopback port, and the acceptor listens on it from
  // construction.
  ChannelTest() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}

  // The blocking connect finishes before accept because the listening socket queues the
  // connection, so one thread can set up both ends.
  std::pair<Socket, Socket> connected_pair() {
    Socket client(io_);
    client.connect(acceptor_.local_endpoint());
    Socket server = acceptor_.accept();
    return {std::move(client), std::move(server)};
  }

  // Runs the coroutines concurrently until all have finished.
  void run(std::initializer_list<std::function<asio::awaitable<void>()>> tasks) {
    // Every task is spawned detached on one io_context and run until no work is left. restart
    // allows a later run on the same context.
    for (const auto& t : tasks) asio::co_spawn(io_, t(), asio::detached);
    io_.run();
    io_.restart();
  }

  // A handshake between this side's Initiator and Responder.
  std::pair<Channel, Channel> channels() {
    auto [a, b] = connected_pair();
    auto init = Initiator::create(client_.pub, client_.priv, relay_.pub);
    auto resp = Responder::create(relay_.priv);
    EXPECT_TRUE(init && resp);
    // An empty optional means the coroutine never finished, which is kept apart from a finished
    // handshake that failed.
    std::optional<Result<Channel>> ci, cr;
    run({[&]() -> asio::awaitable<void> { ci = co_await Initiator::run(std::move(*init), std::move(a)); },
         [&]() -> asio::awaitable<void> { cr = co_await Responder::run(std::move(*resp), std::move(b)); }});
    return {take(ci), take(cr)};
  }

  // An initiator channel whose peer is a bare socket driven by the Noise
  // layer directly, so tests can see and forge the bytes on the wire.
  struct Raw {
    Socket socket;
    std::optional<noise::TransportState> transport;
  };
  std::pair<Channel, Raw> channel_to_raw() {
    auto [a, b] = connected_pair();
    auto init = Initiator::create(client_.pub, client_.priv, relay_.pub);
    EXPECT_TRUE(init);
    std::optional<Result<Channel>> ci;
    Raw raw{std::move(b), std::nullopt};
    run({[&]() -> asio::awaitable<void> { ci = co_await Initiator::run(std::move(*init), std::move(a)); },
         [&]() -> asio::awaitable<void> {
           noise::HandshakeConfig cfg;
           cfg.role = noise::Role::Responder;
           cfg.local_static_private = relay_.priv;
           // A bare Noise responder under the relay key, so the test checks the handshake frames
           // byte by byte.
           auto hs = noise::HandshakeState::create(*noise::parse_protocol_name(noise::kProtocolName), cfg);
           // Each handshake frame with its exact prefix.
           const Bytes p1 = co_await read_raw(raw.socket, 2 + 48);
           // 00 30 is the prefix for 48 bytes.
           EXPECT_EQ(p1[0], 0x00);
           EXPECT_EQ(p1[1], 0x30);
           EXPECT_TRUE(hs->read_message(ByteSpan(p1).subspan(2)));
           auto m2 = hs->write_message({});
           EXPECT_EQ(m2->size(), 48u);
           EXPECT_TRUE(co_await write_frame(raw.socket, *m2));
           const Bytes p3 = co_await read_raw(raw.socket, 2 + 64);
           // 00 40 is the prefix for 64 bytes: message 3 carries the initiator's encrypted static
           // key.
           EXPECT_EQ(p3[0], 0x00);
           EXPECT_EQ(p3[1], 0x40);
           EXPECT_TRUE(hs->read_message(ByteSpan(p3).subspan(2)));
           // The responder has learned the client's public key from message 3.
           EXPECT_EQ(hs->remote_static(), client_.pub);
           auto t = std::move(*hs).into_transport();
           raw.transport.emplace(std::move(*t));
         }});
    return {take(ci), std::move(raw)};
  }

  // The channel from a finished handshake; a failed one ends the test.
  static Channel take(std::optional<Result<Channel>>& c) {
    // The exception is reported by the test framework as a failure of the running test.
    if (!c) throw std::runtime_error("handshake did not finish");
    if (!*c) throw std::runtime_error("handshake failed: " + c->error().display());
    return std::move(**c);
  }

  // Errors are ignored here; at end of stream the result is shortened to the bytes actually read.
  static asio::awaitable<Bytes> read_raw(Socket& s, size_t n) {
    Bytes out(n);
    std::error_code ec;
    const size_t got = co_await asio::async_read(s, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    out.resize(got);
    co_return out;
  }
  static asio::awaitable<void> write_raw(Socket& s, Bytes bytes) {
    // No error redirect is used, so a failed write throws from the coroutine.
    co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  KeyPair client_;
  KeyPair relay_;
};

// Both handshake roles run over loopback TCP, then each side sends and receives the same four
// messages at once.
TEST_F(ChannelTest, CarriesMessagesBothWaysAfterTheHandshake) {
  auto [client, relay] = channels();
  EXPECT_EQ(client.remote_static(), relay_.pub);
  EXPECT_EQ(relay.remote_static(), client_.pub);

  // The largest allowed plaintext, which fills a 65,535-byte frame.
  Bytes big(kMaxPlaintextLen);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  const Bytes messages[] = {{1, 2, 3}, {}, big, {9}};
  // One send and one receive in flight on each channel at once.
  run({[&]() -> asio::awaitable<void> {
         for (const Bytes& m : messages) EXPECT_TRUE(co_await client.send(m));
       },
       [&]() -> asio::awaitable<void> {
         for (const Bytes& m : messages) EXPECT_EQ(co_await relay.recv(), m);
       },
       [&]() -> asio::awaitable<void> {
         for (const Bytes& m : messages) EXPECT_TRUE(co_await relay.send(m));
       },
       [&]() -> asio::awaitable<void> {
         for (const Bytes& m : messages) EXPECT_EQ(co_await client.recv(), m);
       }});
}

TEST_F(ChannelTest, FramesOnTheWireAndTheSizeLimits) {
  auto [client, raw] = channel_to_raw();
  auto expect_frame = [&](size_t plaintext_len) -> asio::awaitable<void> {
    const Bytes prefix = co_await read_raw(raw.socket, 2);
    // The big-endian prefix is decoded the same way read_frame does it.
    const size_t len = (size_t{prefix[0]} << 8) | prefix[1];
    EXPECT_EQ(len, plaintext_len + 16);
    const Bytes body = co_await read_raw(raw.socket, len);
    Bytes plain(len - 16);
    EXPECT_TRUE(raw.transport->read_message(body, plain));
  };
  run({[&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await client.send(Bytes(65'519)));
    // 65,519 + 16 = 65,535.
    co_await expect_frame(65'519);  // prefix FF FF
    EXPECT_TRUE(co_await client.send({}));
    co_await expect_frame(0);
    // One byte over the limit. Because nothing is encrypted, the raw side's receive nonce still
    // matches for the frame sent next.
    auto too_large = co_await client.send(Bytes(65'520));
    EXPECT_FALSE(too_large);
    if (!too_large) {
      EXPECT_EQ(too_large.error().display(), "transport message too large: 65520 bytes (max 65519)");
    }
    // Nothing was written and the channel is still in step.
    const Bytes one = {5};  // (GCC 12 cannot hold a braced list across co_await)
    EXPECT_TRUE(co_await client.send(one));
    co_await expect_frame(1);

    // write_frame alone enforces the 65,535-byte frame limit.
    auto frame_too_large = co_await write_frame(client.stream(), Bytes(65'536));
    EXPECT_FALSE(frame_too_large);
    if (!frame_too_large) {
      EXPECT_EQ(frame_too_large.error().display(), "transport message too large: 65536 bytes (max 65535)");
    }
    EXPECT_TRUE(co_await write_frame(client.stream(), Bytes{}));
    // An empty frame is just its two zero prefix bytes.
    const Bytes empty_frame = co_await read_raw(raw.socket, 2);
    EXPECT_EQ(empty_frame, (Bytes{0, 0}));
  }});
}

// Each case builds a fresh channel. The peer writes the given bytes and closes, and the single
// recv must fail with the stated text; eof marks cases expected to be Io of kind UnexpectedEof.
TEST_F(ChannelTest, ReceiveFailures) {
  const struct {
    const char* what;
    std::function<Bytes(noise::TransportState&)> wire;  // what the peer sends before closing
    const char* display;
    bool eof;
  } cases[] = {
      {"zero-length frame", [](auto&) { return Bytes{0, 0}; },
       "transport message decrypt failed: message of 0 bytes is shorter than its tag", false},
      {"frame shorter than a tag", [](auto&) { return Bytes{0, 15, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}; },
       "transport message decrypt failed: message of 15 bytes is shorter than its tag", false},
      {"forged frame",
       [](noise::TransportState& t) {
         // A genuine 3-byte message (19 bytes with the tag) with the top bit of its first byte
         // flipped, so authentication fails.
         Bytes ct(16 + 3);
         EXPECT_TRUE(t.write_message(Bytes{1, 2, 3}, ct));
         ct[0] ^= 0x80;
         Bytes out(2 + ct.size());
         // 19 fits in the low prefix byte, so the high byte stays zero.
         out[1] = static_cast<uint8_t>(ct.size());
         std::copy(ct.begin(), ct.end(), out.begin() + 2);
         return out;
       },
       "transport message decrypt failed: message failed authentication", false},
      {"one byte of a prefix", [](auto&) { return Bytes{0}; }, "io: early eof", true},
      {"body cut short", [](auto&) { return Bytes{0, 100, 1, 2, 3}; }, "io: early eof", true},
      {"nothing", [](auto&) { return Bytes{}; }, "io: early eof", true},
  };
  // In the two early-eof cases with bytes, the peer sends one prefix byte, or a prefix announcing
  // 100 bytes followed by only 3.
  for (const auto& c : cases) {
    auto [client, raw] = channel_to_raw();
    std::optional<Result<Bytes>> got;
    run({[&]() -> asio::awaitable<void> { got = co_await client.recv(); },
         [&]() -> asio::awaitable<void> {
           co_await write_raw(raw.socket, c.wire(*raw.transport));
           raw.socket.close();
         }});
    ASSERT_TRUE(got && !*got) << c.what;
    EXPECT_EQ(got->error().display(), c.display) << c.what;
    const auto* io = got->error().get<error::Io>();
    EXPECT_EQ(io != nullptr && io->error.kind == vonu_dozi_common::IoKind::UnexpectedEof, c.eof) << c.what;
  }
}

// A responder under an impostor key, first an honest one running Responder::run, then a raw socket
// forging message 2.
TEST_F(ChannelTest, ResponderWithAnotherStaticKey) {
  const KeyPair impostor;
  {
    // An honest responder under another key cannot read message 1 and hangs
    // up; the initiator sees the connection end.
    auto [a, b] = connected_pair();
    auto init = Initiator::create(client_.pub, client_.priv, relay_.pub);
    auto resp = Responder::create(impostor.priv);
    std::optional<Result<Channel>> ci, cr;
    run({[&]() -> asio::awaitable<void> { ci = co_await Initiator::run(std::move(*init), std::move(a)); },
         [&]() -> asio::awaitable<void> { cr = co_await Responder::run(std::move(*resp), std::move(b)); }});
    ASSERT_TRUE(cr && !*cr);
    EXPECT_EQ(cr->error().display(), "Noise handshake failed: message failed authentication");
    // The failed responder's coroutine returns and its socket is destroyed, so the initiator,
    // waiting for message 2, reads end of stream.
    ASSERT_TRUE(ci && !*ci);
    EXPECT_EQ(ci->error().display(), "io: early eof");
  }
  {
    // One that answers anyway cannot produce a message 2 the initiator
    // accepts.
    auto [a, b] = connected_pair();
    auto init = Initiator::create(client_.pub, client_.priv, relay_.pub);
    std::optional<Result<Channel>> ci;
    run({[&]() -> asio::awaitable<void> { ci = co_await Initiator::run(std::move(*init), std::move(a)); },
         [&]() -> asio::awaitable<void> {
           // 50 bytes are exactly frame 1: the 2-byte prefix and 48 bytes.
           co_await read_raw(b, 50);
           Bytes m2(48);
           crypto::random_bytes(m2);
           EXPECT_TRUE(co_await write_frame(b, m2));
           // This blocks until the initiator rejects the random message 2 and its socket closes.
           co_await read_raw(b, 1);  // holds the connection until the initiator hangs up
         }});
    ASSERT_TRUE(ci && !*ci);
    EXPECT_EQ(ci->error().display(), "Noise handshake failed: message failed authentication");
  }
}

}  // namespace
}  // namespace kelm_pairing::handshake
