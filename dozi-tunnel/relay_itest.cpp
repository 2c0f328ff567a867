// The relay client against a scripted relay over loopback TCP: the attach,
// datagrams both ways, what the relay loop drops and survives, how it ends,
// and every way connecting can fail.
#include "dozi-tunnel/relay.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "dozi-tunnel/relay_itest_fixture.hpp"

namespace vonu_dozi_tunnel::testing {
namespace {

using vonu_dozi_log::Capture;
using vonu_dozi_log::Level;
using M = RelayMessage;

// The fixture is used unchanged; each test connects through connect_attached or start_connect.
class RelayTunnelTest : public ScriptedRelay {};

TEST_F(RelayTunnelTest, CarriesDatagramsBothWaysAfterTheAttach) {
  auto tunnel = connect_attached();
  const Key32 peer = key_of(0x42);

  // send_packet succeeds once the packet is queued, and the relay side receives a DoziTunnel
  // carrying the peer key's bytes as destination.
  ASSERT_TRUE(tunnel->send_packet(peer, pattern(148)));
  EXPECT_EQ(recv(), M(M::DoziTunnel{bytes_of(peer), pattern(148)}));

  send(M::DoziInbound{bytes_of(peer), pattern(1700, 1)});
  send(M::DoziUnreachable{bytes_of(key_of(7))});
  // The extra parentheses keep the braced initializer's comma from splitting the macro argument.
  EXPECT_EQ(next_event(*tunnel), (RelayEvent{RelayEvent::Inbound{peer, pattern(1700, 1)}}));
  EXPECT_EQ(next_event(*tunnel), (RelayEvent{RelayEvent::Unreachable{key_of(7)}}));
  EXPECT_FALSE(tunnel->is_closed());
}

TEST_F(RelayTunnelTest, LoopLogsAndSurvivesWhatItCannotUse) {
  Capture capture;
  auto tunnel = connect_attached();
  const Key32 peer = key_of(0x42);

  // Inbound: each of these is dropped, and the loop goes on to the next frame.
  send(M::Error{"busy", "slow down"});
  // A 31-byte sender key fails the 32-byte check.
  send(M::DoziInbound{Bytes(31, 1), pattern(10)});
  // These two bytes are not a decodable message.
  send_raw({0xFF, 0x00});
  // Hello decodes fine but is not a variant the loop handles.
  send(M::Hello{"1", 5});
  // An Unreachable with a 5-byte key yields no event either; the next event that surfaces is the
  // final Inbound.
  send(M::DoziUnreachable{Bytes(5, 1)});
  send(M::DoziInbound{bytes_of(peer), pattern(3)});
  EXPECT_EQ(next_event(*tunnel), (RelayEvent{RelayEvent::Inbound{peer, pattern(3)}}));

  // Each dropped frame is logged exactly once, with its level and fields.
  auto error = capture.find("relay loop: server error response", kRelayTarget);
  ASSERT_EQ(error.size(), 1u);
  EXPECT_EQ(error[0].level, Level::warn);
  EXPECT_EQ(error[0].field("code"), "busy");
  EXPECT_EQ(error[0].field("msg"), "slow down");
  auto short_from = capture.find("relay loop: DoziInbound.from not 32 bytes", kRelayTarget);
  ASSERT_EQ(short_from.size(), 1u);
  EXPECT_EQ(short_from[0].level, Level::warn);
  auto undecodable = capture.find("relay loop: decode inbound failed", kRelayTarget);
  ASSERT_EQ(undecodable.size(), 1u);
  EXPECT_EQ(undecodable[0].level, Level::warn);
  EXPECT_TRUE(undecodable[0].field("error")->starts_with("cbor: decode: ")) << *undecodable[0].field("error");
  auto ignored = capture.find("relay loop: ignoring unexpected variant", kRelayTarget);
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0].level, Level::trace);
  // The other field holds the text form of the ignored message.
  EXPECT_EQ(ignored[0].field("other"), R"(Hello { version: "1", max_envelope_bytes: 5 })");

  // Outbound: an oversized payload is accepted, dropped with a warning, and
  // the next datagram is sent as usual.
  EXPECT_TRUE(tunnel->send_packet(peer, pattern(4097)));
  EXPECT_TRUE(tunnel->send_packet(peer, pattern(4096, 9)));
  EXPECT_EQ(recv(), M(M::DoziTunnel{bytes_of(peer), pattern(4096, 9)}));
  auto dropped = capture.find("relay loop: encode outbound failed", kRelayTarget);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, Level::warn);
  EXPECT_EQ(dropped[0].field("error"), "envelope too large: 4097 bytes (max 4096)");
  // A dropped datagram leaves the connection open.
  EXPECT_FALSE(tunnel->is_closed());
}

TEST_F(RelayTunnelTest, RelayHangingUpEndsTheLoopAfterQueuedEventsAreTaken) {
  Capture capture;
  auto tunnel = connect_attached();
  send(M::DoziInbound{bytes_of(key_of(1)), {1}});
  send(M::DoziInbound{bytes_of(key_of(2)), {2}});
  // Closing the relay side leaves the two delivered frames queued at the client.
  server_.reset();

  // Even after the loop has ended, the queued events come out first. After that next_event keeps
  // returning nullopt, and send_packet fails with the closed error.
  ASSERT_TRUE(eventually([&] { return tunnel->is_closed(); }));
  EXPECT_EQ(next_event(*tunnel), (RelayEvent{RelayEvent::Inbound{key_of(1), {1}}}));
  EXPECT_EQ(next_event(*tunnel), (RelayEvent{RelayEvent::Inbound{key_of(2), {2}}}));
  EXPECT_EQ(next_event(*tunnel), std::nullopt);
  EXPECT_EQ(next_event(*tunnel), std::nullopt);
  auto sent = tunnel->send_packet(key_of(1), {1});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(), "relay: relay tunnel closed");
  auto ended = capture.find("relay loop: wire recv ended", kRelayTarget);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].level, Level::debug);
  // The hang-up is logged at debug level as early eof.
  EXPECT_EQ(ended[0].field("error"), "io: early eof");
}

TEST_F(RelayTunnelTest, DroppingTheLastReferenceClosesTheConnection) {
  Capture capture;
  auto tunnel = connect_attached();
  ASSERT_TRUE(tunnel->send_packet(key_of(3), {1, 2, 3}));
  // After the last reference is dropped, the packet already queued is still sent. Then the client
  // closes the connection and the loop logs its exit.
  tunnel.reset();
  // What was queued still goes out before the loop exits.
  EXPECT_EQ(recv(), M(M::DoziTunnel{bytes_of(key_of(3)), {1, 2, 3}}));
  EXPECT_TRUE(closed_by_client());
  ASSERT_TRUE(eventually([&] { return capture.count("relay loop: outbound channel closed, exiting") == 1; }));
}

TEST_F(RelayTunnelTest, WaitingForAnEventCanBeInterrupted) {
  auto tunnel = connect_attached();
  std::atomic<bool> stop{false};
  // The wait is spawned with a stop flag; with no traffic it is still pending after 50 ms.
  auto waiting = asio::co_spawn(rt_.executor(), tunnel->next_event(&stop), asio::use_future);
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  // The flag is set before interrupt(), the same order BridgeHandle::stop uses.
  stop = true;
  tunnel->interrupt();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  // An interrupted wait returns nullopt, just as when the loop has ended.
  EXPECT_EQ(waiting.get(), std::nullopt);
  // The connection itself is untouched.
  send(M::DoziInbound{bytes_of(key_of(1)), {9}});
  // Interrupting one wait leaves later events flowing normally.
  EXPECT_EQ(next_event(*tunnel), (RelayEvent{RelayEvent::Inbound{key_of(1), {9}}}));
}

// Each thread sends to key_of(t) with its counter i as a two-byte little-endian payload. The
// receiver reads d->to[0] as the thread index and checks that each thread's counter rises by one,
// so order is kept per sender while senders may interleave.
TEST_F(RelayTunnelTest, SendersOnManyThreadsAreCarriedInOrderPerSender) {
  auto tunnel = connect_attached();
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(tunnel->send_packet(key_of(static_cast<uint8_t>(t)),
                                        {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}));
      }
    });
  }
  // next[t] is the counter value expected next from thread t.
  std::array<int, kThreads> next{};
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto m = recv();
    const auto* d = m.get<M::DoziTunnel>();
    ASSERT_TRUE(d);
    const int t = d->to[0];
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(d->payload[0] | (d->payload[1] << 8), next[t]++);
  }
  // The threads are joined only after all 800 messages have arrived.
  for (auto& th : threads) th.join();
}

// ---- Connect and attach failures --------------------------------------------

struct AttachCase {
  const char* name;
  std::function<void(RelayTunnelTest&)> relay;  // what the scripted relay does
  std::string expected;                         // the whole text, or its start when `prefix`
  bool prefix = false;
  // Per-case options, such as the 300 ms timeout in the silent cases.
  RelayOptions options = {};
};

// Test names and failure messages show the case by its name.
void PrintTo(const AttachCase& c, std::ostream* os) { *os << c.name; }

class AttachFailure : public RelayTunnelTest, public ::testing::WithParamInterface<AttachCase> {};

// Connecting starts first, then the case's script plays the relay side. Connect must fail within
// 10 s with matching text.
TEST_P(AttachFailure, FailsWithTheStepAndClosesTheConnection) {
  const AttachCase& c = GetParam();
  auto pending = start_connect(c.options);
  c.relay(*this);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto result = pending.get();
  ASSERT_FALSE(result);
  const std::string text = result.error().display();
  if (c.prefix) {
    EXPECT_TRUE(text.starts_with(c.expected)) << text;
  } else {
    EXPECT_EQ(text, c.expected);
  }
  // When the script kept its channel in server_, the client must have closed it.
  if (server_) {
    EXPECT_TRUE(closed_by_client());
  }
}

// The final lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Relay, AttachFailure,
    ::testing::Values(
        AttachCase{"Rejected", [](RelayTunnelTest& t) { t.serve_attach(M::Error{"banned", "not welcome"}); },
                   "relay: server rejected attach: banned: not welcome"},
        AttachCase{"WrongAnswer", [](RelayTunnelTest& t) { t.serve_attach(M::Hello{"1.0", 65536}); },
                   R"(relay: expected DoziAttachAck, got Hello { version: "1.0", max_envelope_bytes: 65536 })"},
        AttachCase{"UndecodableAnswer",
                   [](RelayTunnelTest& t) {
                     t.server_ = t.await(t.accept_channel(t.relay_));
                     ASSERT_TRUE(t.await(t.recv_raw()));
                     // Replies with a CBOR map whose type is x, an unknown variant, so only the
                     // error's start is checked.
                     t.send_raw({0xA1, 0x64, 't', 'y', 'p', 'e', 0x61, 'x'});
                   },
                   "relay: decode attach ack: cbor: decode: unknown variant `x`", true},
        AttachCase{"HangsUpAfterTheHandshake",
                   [](RelayTunnelTest& t) {
                     // The channel is a local here, not server_, so it is dropped when the lambda
                     // returns, and the client reads early eof instead of the ack.
                     auto channel = t.await(t.accept_channel(t.relay_));
                     ASSERT_TRUE(channel);
                     ASSERT_TRUE(t.await([&]() -> asio::awaitable<bool> { co_return !!co_await channel->recv(); }()));
                   },
                   "relay: recv attach ack: io: early eof"},
        AttachCase{"AnotherRelayKey",
                   [](RelayTunnelTest& t) {
                     // The responder uses a freshly generated key rather than the relay key the
                     // client expects, so the handshake fails on both sides.
                     auto other = vonu_dozi_core::LocalKeyPair::generate();
                     EXPECT_FALSE(t.await(t.accept_channel(other)));
                   },
                   "relay: handshake: ", true},
        AttachCase{"SilentRelay",
                   [](RelayTunnelTest& t) {
                     // Accepts a raw connection with no handshake and reads until the client gives
                     // up after 300 ms and closes, which ends the read with eof.
                     auto socket = t.acceptor_.accept();
                     // Holds the connection without a word until the client gives up.
                     std::array<uint8_t, 64> buf;
                     std::error_code ec;
                     while (!ec) socket.read_some(asio::buffer(buf), ec);
                     EXPECT_EQ(ec, asio::error::eof);
                   },
                   "relay: handshake: timed out after 300ms", false, RelayOptions{300ms}},
        AttachCase{"SilentAfterTheHandshake",
                   [](RelayTunnelTest& t) {
                     // The handshake and attach are read but never answered, so the timeout fires
                     // at the attach-ack step.
                     t.server_ = t.await(t.accept_channel(t.relay_));
                     ASSERT_TRUE(t.await(t.recv_raw()));
                   },
                   "relay: recv attach ack: timed out after 300ms", false, RelayOptions{300ms}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayTunnelTest, ConnectFailureNamesTheAddress) {
  Tcp::endpoint nobody = endpoint();
  // Closing the acceptor after taking its endpoint leaves nothing listening on that port.
  acceptor_.close();
  auto result = await(RelayTunnel::connect(nobody, client_, relay_.public_key));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(),
            fmt::format("relay: connect 127.0.0.1:{}: Connection refused (os error 111)", nobody.port()));
}

TEST(RelayKey, As32TakesExactlyThirtyTwoBytes) {
  // as_pk32 accepts exactly 32 bytes; 31 or 33 bytes give nullopt.
  EXPECT_EQ(as_pk32(Bytes(32, 7)), key_of(7));
  EXPECT_EQ(as_pk32(Bytes(31, 7)), std::nullopt);
  EXPECT_EQ(as_pk32(Bytes(33, 7)), std::nullopt);
}

}  // namespace
}  // namespace vonu_dozi_tunnel::testing
