// The direct handshake against a scripted peer on loopback UDP: what the
// first datagram back decides, and what a successful connect leaves running.
#include "app/src/connect.hpp"

#include <future>

#include <gtest/gtest.h>

#include "app/src/test_peer.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "pairing/test_util.hpp"

namespace vonu_dozi_app::connect {
namespace {

using kelm_pairing::testing::FakeKeystore;
using kelm_pairing::testing::ScopedEnv;
using testing::Bytes;
using testing::FakePeer;
using testing::store_for;
using testing::stored_peer;
using namespace std::chrono_literals;

// Each test gets its own runtime, own key pair and scripted peer, so a connect started in one test
// cannot answer or be answered by another.
class Connect : public ::testing::Test {
 protected:
  // Builds connect inputs for the scripted peer from a store holding only own_ and that peer, with
  // `addrs` as its stored addresses; the first of them is the one dialled.
  ConnectInputs inputs(std::vector<std::string> addrs) {
    auto peer = stored_peer(peer_.keys.public_key, std::move(addrs));
    auto in = ConnectInputs::from_store(peer, store_for(own_, {peer}));
    EXPECT_TRUE(in);
    return std::move(*in);
  }
  // Runs connect_with_inputs on the runtime and hands back a future, so the test thread is free to
  // play the peer while the connect waits; `wait` shortens only the real wait, not the 5s the
  // timeout text names.
  std::future<ConnectResult<ConnectedTunnel>> start(ConnectInputs in, std::chrono::milliseconds wait = 5000ms) {
    ConnectOptions options;
    options.handshake_timeout = wait;
    return asio::co_spawn(rt_.io(), connect_with_inputs(std::move(in), options), asio::use_future);
  }
  // Connects, answering the initiation with `reply` (bytes of the test's
  // choosing), and gives the outcome.
  ConnectResult<ConnectedTunnel> reply_with(const Bytes& reply) {
    // The connect is started before recv so its initiation is already on the way when the peer
    // listens for it.
    auto done = start(inputs({peer_.addr()}));
    auto init = peer_.recv();
    EXPECT_TRUE(init);
    // The reply goes back to init->from, the connect's own socket, which is the only place it
    // listens for the answer.
    if (init) peer_.send(reply, init->from);
    return done.get();
  }

  FakeKeystore keystore_;
  // Clears VONU_DOZI_USE_REAL_TUN for the test, so open_tun_for_peer picks the in-memory device
  // and no routing is configured.
  ScopedEnv real_tun_{"VONU_DOZI_USE_REAL_TUN", std::nullopt};
  vonu_dozi_common::Runtime rt_{2, 2};
  vonu_dozi_core::LocalKeyPair own_ = vonu_dozi_core::LocalKeyPair::generate();
  FakePeer peer_;
};

TEST_F(Connect, AValidResponseStartsAnUnroutedTunnelOnTheHandshakeSocket) {
  vonu_dozi_log::Capture log;
  auto done = start(inputs({peer_.addr()}));
  auto init = peer_.recv();
  ASSERT_TRUE(init);
  // Pins the initiation's length and first byte; the response checked further down has its own
  // fixed length.
  EXPECT_EQ(init->bytes.size(), 148u);
  EXPECT_EQ(init->bytes[0], 1);
  ASSERT_TRUE(peer_.answer(*init));

  auto connected = done.get();
  ASSERT_TRUE(connected) << connected.error().display();
  EXPECT_EQ(connected->peer_addr, peer_.endpoint());
  // No routing, because routing is only set up for a real device and the in-memory one was opened.
  EXPECT_FALSE(connected->routing);
  // Exactly one log line, under the connect target, reports the in-memory device, and its peer
  // field is the peer's key in hex.
  const auto stub = log.find("using in-memory TUN stub; set VONU_DOZI_USE_REAL_TUN=1 for real OS TUN",
                             "vonu_dozi_app::connect");
  ASSERT_EQ(stub.size(), 1u);
  EXPECT_EQ(stub[0].field("peer"), kelm_pairing::peer_store::pk_to_hex(peer_.keys.public_key));

  // The tunnel listens where the handshake was sent from and trusts the
  // store's peer: a fresh initiation from it is answered from that port.
  auto again = vonu_dozi_core::build_initiation(peer_.keys, own_.public_key);
  // Sent to init->from, the port the handshake went out from, so the answer can only come from the
  // running tunnel.
  peer_.send(again->message.encode(), init->from);
  auto response = peer_.recv();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->from, init->from);
  ASSERT_EQ(response->bytes.size(), 92u);
  auto decoded = vonu_dozi_core::MessageResponse::decode(response->bytes);
  EXPECT_TRUE(vonu_dozi_core::consume_response(std::move(again->state), *decoded));
  // Stops the data plane the connect handed over before the fixture's runtime is torn down.
  connected->handle.stop();
}

TEST_F(Connect, TheFirstDatagramBackDecides) {
  // Right length, and a first byte that routes it to response decoding, yet it fails the MAC
  // check, as the expected text shows.
  Bytes zeroed_response(92, 0);
  zeroed_response[0] = 2;
  struct Case {
    const char* what;
    Bytes reply;
    std::string text;
  } cases[] = {
      {"empty", {}, "peer reply was not a handshake response \u2014 wire-protocol mismatch?"},
      {"an initiation", Bytes(148, 1), "peer reply was not a handshake response \u2014 wire-protocol mismatch?"},
      {"transport data", Bytes(64, 4), "peer reply was not a handshake response \u2014 wire-protocol mismatch?"},
      {"a short response", Bytes{2, 0, 0, 0, 1},
       "peer reply failed validation: decode: malformed packet: response: expected 92 bytes, got 5"},
      {"a response that does not validate", zeroed_response,
       "peer reply failed validation: invalid packet MAC: MessageResponse.mac1"},
  };
  // Each case runs a fresh connect. Any reply not taken for a response is NotAResponse; one that
  // is goes to validation, and its decode or MAC error is appended.
  for (const auto& c : cases) {
    auto r = reply_with(c.reply);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().display(), c.text) << c.what;
  }
}

TEST_F(Connect, ASilentPeerTimesOutNamingTheDialledAddress) {
  // A 100 ms wait keeps the test short, while the text still says 5s and names the address that
  // was dialled.
  auto r = start(inputs({peer_.addr()}), 100ms).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "peer didn't reply within 5s \u2014 check they're running Vonu Dozi and reachable at " +
                                     peer_.addr());
  // Exactly one initiation went out: no retransmission.
  EXPECT_TRUE(peer_.recv(100ms));
  EXPECT_FALSE(peer_.recv(0ms));
}

TEST_F(Connect, AnIpv6AddressFailsAtTheSendFromTheIpv4Socket) {
  // from_store accepts the bracketed IPv6 address, so the failure shows up only at the send, as
  // UdpIo with the "send init: " prefix.
  auto r = start(inputs({"[::1]:51820"})).get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<error::UdpIo>());
  EXPECT_TRUE(r.error().display().starts_with("udp io: send init: ")) << r.error().display();
}

}  // namespace
}  // namespace vonu_dozi_app::connect
