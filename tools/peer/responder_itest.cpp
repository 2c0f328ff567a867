// The answering side in-process, over loopback UDP: initiators are the test's
// own tunnels (or raw datagrams), the responder's device is an in-memory one
// the test can feed and drain.
#include "tools/peer/responder.hpp"

#include <poll.h>

#include <thread>

#include <gtest/gtest.h>

#include "app/src/test_peer.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "dozi-tun/memory.hpp"

namespace vonu_dozi_peer {
namespace {

using vonu_dozi_app::testing::FakePeer;
using vonu_dozi_app::testing::store_for;
using vonu_dozi_app::testing::stored_peer;
using vonu_dozi_common::IoError;
using vonu_dozi_core::Key32;
using vonu_dozi_core::LocalKeyPair;
using vonu_dozi_tun::InMemoryTun;
using vonu_dozi_tun::MeshAddresses;
using vonu_dozi_tun::Packet;
using vonu_dozi_tun::PacketQueue;
using namespace std::chrono_literals;

Packet ip_packet(uint8_t id) {
  Packet p(60, id);
  p[0] = 0x45;
  return p;
}

// One end of a tunnel with an in-memory device whose queues the test holds.
struct End {
  std::shared_ptr<PacketQueue> in;   // packets the end reads from its device
  std::shared_ptr<PacketQueue> out;  // packets the end wrote to its device
  std::optional<vonu_dozi_tunnel::TunnelHandle> handle;
};

class Responding : public ::testing::Test {
 protected:
  void start(ResponderOptions options = {}) {
    if (!options.open_device) {
      options.open_device = [this](const std::string& peer_id)
          -> std::expected<std::unique_ptr<vonu_dozi_tun::TunDevice>, std::string> {
        auto dev = std::make_unique<InMemoryTun>(options_real_ ? "dozi9" : peer_id);
        peer_end_.in = dev->inbound();
        peer_end_.out = dev->outbound();
        ++opened_;
        return dev;
      };
    }
    auto r = Responder::start(rt_.executor(), Udp::endpoint(asio::ip::address_v4::loopback(), 0), own_.clone(),
                              store_for(own_, {stored_peer(p_.public_key, {}), stored_peer(q_.public_key, {})}),
                              std::move(options));
    ASSERT_TRUE(r) << r.error();
    responder_ = *r;
  }

  // A handshake from a fresh socket with `keys`, then a tunnel over it: what
  // the app does on each start_tunnel.
  End connect(const LocalKeyPair& keys) {
    End end;
    Udp::socket s(rt_.io(), Udp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto init = vonu_dozi_core::build_initiation(keys, own_.public_key);
    s.send_to(asio::buffer(init->message.encode()), responder_->local_endpoint());
    pollfd p{s.native_handle(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10000), 1);
    std::array<uint8_t, 1500> buf{};
    const size_t n = s.receive(asio::buffer(buf));
    auto response = vonu_dozi_core::MessageResponse::decode(vonu_dozi_crypto::ByteSpan(buf.data(), n));
    EXPECT_TRUE(response);
    auto session = vonu_dozi_core::consume_response(std::move(init->state), *response);
    EXPECT_TRUE(session);
    auto dev = std::make_unique<InMemoryTun>("client");
    end.in = dev->inbound();
    end.out = dev->outbound();
    end.handle = vonu_dozi_tunnel::Tunnel::spawn(std::move(*session), keys.clone(), own_.public_key, nullptr,
                                                 std::move(dev), std::move(s), responder_->local_endpoint());
    return end;
  }

  // The responder has set its tunnel up (and so opened its device; the
  // response goes out before that).
  void wait_for_tunnel() {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!responder_->tunnel() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(responder_->tunnel());
  }

  void TearDown() override {
    if (responder_) responder_->shutdown();
  }

  vonu_dozi_common::Runtime rt_{2, 2};
  LocalKeyPair own_ = LocalKeyPair::generate();
  LocalKeyPair p_ = LocalKeyPair::generate();  // paired
  LocalKeyPair q_ = LocalKeyPair::generate();  // paired too
  LocalKeyPair u_ = LocalKeyPair::generate();  // not paired
  std::shared_ptr<Responder> responder_;
  End peer_end_;
  int opened_ = 0;
  bool options_real_ = false;
};

TEST_F(Responding, CarriesPacketsBothWaysAndFollowsTheInitiatorToItsNextSocket) {
  vonu_dozi_log::Capture log;
  start();
  const auto listening = log.find("listening", kTarget);
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening[0].field("addr"), "127.0.0.1:" + std::to_string(responder_->local_endpoint().port()));

  End first = connect(p_);
  wait_for_tunnel();
  first.in->push(ip_packet(1));
  EXPECT_EQ(peer_end_.out->pop_wait(10s), ip_packet(1));
  peer_end_.in->push(ip_packet(2));
  EXPECT_EQ(first.out->pop_wait(10s), ip_packet(2));
  first.handle->stop();

  // The app connects again from a new port: the running tunnel answers and
  // sends there from now on; the device is not opened again.
  End second = connect(p_);
  second.in->push(ip_packet(3));
  EXPECT_EQ(peer_end_.out->pop_wait(10s), ip_packet(3));
  peer_end_.in->push(ip_packet(4));
  EXPECT_EQ(second.out->pop_wait(10s), ip_packet(4));
  EXPECT_EQ(opened_, 1);
  EXPECT_EQ(first.out->size(), 0u);
  second.handle->stop();
}

TEST_F(Responding, AnswersOnlyPairedPeersAndEachInitiationOnce) {
  vonu_dozi_log::Capture log;
  start();
  FakePeer wire;
  auto initiation = [&](const LocalKeyPair& keys) {
    return vonu_dozi_core::build_initiation(keys, own_.public_key)->message.encode();
  };

  wire.send(initiation(u_), responder_->local_endpoint());
  EXPECT_FALSE(wire.recv(300ms));
  auto refused = log.find("refusing handshake initiation", kTarget);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].field("error"), "crypto: unknown peer: peer public key is not paired");
  EXPECT_EQ(opened_, 0);

  const auto first = initiation(p_);
  wire.send(first, responder_->local_endpoint());
  auto answered = wire.recv();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->bytes.size(), 92u);
  wait_for_tunnel();
  EXPECT_EQ(opened_, 1);

  // The same datagram again, now to the running tunnel: refused as a replay.
  wire.send(first, responder_->local_endpoint());
  EXPECT_FALSE(wire.recv(300ms));
  // Another paired peer does not take over the tunnel.
  wire.send(initiation(q_), responder_->local_endpoint());
  EXPECT_FALSE(wire.recv(300ms));
  const auto rejected = log.find("rejecting peer rekey initiation", vonu_dozi_tunnel::kTunnelTarget);
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_TRUE(rejected[0].field("error")->starts_with("crypto: timestamp replay: ")) << *rejected[0].field("error");
  EXPECT_EQ(rejected[1].field("error"), "crypto: unknown peer: peer public key is not paired");
}

TEST_F(Responding, RoutesARealDeviceAndTearsTheRoutingDownOnShutdown) {
  std::vector<std::string> calls;
  std::optional<MeshAddresses> configured, torn;
  ResponderOptions options;
  options.real_tun = options_real_ = true;
  options.configure = [&](std::string_view iface, const MeshAddresses& mesh) -> std::expected<void, IoError> {
    calls.push_back("configure " + std::string(iface));
    configured = mesh;
    return {};
  };
  options.teardown = [&](std::string_view iface, const MeshAddresses& mesh) -> std::expected<void, IoError> {
    calls.push_back("teardown " + std::string(iface));
    torn = mesh;
    return {};
  };
  start(std::move(options));
  End client = connect(p_);
  wait_for_tunnel();
  client.in->push(ip_packet(5));
  EXPECT_EQ(peer_end_.out->pop_wait(10s), ip_packet(5));

  EXPECT_EQ(configured, vonu_dozi_tun::allocate(own_.public_key, p_.public_key));
  ASSERT_TRUE(responder_->routing());
  EXPECT_EQ(responder_->routing()->iface, "dozi9");
  auto tunnel = responder_->tunnel();
  ASSERT_TRUE(tunnel);

  responder_->shutdown();
  EXPECT_EQ(calls, (std::vector<std::string>{"configure dozi9", "teardown dozi9"}));
  EXPECT_EQ(torn, configured);
  EXPECT_TRUE(tunnel->stop_flag()->is_set());
  EXPECT_FALSE(responder_->tunnel());
  client.handle->stop();
}

}  // namespace
}  // namespace vonu_dozi_peer
