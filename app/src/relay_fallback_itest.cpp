// The relay fallback of start_tunnel against a scripted relay on loopback TCP
// (the Noise XK responder and the relay messages, driven from the test): what
// each way of failing leaves as the detail, a tunnel installed through the
// relay, and that neither a stopped tunnel nor a failed attempt keeps its
// relay connection.
#include <atomic>
#include <future>
#include <regex>

#include <gtest/gtest.h>

#include "app/src/test_peer.hpp"
#include "app/src/tunnel_manager.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "dozi-core/handshake.hpp"
#include "dozi-core/packet.hpp"
#include "pairing/handshake.hpp"
#include "pairing/test_util.hpp"
#include "relay/message.hpp"

namespace vonu_dozi_app::tunnel_manager {
namespace {

using kelm_pairing::testing::FakeKeystore;
using kelm_pairing::testing::ScopedEnv;
using kelm_pairing::testing::TempDir;
using kelm_relay::message::RelayMessage;
using testing::FakePeer;
using testing::store_for;
using testing::stored_peer;
using vonu_dozi_core::LocalKeyPair;
using namespace std::chrono_literals;
using Tcp = asio::ip::tcp;

// Polls every 2 ms until the deadline, then checks once more, so a condition that turns true right
// at the limit still passes.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// A relay on 127.0.0.1 serving one client under `key`: it acks the attach
// and, when given the answering peer's keys, answers each initiation sent to
// that peer with a handshake response delivered as DoziInbound from it. It
// records what it saw; its state outlives the test's references while its
// task runs.
class ScriptedRelay {
 public:
  struct State {
    // Port 0 makes the system pick a free loopback port, which addr() reads back.
    explicit State(asio::io_context& io) : acceptor(io, Tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
    Tcp::acceptor acceptor;
    std::atomic<bool> handshake_failed{false};
    std::atomic<bool> attached{false};
    std::atomic<bool> client_left{false};
    std::atomic<int> initiations{0};
  };

  // The state is shared with the serving coroutine, so the coroutine can keep recording after this
  // object is gone; the keys are cloned for the coroutine to own.
  ScriptedRelay(asio::io_context& io, const LocalKeyPair& key, const LocalKeyPair* peer)
      : state_(std::make_shared<State>(io)) {
    asio::co_spawn(io, serve(state_, key.clone(), peer ? std::optional(peer->clone()) : std::nullopt),
                   asio::detached);
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port()); }
  const State& seen() const { return *state_; }

 private:
  static asio::awaitable<void> serve(std::shared_ptr<State> st, LocalKeyPair key, std::optional<LocalKeyPair> peer) {
    // Exactly one connection is accepted; later clients are not served.
    auto socket = co_await st->acceptor.async_accept(asio::use_awaitable);
    auto responder = kelm_pairing::handshake::Responder::create(key.private_key.bytes());
    auto channel = co_await kelm_pairing::handshake::Responder::run(std::move(*responder), std::move(socket));
    // Fails when the client pinned a key other than this relay's, which is what the test with the
    // wrong key relies on.
    if (!channel) {
      st->handshake_failed = true;
      co_return;
    }
    auto attach = co_await channel->recv();
    if (!attach) co_return;
    auto attach_msg = RelayMessage::decode(*attach);
    // The first frame must be an attach; anything else ends the session without an ack, and
    // attached stays false.
    if (!attach_msg || !attach_msg->is<RelayMessage::DoziAttach>()) co_return;
    // Encoded before the co_await: GCC 12 mishandles temporaries that live
    // across one.
    const auto ack = *RelayMessage(RelayMessage::DoziAttachAck{"scripted", 4096}).encode();
    (void)co_await channel->send(ack);
    // Set only after the ack has been sent.
    st->attached = true;
    for (;;) {
      auto frame = co_await channel->recv();
      // A failed receive means the client closed the connection, and that is what sets client_left
      // below.
      if (!frame) break;
      auto m = RelayMessage::decode(*frame);
      const auto* t = m ? m->get<RelayMessage::DoziTunnel>() : nullptr;
      // Only tunnel frames whose payload starts with the initiation kind byte are counted; all
      // other traffic is ignored.
      if (t == nullptr || t->payload.empty() || t->payload[0] != vonu_dozi_core::kKindInitiation) continue;
      ++st->initiations;
      // Without the peer's keys the relay counts the initiation but never answers, playing a
      // silent peer.
      if (!peer) continue;
      auto init = vonu_dozi_core::MessageInitiation::decode(t->payload);
      if (!init) continue;
      auto rs = vonu_dozi_core::consume_initiation(*peer, *init);
      if (!rs) continue;
      auto response = vonu_dozi_core::build_response(std::move(*rs));
      // The response is delivered as coming from the peer's public key, so the client can match it
      // to the peer it dialled.
      const std::vector<uint8_t> from(peer->public_key.begin(), peer->public_key.end());
      const auto bytes = response->message.encode();
      const std::vector<uint8_t> payload(bytes.begin(), bytes.end());
      const auto inbound = *RelayMessage(RelayMessage::DoziInbound{from, payload}).encode();
      (void)co_await channel->send(inbound);
    }
    st->client_left = true;
  }

  std::shared_ptr<State> state_;
};

class RelayFallback : public ::testing::Test {
 protected:
  // Writes a store holding the own identity and the one peer at its never-answering address,
  // beneath the temporary XDG_DATA_HOME set up by the members below.
  RelayFallback() { EXPECT_TRUE(store_for(own_, {stored_peer(peer_.keys.public_key, {peer_.addr()})}).save(file_)); }

  std::string peer_id() const { return kelm_pairing::peer_store::pk_to_hex(peer_.keys.public_key); }
  static std::string hex(const vonu_dozi_core::Key32& k) { return kelm_pairing::peer_store::pk_to_hex(k); }

  // The peer never answers directly; the direct wait is short.
  Json start(std::chrono::milliseconds relay_wait = 10s) {
    TunnelCommandContext c{manager_, &rt_.blocking(), {}};
    // 50 ms is enough, because the direct attempt can only time out.
    c.connect.handshake_timeout = 50ms;
    c.connect.relay_handshake_timeout = relay_wait;
    // The coroutine runs on the runtime's io context, and get() blocks the test thread until it
    // finishes; on an error the test is marked failed and an empty Json is returned.
    auto r = asio::co_spawn(rt_.io(), start_tunnel(c, peer_id()), asio::use_future).get();
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }
  std::string stop() {
    TunnelCommandContext c{manager_, &rt_.blocking(), {}};
    return asio::co_spawn(rt_.io(), stop_tunnel(c), asio::use_future).get().dump();
  }
  // emplace destroys the previous scoped variable before setting the new one, so the relay address
  // and pinned key replace the values with which the fixture started.
  void use_relay(const ScriptedRelay& relay, const vonu_dozi_core::Key32& pinned) {
    host_.emplace("VONU_DOZI_RELAY_HOST", relay.addr());
    pk_.emplace("VONU_DOZI_RELAY_PK_HEX", hex(pinned));
  }

  TempDir dir_;
  // Declared after dir_ and before file_, since both depend on the temporary directory existing
  // first.
  ScopedEnv xdg_{"XDG_DATA_HOME", dir_.path().string()};
  ScopedEnv real_tun_{"VONU_DOZI_USE_REAL_TUN", std::nullopt};
  // Held with std::nullopt, so a test without relay settings starts without these variables unless
  // it replaces them.
  std::optional<ScopedEnv> host_{std::in_place, "VONU_DOZI_RELAY_HOST", std::nullopt};
  std::optional<ScopedEnv> pk_{std::in_place, "VONU_DOZI_RELAY_PK_HEX", std::nullopt};
  FakeKeystore keystore_;
  std::filesystem::path file_ = dir_ / "app.kelm.desktop" / "peers.json";
  vonu_dozi_common::Runtime rt_{2, 2};
  // Shared with every command context, so start, status and stop all see the same tunnel entry.
  std::shared_ptr<SharedTunnelManager> manager_ = std::make_shared<SharedTunnelManager>();
  LocalKeyPair own_ = LocalKeyPair::generate();
  LocalKeyPair relay_key_ = LocalKeyPair::generate();
  FakePeer peer_;  // its address never answers
};

TEST_F(RelayFallback, WithoutRelayVariablesTheCallResolvesFailed) {
  vonu_dozi_log::Capture log;
  const Json r = start();
  EXPECT_EQ(r.dump(), Json({{"peer_id", peer_id()},
                            {"state", "failed"},
                            {"detail",
                             "direct handshake timed out, relay fallback not configured (set VONU_DOZI_RELAY_HOST + "
                             "VONU_DOZI_RELAY_PK_HEX to enable)"}})
                          .dump());
  // The fallback attempt is logged once at info level, naming the peer, even though no relay is
  // configured.
  auto tried = log.find("direct handshake timed out \xe2\x80\x94 attempting relay fallback", "vonu_dozi_app::commands");
  ASSERT_EQ(tried.size(), 1u);
  EXPECT_EQ(tried[0].level, vonu_dozi_log::Level::info);
  EXPECT_EQ(tried[0].field("peer"), peer_id());
}

TEST_F(RelayFallback, PreparationFailuresInOrder) {
  // Port 9 is only a syntactically valid address here; these cases only prepare the fallback's
  // inputs.
  host_.emplace("VONU_DOZI_RELAY_HOST", "127.0.0.1:9");
  pk_.emplace("VONU_DOZI_RELAY_PK_HEX", hex(relay_key_.public_key));
  const auto peer = stored_peer(peer_.keys.public_key, {peer_.addr()});
  auto bad_public = store_for(own_, {peer});
  // A public key that cannot be loaded as a keypair.
  bad_public.own_identity->public_key = "!!";
  auto no_identity = store_for(own_, {peer});
  no_identity.own_identity.reset();
  auto bad_peer = peer;
  // The error text expected for this value reports a length of 3.
  bad_peer.static_pk = "AAAA";

  struct Case {
    const char* name;
    kelm_pairing::peer_store::PeerStore store;
    kelm_pairing::peer_store::StoredPeer peer;
    // Matched as a prefix, because the keypair loading error appends its own detail.
    std::string detail;  // a prefix
  } cases[] = {
      {"no identity", no_identity, peer, "no own identity in the Kelm store"},
      {"bad identity", bad_public, peer, "load own keypair: "},
      {"bad peer", store_for(own_, {bad_peer}), bad_peer, "stored peer record is malformed: static_pk wrong length: 3"},
  };
  for (auto& c : cases) {
    auto r = relay_fallback_inputs(commands::system_resolve, c.store, c.peer);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.detail)) << c.name << ": " << r.error();
  }
  // With a good store the inputs carry the own keypair and the relay key pinned through
  // VONU_DOZI_RELAY_PK_HEX.
  auto ok = relay_fallback_inputs(commands::system_resolve, store_for(own_, {peer}), peer);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->own.public_key, own_.public_key);
  EXPECT_EQ(ok->relay.relay_pk, relay_key_.public_key);
}

TEST_F(RelayFallback, RelayWithAnotherKeyFailsInTheHandshake) {
  // The relay answers under a freshly generated key while the client pins relay_key_, so the Noise
  // handshake fails on both sides.
  ScriptedRelay relay(rt_.io(), LocalKeyPair::generate(), nullptr);
  use_relay(relay, relay_key_.public_key);
  const Json r = start();
  EXPECT_EQ(r["state"], "failed");
  const std::string detail = r["detail"];
  EXPECT_TRUE(detail.starts_with("direct timed out; relay failed: udp io: relay attach: relay: handshake: ")) << detail;
  EXPECT_TRUE(eventually([&] { return relay.seen().handshake_failed.load(); }));
}

TEST_F(RelayFallback, SilentPeerTimesOutNamingTheBridgeAndLeavesNoRelayConnection) {
  ScriptedRelay relay(rt_.io(), relay_key_, nullptr);
  use_relay(relay, relay_key_.public_key);
  // A short relay wait keeps the test fast; the expected detail names the bridge address that the
  // regex matches.
  const Json r = start(300ms);
  EXPECT_EQ(r["state"], "failed");
  const std::string detail = r["detail"];
  EXPECT_TRUE(std::regex_match(detail, std::regex("direct timed out; relay failed: peer didn't reply within 5s "
                                                  "\xe2\x80\x94 check they're running Vonu Dozi and reachable at "
                                                  "127\\.0\\.0\\.1:[0-9]+")))
      << detail;
  // Exactly one initiation reached the relay.
  EXPECT_EQ(relay.seen().initiations, 1);
  // The attempt stopped its bridge, so the relay connection closed with it.
  EXPECT_TRUE(eventually([&] { return relay.seen().client_left.load(); }));
}

TEST_F(RelayFallback, ConnectsThroughTheRelayAndStopReleasesIt) {
  // Given the peer's keys, the relay answers the initiation, so the tunnel comes up through it.
  ScriptedRelay relay(rt_.io(), relay_key_, &peer_.keys);
  use_relay(relay, relay_key_.public_key);
  const Json r = start();
  EXPECT_EQ(r["state"], "connected");
  EXPECT_EQ(r["peer_id"], peer_id());
  const std::string detail = r["detail"];
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      detail, m, std::regex("connected via relay \\(bridge on 127\\.0\\.0\\.1:([0-9]+), in-memory TUN stub\\)")))
      << detail;
  // The status read afterwards must match the start result exactly.
  EXPECT_EQ(tunnel_status(*manager_).dump(), r.dump());

  // Copies of the bridge, a weak reference to the relay connection and the handle are taken while
  // the entry exists, so their release can be observed after stop clears it.
  auto entry = manager_->with([](TunnelManager& mgr) { return mgr.entry()->bridge; });
  ASSERT_TRUE(entry);
  const auto bridge = *entry;
  // A weak_ptr does not keep the connection alive, so its expiry shows that the manager let go of
  // the connection.
  auto relay_conn = manager_->with([](TunnelManager& mgr) { return std::weak_ptr(mgr.entry()->relay); });
  auto handle = manager_->with([](TunnelManager& mgr) { return *mgr.entry()->handle; });
  EXPECT_FALSE(relay_conn.expired());
  EXPECT_FALSE(relay.seen().client_left);

  // Stopping clears the entry, giving a down state with a null peer_id.
  EXPECT_EQ(stop(), R"({"peer_id":null,"state":"down","detail":""})");
  EXPECT_TRUE(handle.stop_flag()->is_set());
  EXPECT_TRUE(eventually([&] { return !bridge.outbound_running() && !bridge.inbound_running(); }));
  // The relay connection is dropped asynchronously, so expiry and the relay's view of the
  // disconnect are polled, not checked at once.
  EXPECT_TRUE(eventually([&] { return relay_conn.expired(); }));
  EXPECT_TRUE(eventually([&] { return relay.seen().client_left.load(); }));
}

}  // namespace
}  // namespace vonu_dozi_app::tunnel_manager
