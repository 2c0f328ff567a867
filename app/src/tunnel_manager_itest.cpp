// The tunnel manager and the three tunnel commands against scripted peers on
// loopback UDP: the snapshots they answer, what each start stops, and what the
// lock lets through while a connect waits.
#include "app/src/tunnel_manager.hpp"

#include <future>

#include <gtest/gtest.h>

#include "app/src/lib.hpp"
#include "app/src/test_peer.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "pairing/test_util.hpp"

namespace vonu_dozi_app::tunnel_manager {
namespace {

using kelm_pairing::testing::FakeKeystore;
using kelm_pairing::testing::ScopedEnv;
using kelm_pairing::testing::TempDir;
using kelm_pairing::testing::write_file;
using testing::FakePeer;
using testing::store_for;
using testing::stored_peer;
using vonu_dozi_common::IoError;
using vonu_dozi_common::IoKind;
using vonu_dozi_tun::MeshAddresses;
using namespace std::chrono_literals;

// The snapshot text when there is no tunnel. The manager answers with it before any start and
// after a stop, and a fresh AppState returns it through the command table.
constexpr const char* kDown = R"({"peer_id":null,"state":"down","detail":""})";

// Compared against dumps of the manager's snapshots, so the key order and spelling must match what
// its to_json produces.
std::string snapshot_text(const std::string& id, const std::string& state, const std::string& detail) {
  return Json{{"peer_id", id}, {"state", state}, {"detail", detail}}.dump();
}

// The fixture unsets VONU_DOZI_USE_REAL_TUN, and the connected snapshots in these tests carry this
// no-routing detail.
std::string in_memory_detail(const FakePeer& p) {
  return "connected directly via " + p.addr() + " (in-memory TUN stub)";
}

// Saves a store with three peers under a temporary XDG data directory: a_ and b_ with their
// loopback addresses, and nowhere_ with none. Commands run as coroutines on rt_ and share
// manager_.
class Manager : public ::testing::Test {
 protected:
  Manager() {
    put_store(store_for(own_, {stored_peer(a_.keys.public_key, {a_.addr()}),
                               stored_peer(b_.keys.public_key, {b_.addr()}),
                               stored_peer(nowhere_, {})}));
  }
  // ASSERT inside a void helper only leaves this helper, so a failed save shows up as a test
  // failure while construction carries on.
  void put_store(const kelm_pairing::peer_store::PeerStore& s) { ASSERT_TRUE(s.save(file_)); }
  // Commands take a peer id as the hex text of the public key, in the form the store writes.
  static std::string id(const vonu_dozi_core::Key32& k) { return kelm_pairing::peer_store::pk_to_hex(k); }

  // Each call builds a fresh context on the same manager_. `wait` bounds the direct handshake: 5 s
  // lets answered connects finish, and 200 ms lets a silent peer time out quickly.
  TunnelCommandContext ctx(std::chrono::milliseconds wait = 5000ms) {
    TunnelCommandContext c{manager_, &rt_.blocking(), {}};
    c.connect.handshake_timeout = wait;
    return c;
  }
  std::future<std::expected<Json, std::string>> start(const std::string& peer_id,
                                                      std::chrono::milliseconds wait = 5000ms) {
    // Returns a future so that the test thread can play the peer (recv, answer) while the connect
    // is suspended.
    return asio::co_spawn(rt_.io(), start_tunnel(ctx(wait), peer_id), asio::use_future);
  }
  std::string stop() { return asio::co_spawn(rt_.io(), stop_tunnel(ctx()), asio::use_future).get().dump(); }
  // Reads the snapshot synchronously on the test thread, even while a connect waits on the io
  // threads.
  std::string status() { return tunnel_status(*manager_).dump(); }
  std::optional<vonu_dozi_tunnel::TunnelHandle> handle() {
    // Runs under the manager's lock and yields nullopt when there is no entry or the entry carries
    // no handle.
    return manager_->with([](TunnelManager& m) { return m.entry() ? m.entry()->handle : std::nullopt; });
  }
  // Starts a connect to `peer` and answers it; the answer of start_tunnel.
  std::string connect(FakePeer& peer) {
    auto done = start(id(peer.keys.public_key));
    auto init = peer.recv();
    // EXPECT rather than ASSERT, so the future is still awaited when no initiation arrives, and
    // the failure shows in the returned text.
    EXPECT_TRUE(init && peer.answer(*init));
    auto r = done.get();
    // A rejection returns its error text in place of JSON, so callers compare a single string
    // either way.
    return r ? r->dump() : r.error();
  }

  TempDir dir_;
  // file_ below has to match the place where the app looks for peers.json under XDG_DATA_HOME.
  ScopedEnv xdg_{"XDG_DATA_HOME", dir_.path().string()};
  // These three are unset so that connects use the in-memory TUN stub and a timed-out handshake
  // finds no relay configured.
  ScopedEnv real_tun_{"VONU_DOZI_USE_REAL_TUN", std::nullopt};
  ScopedEnv relay_host_{"VONU_DOZI_RELAY_HOST", std::nullopt};
  ScopedEnv relay_pk_{"VONU_DOZI_RELAY_PK_HEX", std::nullopt};
  FakeKeystore keystore_;
  std::filesystem::path file_ = dir_ / "app.kelm.desktop" / "peers.json";
  vonu_dozi_common::Runtime rt_{2, 2};
  std::shared_ptr<SharedTunnelManager> manager_ = std::make_shared<SharedTunnelManager>();
  vonu_dozi_core::LocalKeyPair own_ = vonu_dozi_core::LocalKeyPair::generate();
  FakePeer a_, b_;
  // Listed in the store with no addresses, so a start for it fails before any packet goes out.
  vonu_dozi_core::Key32 nowhere_ = vonu_dozi_core::LocalKeyPair::generate().public_key;
};

TEST_F(Manager, ConnectingWhileTheHandshakeWaitsThenConnected) {
  EXPECT_EQ(status(), kDown);
  const std::string a = id(a_.keys.public_key);
  auto done = start(a);
  auto init = a_.recv();
  ASSERT_TRUE(init);
  // The initiation is out and unanswered: the lock is free and says so.
  EXPECT_EQ(status(), snapshot_text(a, "connecting", "handshake in progress"));
  ASSERT_TRUE(a_.answer(*init));

  const std::string connected = snapshot_text(a, "connected", in_memory_detail(a_));
  auto r = done.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), connected);
  EXPECT_EQ(status(), connected);
  auto h = handle();
  ASSERT_TRUE(h);

  // h was taken before the stop, and its stop flag shows that the stop reached the running tunnel.
  EXPECT_EQ(stop(), kDown);
  EXPECT_EQ(status(), kDown);
  EXPECT_TRUE(h->stop_flag()->is_set());
}

TEST_F(Manager, StartingPeerBStopsTunnelAFirst) {
  ASSERT_EQ(connect(a_), snapshot_text(id(a_.keys.public_key), "connected", in_memory_detail(a_)));
  auto tunnel_a = handle();
  ASSERT_TRUE(tunnel_a);

  // With 200 ms, B's silent peer times out quickly.
  auto done = start(id(b_.keys.public_key), 200ms);
  // A is stopped before B's initiation goes out.
  ASSERT_TRUE(b_.recv());
  EXPECT_TRUE(tunnel_a->stop_flag()->is_set());
  // B never answers.
  auto r = done.get();
  ASSERT_TRUE(r);
  // The time-out leads to the relay fallback, which no relay is configured for.
  EXPECT_EQ(r->dump(), snapshot_text(id(b_.keys.public_key), "failed",
                                     "direct handshake timed out, relay fallback not configured (set "
                                     "VONU_DOZI_RELAY_HOST + VONU_DOZI_RELAY_PK_HEX to enable)"));
}

TEST_F(Manager, AConnectFailureIsAFailedSnapshotNotARejection) {
  // The start resolves with a value rather than an error: the failure is reported as a snapshot.
  auto r = start(id(nowhere_)).get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), snapshot_text(id(nowhere_), "failed",
                                     "peer has no known UDP address yet \u2014 do a Kelm direct-send to this peer "
                                     "first so Kelm can record one"));
}

TEST_F(Manager, StoreAndPeerErrorsRejectAndLeaveTheEntryAlone) {
  auto failed = start(id(nowhere_)).get();
  ASSERT_TRUE(failed);
  // before is nowhere_'s failed snapshot; neither rejection below may replace it.
  const std::string before = status();

  auto unknown = start("ab12").get();
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "peer ab12 not found in store");
  EXPECT_EQ(status(), before);

  // Corrupting the file makes the store load fail before any peer lookup.
  write_file(file_, "{not json");
  auto unloadable = start(id(a_.keys.public_key)).get();
  ASSERT_FALSE(unloadable);
  EXPECT_TRUE(unloadable.error().starts_with("load store: ")) << unloadable.error();
  EXPECT_EQ(status(), before);
  // A zero wait polls once: the rejected start sent a_ no initiation.
  EXPECT_FALSE(a_.recv(0ms));
}

TEST_F(Manager, StopDuringAConnectEmptiesTheManagerUntilTheOutcomeLands) {
  const std::string a = id(a_.keys.public_key);
  auto done = start(a);
  auto init = a_.recv();
  ASSERT_TRUE(init);
  // A stop while the handshake waits empties the manager at once.
  EXPECT_EQ(stop(), kDown);
  EXPECT_EQ(status(), kDown);
  ASSERT_TRUE(a_.answer(*init));
  ASSERT_TRUE(done.get());
  // The connect still finishes and installs its result afterwards, so a stop does not cancel a
  // connect in flight.
  EXPECT_EQ(status(), snapshot_text(a, "connected", in_memory_detail(a_)));
}

TEST_F(Manager, OverlappingStartsTheLastToFinishWinsAndStopsTheOther) {
  const std::string a = id(a_.keys.public_key), b = id(b_.keys.public_key);
  auto first = start(a);
  auto init_a = a_.recv();
  ASSERT_TRUE(init_a);
  auto second = start(b);
  auto init_b = b_.recv();
  ASSERT_TRUE(init_b);

  ASSERT_TRUE(b_.answer(*init_b));
  ASSERT_TRUE(second.get());
  auto tunnel_b = handle();
  ASSERT_TRUE(tunnel_b);
  // A's answer comes after B is installed; A's outcome replaces B and stops it, so the last start
  // to finish wins rather than the last to begin.
  ASSERT_TRUE(a_.answer(*init_a));
  ASSERT_TRUE(first.get());

  EXPECT_EQ(status(), snapshot_text(a, "connected", in_memory_detail(a_)));
  EXPECT_TRUE(tunnel_b->stop_flag()->is_set());
}

TEST(ManagerStop, AFailedTeardownIsLoggedAndTheStopGoesOn) {
  vonu_dozi_common::Runtime rt(1, 1);
  std::vector<std::pair<std::string, MeshAddresses>> torn;
  // Records every teardown call and always fails, so the test can see the stop carry on past the
  // failure.
  TunnelManager m([&torn](std::string_view iface, const MeshAddresses& mesh) -> std::expected<void, IoError> {
    torn.emplace_back(std::string(iface), mesh);
    return std::unexpected(IoError::custom(IoKind::NotFound, "no ip here"));
  });
  // Two distinct keys give the mesh address pair that teardown must receive unchanged.
  const MeshAddresses mesh = vonu_dozi_tun::allocate(vonu_dozi_core::Key32{}, vonu_dozi_core::Key32{0xff});
  auto h = testing::idle_tunnel(rt.io());
  m.install("p1", h, RoutingInfo{"dozi7", mesh}, "routed");

  // Collects only the log records written from here on, which are the ones stop produces.
  vonu_dozi_log::Capture log;
  m.stop();
  EXPECT_FALSE(m.entry());
  EXPECT_EQ(m.snapshot().to_json().dump(), kDown);
  EXPECT_TRUE(h.stop_flag()->is_set());
  ASSERT_EQ(torn.size(), 1u);
  EXPECT_EQ(torn[0].first, "dozi7");
  EXPECT_EQ(torn[0].second, mesh);
  const auto warned = log.find("routing teardown failed (best-effort continuing)", kTarget);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, vonu_dozi_log::Level::warn);
  EXPECT_EQ(warned[0].field("iface"), "dozi7");
  EXPECT_EQ(warned[0].field("error"), "no ip here");

  // Replacing an entry stops it the same way; an entry without routing
  // tears nothing down.
  m.install("p1", h, RoutingInfo{"dozi7", mesh}, "routed");
  // Replacing the routed p1 entry tears its routing down, which raises torn to 2.
  m.mark_connecting("p2");
  EXPECT_EQ(torn.size(), 2u);
  EXPECT_EQ(m.snapshot().to_json().dump(), snapshot_text("p2", "connecting", "handshake in progress"));
  // The connecting entry has no routing, so replacing it with a failed one calls teardown no more.
  m.mark_failed("p2", "why");
  EXPECT_EQ(torn.size(), 2u);
  EXPECT_EQ(m.snapshot().to_json().dump(), snapshot_text("p2", "failed", "why"));
}

TEST(DirectDetail, NamesTheRouteWhenThereIsOne) {
  vonu_dozi_common::Runtime rt(1, 1);
  const auto mesh = vonu_dozi_tun::allocate(vonu_dozi_core::Key32{}, vonu_dozi_core::Key32{0xff, 0xff, 0xff});
  connect::ConnectedTunnel t{RoutingInfo{"dozi0", mesh},
                             asio::ip::udp::endpoint(asio::ip::make_address("10.0.0.2"), 51820),
                             testing::idle_tunnel(rt.io())};
  // With routing, the detail names the endpoint, both mesh addresses and the interface.
  EXPECT_EQ(direct_detail(t), "connected directly via 10.0.0.2:51820; routed " + mesh.local.to_string() +
                                  " \u2194 " + mesh.peer.to_string() + " on dozi0");
  t.routing.reset();
  // Without routing, the detail falls back to the in-memory stub text.
  EXPECT_EQ(direct_detail(t), "connected directly via 10.0.0.2:51820 (in-memory TUN stub)");
  t.handle.stop();
}

// The commands as the dispatch table serves them.
TEST(TunnelCommands, StartTunnelNeedsAPeerIdText) {
  vonu_dozi_common::Runtime rt(1, 1);
  auto state = std::make_shared<AppState>(AppState{rt});
  const auto table = command_table();
  auto run = [&](std::string_view name, nlohmann::json args) {
    // invoke answers through a callback; the promise turns it into a blocking call, and get()
    // keeps p alive until the callback has run.
    std::promise<CommandResult> p;
    invoke(table, state, name, std::move(args), [&p](CommandResult r) { p.set_value(std::move(r)); });
    return p.get_future().get();
  };
  // A missing key and a wrong type are both rejected with text that names the argument and the
  // command.
  EXPECT_EQ(run("start_tunnel", nlohmann::json::object()).error(),
            "invalid args `peerId` for command `start_tunnel`: command start_tunnel missing required key peerId");
  EXPECT_EQ(run("start_tunnel", {{"peerId", 7}}).error(),
            "invalid args `peerId` for command `start_tunnel`: expected a string");
  // On a fresh state both status and stop report down.
  EXPECT_EQ(run("tunnel_status", nlohmann::json::object())->dump(), kDown);
  EXPECT_EQ(run("stop_tunnel", nlohmann::json::object())->dump(), kDown);
}

}  // namespace
}  // namespace vonu_dozi_app::tunnel_manager
