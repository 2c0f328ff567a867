// A relayed tunnel between two network namespaces joined by a veth pair:
// vonu-dozi-relay and vonu-dozi-peer (attached to it over loopback) with a
// real device in one, `vonu-dozi serve-stdio` with a real device in the
// other, whose stored address for the peer never answers. After the direct
// time-out the app connects through the relay, pings cross the tunnel both
// ways, and stopping takes the route down and lets go of the relay. Needs
// root.
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "app/src/test_peer.hpp"
#include "dozi-tun/mesh_ip.hpp"
#include "pairing/base64.hpp"
#include "pairing/test_util.hpp"
#include "tests/e2e/process.hpp"

namespace vonu_dozi_system {
namespace {

using kelm_pairing::peer_store::pk_to_hex;
using kelm_pairing::testing::TempDir;
using vonu_dozi_app::testing::store_for;
using vonu_dozi_app::testing::stored_peer;
using vonu_dozi_core::LocalKeyPair;

constexpr std::string_view kAddrA = "10.203.0.1";
constexpr std::string_view kAddrB = "10.203.0.2";
// On the veth's subnet but nobody's: datagrams to it vanish.
constexpr std::string_view kNobody = "10.203.0.3";

// Two namespaces with unique names and a veth pair between them, removed
// (with everything in them) when the value dies.
class Namespaces {
 public:
  Namespaces() {
    static std::atomic<int> counter{0};
    const std::string tag = std::to_string(::getpid()) + "r" + std::to_string(counter++);
    a_ = "vdA" + tag;
    b_ = "vdB" + tag;
    ok_ = ip({"netns", "add", a_}) && ip({"netns", "add", b_}) &&
          ip({"link", "add", "vra" + tag, "netns", a_, "type", "veth", "peer", "name", "vrb" + tag, "netns", b_}) &&
          ip({"-n", a_, "addr", "add", std::string(kAddrA) + "/24", "dev", "vra" + tag}) &&
          ip({"-n", b_, "addr", "add", std::string(kAddrB) + "/24", "dev", "vrb" + tag}) &&
          ip({"-n", a_, "link", "set", "lo", "up"}) && ip({"-n", b_, "link", "set", "lo", "up"}) &&
          ip({"-n", a_, "link", "set", "vra" + tag, "up"}) && ip({"-n", b_, "link", "set", "vrb" + tag, "up"});
  }
  ~Namespaces() {
    run({"ip", "netns", "del", a_});
    run({"ip", "netns", "del", b_});
  }
  Namespaces(const Namespaces&) = delete;
  Namespaces& operator=(const Namespaces&) = delete;

  bool ok() const { return ok_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  const std::string& failure() const { return failure_; }

  static std::vector<std::string> in(const std::string& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return argv;
  }

 private:
  bool ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    auto r = run(args);
    if (r.status != 0) failure_ += r.output;
    return r.status == 0;
  }

  std::string a_, b_, failure_;
  bool ok_ = false;
};

struct Side {
  TempDir dir;
  std::vector<std::string> env(const std::string& relay_host, const vonu_dozi_core::Key32& relay_pk) const {
    return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + (dir / "home").string(),
            "XDG_DATA_HOME=" + dir.path().string(), "XDG_RUNTIME_DIR=" + dir.path().string(),
            "SPDLOG_LEVEL=debug", "VONU_DOZI_USE_REAL_TUN=1",
            "VONU_DOZI_RELAY_HOST=" + relay_host, "VONU_DOZI_RELAY_PK_HEX=" + pk_to_hex(relay_pk)};
  }
  void store(const LocalKeyPair& own, const LocalKeyPair& other, std::string other_addr) const {
    auto s = store_for(own, {stored_peer(other.public_key, {std::move(other_addr)})});
    ASSERT_TRUE(s.save(dir / "app.kelm.desktop" / "peers.json"));
  }
};

bool pings(const std::string& ns, const std::string& to) {
  auto r = run(Namespaces::in(ns, {"ping", "-c", "2", "-i", "0.2", "-W", "3", to}));
  if (r.status != 0) ADD_FAILURE() << "ping from " << ns << " to " << to << ":\n" << r.output;
  return r.status == 0;
}

TEST(RelayNamespaces, PingsCrossARelayedTunnelBothWays) {
  Namespaces ns;
  ASSERT_TRUE(ns.ok()) << ns.failure();
  const auto app_keys = LocalKeyPair::generate();
  const auto peer_keys = LocalKeyPair::generate();
  const auto relay_keys = LocalKeyPair::generate();
  Side app, peer;
  TempDir relay_dir;
  app.store(app_keys, peer_keys, std::string(kNobody) + ":51820");
  peer.store(peer_keys, app_keys, std::string(kAddrA) + ":51820");
  const auto key_file = relay_dir / "relay.key";
  kelm_pairing::testing::write_file(key_file, kelm_pairing::base64::encode(relay_keys.private_key.bytes()));
  const auto mesh = vonu_dozi_tun::allocate(app_keys.public_key, peer_keys.public_key);
  const std::string app_mesh = mesh.local.to_string(), peer_mesh = mesh.peer.to_string();

  // The relay in B: the app reaches it over the veth, the peer over loopback.
  Child relay(Namespaces::in(ns.b(), {bin("vonu-dozi-relay"), "--listen", "0.0.0.0:7000", "--key-file",
                                      key_file.string()}),
              {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "SPDLOG_LEVEL=debug"}, relay_dir / "relay.log");
  ASSERT_TRUE(relay.wait_log("listening")) << relay.log();
  Child responder(Namespaces::in(ns.b(), {bin("vonu-dozi-peer")}), peer.env("127.0.0.1:7000", relay_keys.public_key),
                  peer.dir / "peer.log");
  ASSERT_TRUE(responder.wait_log("relay attached")) << responder.log() << relay.log();

  Child ui(Namespaces::in(ns.a(), {bin("vonu-dozi"), "serve-stdio"}),
           app.env(std::string(kAddrB) + ":7000", relay_keys.public_key), app.dir / "app.log", true);
  const std::string id = pk_to_hex(peer_keys.public_key);
  const std::string connected = R"({"peer_id":")" + id + R"(","state":"connected","detail":"connected via relay; routed )" +
                                app_mesh + " \u2194 " + peer_mesh + R"( on dozi0"})";
  EXPECT_EQ(ui.call("start_tunnel", R"({"peerId":")" + id + R"("})", 40s), R"({"id":1,"ok":)" + connected + "}")
      << ui.log() << responder.log() << relay.log();
  ASSERT_TRUE(responder.wait_log("configured mesh routing")) << responder.log();

  EXPECT_TRUE(pings(ns.a(), peer_mesh));
  EXPECT_TRUE(pings(ns.b(), app_mesh));

  EXPECT_EQ(ui.call("stop_tunnel"), R"({"id":2,"ok":{"peer_id":null,"state":"down","detail":""}})");
  EXPECT_EQ(run({"ip", "-n", ns.a(), "route", "show", peer_mesh}).output, "");
  EXPECT_TRUE(relay.wait_log("client left peer=" + pk_to_hex(app_keys.public_key), 5s)) << relay.log();

  responder.signal(SIGTERM);
  EXPECT_EQ(responder.wait(), 0) << responder.log();
  relay.signal(SIGTERM);
  EXPECT_EQ(relay.wait(), 0) << relay.log();
  ui.close_input();
  EXPECT_EQ(ui.wait(), 0);
}

}  // namespace
}  // namespace vonu_dozi_system
