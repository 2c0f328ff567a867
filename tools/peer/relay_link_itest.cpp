// The peer tool's relay link against a scripted relay: a paired peer's
// payloads reach the answering socket from one loopback port per peer and
// what the answering socket sends back reaches the relay under that peer's
// key; strays are dropped; a lost relay connection is attached again.
#include "tools/peer/relay_link.hpp"

#include <gtest/gtest.h>

#include "app/src/test_peer.hpp"
#include "common/log.hpp"
#include "dozi-tunnel/relay_itest_fixture.hpp"

namespace vonu_dozi_peer {
namespace {

using kelm_relay::message::RelayMessage;
using vonu_dozi_app::testing::FakePeer;
using vonu_dozi_tunnel::testing::bytes_of;
using vonu_dozi_tunnel::testing::eventually;
using vonu_dozi_tunnel::testing::key_of;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

class RelayLinkTest : public vonu_dozi_tunnel::testing::ScriptedRelay {
 protected:
  std::shared_ptr<RelayLink> start_link() {
    RelayLinkOptions options;
    options.first_backoff = 10ms;
    vonu_dozi_app::commands::RelayConfig cfg{endpoint(), relay_.public_key};
    return RelayLink::start(rt_.executor(), cfg, client_.clone(), answering_.endpoint(),
                            [this](const vonu_dozi_crypto::Key32& k) { return k == paired_; }, options);
  }
  void deliver(const vonu_dozi_crypto::Key32& from, std::string_view text) {
    send(RelayMessage::DoziInbound{bytes_of(from), Bytes(text.begin(), text.end())});
  }
  static Bytes text(std::string_view t) { return Bytes(t.begin(), t.end()); }

  FakePeer answering_;  // stands for the Responder's socket
  vonu_dozi_crypto::Key32 paired_ = key_of(7);
};

TEST_F(RelayLinkTest, CarriesAPairedPeersDatagramsBothWaysAndDropsStrays) {
  vonu_dozi_log::Capture log;
  auto link = start_link();
  serve_attach();
  ASSERT_TRUE(eventually([&] { return link->attached(); }));
  EXPECT_EQ(log.count("relay attached", "vonu_dozi_peer"), 1u);

  deliver(paired_, "hello");
  auto in = answering_.recv(5s);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->bytes, text("hello"));
  EXPECT_EQ(in->from.address(), asio::ip::address_v4::loopback());
  const auto port = in->from;

  // Only the answering socket speaks through the port.
  FakePeer stranger;
  stranger.send(text("stray"), port);
  answering_.send(text("back"), port);
  EXPECT_EQ(recv(), RelayMessage(RelayMessage::DoziTunnel{bytes_of(paired_), text("back")}));

  // An unpaired key gets no port; the paired one keeps its own.
  deliver(key_of(9), "unpaired");
  deliver(paired_, "again");
  in = answering_.recv(5s);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->bytes, text("again"));
  EXPECT_EQ(in->from, port);
  EXPECT_EQ(link->peer_ports(), 1u);

  link->shutdown();
  EXPECT_TRUE(eventually([&] { return !link->attached(); }));
  EXPECT_TRUE(closed_by_client());
}

TEST_F(RelayLinkTest, AttachesAgainAfterTheRelayConnectionIsLost) {
  vonu_dozi_log::Capture log;
  auto link = start_link();
  serve_attach();
  ASSERT_TRUE(eventually([&] { return link->attached(); }));
  deliver(paired_, "one");
  auto in = answering_.recv(5s);
  ASSERT_TRUE(in);

  server_.reset();  // the relay drops the connection
  serve_attach();   // and takes the new one
  ASSERT_TRUE(eventually([&] { return log.count("relay attached", "vonu_dozi_peer") == 2; }));
  EXPECT_EQ(log.count("relay connection lost; reattaching", "vonu_dozi_peer"), 1u);

  // The peer's port survives the reattach.
  answering_.send(text("two"), in->from);
  EXPECT_EQ(recv(), RelayMessage(RelayMessage::DoziTunnel{bytes_of(paired_), text("two")}));
  link->shutdown();
}

}  // namespace
}  // namespace vonu_dozi_peer
