// The relay bridge between a loopback UDP socket (standing in for the
// tunnel's own socket) and a scripted relay: what is forwarded each way, what
// is dropped, and how the two tasks end.
#include "dozi-tunnel/relay_bridge.hpp"

#include <poll.h>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "dozi-tunnel/relay_itest_fixture.hpp"
#include "pairing/peer_store.hpp"

namespace vonu_dozi_tunnel::testing {
namespace {

using kelm_pairing::peer_store::pk_to_hex;
using vonu_dozi_log::Capture;
using vonu_dozi_log::Level;
using M = RelayMessage;

// Each test gets an attached client, a loopback socket playing the tunnel's own socket, and a
// bridge wired to that socket and to peer_.
class RelayBridgeTest : public ScriptedRelay {
 protected:
  void SetUp() override {
    // connect_attached completes the scripted attach, so server_ holds the relay side before the
    // bridge starts.
    tunnel_ = connect_attached();
    local_.open(Udp::v4());
    local_.bind(Udp::endpoint(asio::ip::address_v4::loopback(), 0));
    // The bridge gets local_'s address both as its only accepted sender and as the target for
    // inbound payloads.
    auto spawned = spawn_bridge(tunnel_, peer_, local_.local_endpoint());
    ASSERT_TRUE(spawned) << spawned.error().display();
    bridge_address_ = spawned->first;
    handle_.emplace(spawned->second);
  }
  void TearDown() override {
    // The bridge is stopped after every test, because dropping the handle alone would not stop it.
    if (handle_) handle_->stop();
  }

  Udp::socket open_socket() {
    // Opens a second loopback socket on a system-chosen port, used as a sender the bridge must
    // reject.
    Udp::socket s(rt_.io(), Udp::endpoint(asio::ip::address_v4::loopback(), 0));
    return s;
  }

  // One datagram arriving on `s` within `limit`, or nothing.
  static std::optional<Bytes> receive(Udp::socket& s, std::chrono::milliseconds limit) {
    // poll with the time limit turns an absent datagram into nullopt instead of blocking. The
    // 65536-byte buffer fits any UDP datagram and is then cut to the received length.
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    Bytes buf(65536);
    buf.resize(s.receive(asio::buffer(buf)));
    return buf;
  }

  std::shared_ptr<RelayTunnel> tunnel_;
  Key32 peer_ = key_of(0x50);
  Udp::socket local_{rt_.io()};
  Udp::endpoint bridge_address_;
  std::optional<BridgeHandle> handle_;
};

TEST_F(RelayBridgeTest, ForwardsOnlyTheLocalPeersDatagramsToThePeer) {
  EXPECT_EQ(bridge_address_.address(), asio::ip::address_v4::loopback());
  // The bridge has its own port, separate from the tunnel socket's.
  EXPECT_NE(bridge_address_.port(), local_.local_endpoint().port());
  Udp::socket stranger = open_socket();

  // The stranger sends first, yet the next relay message is the local one, so the stranger's
  // datagram was dropped. A size of 1600 equals kBridgeBufferSize, the largest datagram that
  // passes whole.
  stranger.send_to(asio::buffer(pattern(148, 1)), bridge_address_);
  local_.send_to(asio::buffer(pattern(148, 2)), bridge_address_);
  EXPECT_EQ(recv(), M(M::DoziTunnel{bytes_of(peer_), pattern(148, 2)}));
  stranger.send_to(asio::buffer(pattern(20, 3)), bridge_address_);
  local_.send_to(asio::buffer(pattern(1600, 4)), bridge_address_);
  EXPECT_EQ(recv(), M(M::DoziTunnel{bytes_of(peer_), pattern(1600, 4)}));
}

TEST_F(RelayBridgeTest, DeliversOnlyThePeersPayloadsToTheLocalPeer) {
  Capture capture;
  const Key32 other = key_of(0x51);
  // The sequence is: a payload from another key (dropped), an Unreachable (logged), and a
  // 1700-byte payload from the peer (delivered whole). The 50 ms receive then confirms that
  // nothing else arrived.
  send(M::DoziInbound{bytes_of(other), pattern(40, 1)});
  send(M::DoziUnreachable{bytes_of(peer_)});
  send(M::DoziInbound{bytes_of(peer_), pattern(1700, 2)});

  EXPECT_EQ(receive(local_, 10s), pattern(1700, 2));
  EXPECT_EQ(receive(local_, 50ms), std::nullopt);
  auto dropped = capture.find("bridge: dropping packet from unexpected sender", kRelayBridgeTarget);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, Level::trace);
  EXPECT_EQ(dropped[0].field("from_pk"), pk_to_hex(other));
  auto unreachable = capture.find("bridge: peer unreachable via relay", kRelayBridgeTarget);
  ASSERT_EQ(unreachable.size(), 1u);
  EXPECT_EQ(unreachable[0].level, Level::warn);
  EXPECT_EQ(unreachable[0].field("u.to"), pk_to_hex(peer_));
}

TEST_F(RelayBridgeTest, StopEndsBothTasksAndReleasesTheRelayConnection) {
  // After the reset only the tasks hold the relay, so once both end the client connection closes,
  // which closed_by_client checks.
  tunnel_.reset();  // the bridge's tasks hold the only references now
  handle_->stop();
  // Neither task waits for traffic that never comes.
  EXPECT_TRUE(eventually([&] { return !handle_->outbound_running() && !handle_->inbound_running(); }, 2s));
  EXPECT_TRUE(closed_by_client());
}

TEST_F(RelayBridgeTest, RelayEndingEndsOnlyTheInboundTask) {
  Capture capture;
  // When the relay hangs up, the inbound task sees an empty event and ends. The outbound task
  // keeps running, logs each failed send, and ends only on stop.
  server_.reset();
  ASSERT_TRUE(eventually([&] { return !handle_->inbound_running(); }));
  EXPECT_EQ(capture.count("bridge: relay tunnel closed, exiting inbound task", kRelayBridgeTarget), 1u);
  ASSERT_TRUE(eventually([&] { return tunnel_->is_closed(); }));

  local_.send_to(asio::buffer(pattern(10)), bridge_address_);
  ASSERT_TRUE(eventually([&] { return capture.count("bridge: relay.send_packet failed") == 1; }));
  auto failed = capture.find("bridge: relay.send_packet failed", kRelayBridgeTarget);
  EXPECT_EQ(failed[0].level, Level::warn);
  EXPECT_EQ(failed[0].field("error"), "relay: relay tunnel closed");
  EXPECT_TRUE(handle_->outbound_running());

  handle_->stop();
  EXPECT_TRUE(eventually([&] { return !handle_->outbound_running(); }, 2s));
}

}  // namespace
}  // namespace vonu_dozi_tunnel::testing
