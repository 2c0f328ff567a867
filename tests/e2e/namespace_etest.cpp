// Two network namespaces joined by a veth pair: vonu-dozi-peer with a real
// device in one, `vonu-dozi serve-stdio` with a real device in the other.
// The tunnel must carry pings between the two mesh addresses both ways, and
// stopping must take the route and the interface down. Needs root.
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "app/src/test_peer.hpp"
#include "dozi-tun/mesh_ip.hpp"
#include "pairing/test_util.hpp"
#include "tests/e2e/process.hpp"

namespace vonu_dozi_system {
namespace {

using kelm_pairing::testing::TempDir;
using vonu_dozi_app::testing::store_for;
using vonu_dozi_app::testing::stored_peer;
using vonu_dozi_core::LocalKeyPair;

// Two namespaces with unique names and a veth pair between them, removed
// (with everything in them) when the value dies, whatever the test did.
class NamespacePair {
 public:
  NamespacePair() {
    static std::atomic<int> counter{0};
    const std::string tag = std::to_string(::getpid()) + "x" + std::to_string(counter++);
    a_ = "vdA" + tag;
    b_ = "vdB" + tag;
    ok_ = ip({"netns", "add", a_}) && ip({"netns", "add", b_}) &&
          ip({"link", "add", "vda" + tag, "netns", a_, "type", "veth", "peer", "name", "vdb" + tag, "netns", b_}) &&
          ip({"-n", a_, "addr", "add", std::string(kAddrA) + "/24", "dev", "vda" + tag}) &&
          ip({"-n", b_, "addr", "add", std::string(kAddrB) + "/24", "dev", "vdb" + tag}) &&
          ip({"-n", a_, "link", "set", "lo", "up"}) && ip({"-n", b_, "link", "set", "lo", "up"}) &&
          ip({"-n", a_, "link", "set", "vda" + tag, "up"}) && ip({"-n", b_, "link", "set", "vdb" + tag, "up"});
  }
  ~NamespacePair() {
    run({"ip", "netns", "del", a_});
    run({"ip", "netns", "del", b_});
  }
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  static constexpr std::string_view kAddrA = "10.201.0.1";
  static constexpr std::string_view kAddrB = "10.201.0.2";

  bool ok() const { return ok_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  std::string failure() const { return failure_; }

  // argv run inside namespace `ns`.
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
  std::vector<std::string> env() const {
    return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + (dir / "home").string(),
            "XDG_DATA_HOME=" + dir.path().string(), "XDG_RUNTIME_DIR=" + dir.path().string(),
            "SPDLOG_LEVEL=debug", "VONU_DOZI_USE_REAL_TUN=1"};
  }
  void store(const LocalKeyPair& own, const LocalKeyPair& other, std::string other_addr) const {
    auto s = store_for(own, {stored_peer(other.public_key, {std::move(other_addr)})});
    ASSERT_TRUE(s.save(dir / "app.kelm.desktop" / "peers.json"));
  }
};

bool pings(const std::string& ns, const std::string& to) {
  auto r = run(NamespacePair::in(ns, {"ping", "-c", "2", "-i", "0.2", "-W", "2", to}));
  if (r.status != 0) ADD_FAILURE() << "ping from " << ns << " to " << to << ":\n" << r.output;
  return r.status == 0;
}

// The route to `dest` in `ns`, if any.
std::string route_to(const std::string& ns, const std::string& dest) {
  return run({"ip", "-n", ns, "route", "show", dest}).output;
}

// Whether interface `iface` in `ns` exists and is administratively up.
bool link_up(const std::string& ns, const std::string& iface) {
  auto r = run({"ip", "-n", ns, "-o", "link", "show", iface});
  if (r.status != 0) return false;  // gone
  const auto flags = r.output.substr(0, r.output.find('>'));
  return flags.find(",UP") != std::string::npos || flags.find("<UP") != std::string::npos;
}

TEST(Namespaces, RealDevicesCarryPingsBothWaysAndStopTearsDown) {
  NamespacePair ns;
  ASSERT_TRUE(ns.ok()) << ns.failure();
  const auto app_keys = LocalKeyPair::generate();
  const auto peer_keys = LocalKeyPair::generate();
  Side app, peer;
  app.store(app_keys, peer_keys, std::string(NamespacePair::kAddrB) + ":51820");
  peer.store(peer_keys, app_keys, std::string(NamespacePair::kAddrA) + ":51820");
  const auto mesh = vonu_dozi_tun::allocate(app_keys.public_key, peer_keys.public_key);
  const std::string app_mesh = mesh.local.to_string(), peer_mesh = mesh.peer.to_string();

  Child responder(NamespacePair::in(ns.b(), {bin("vonu-dozi-peer")}), peer.env(), peer.dir / "peer.log");
  auto listening = responder.wait_log("listening");
  ASSERT_TRUE(listening) << responder.log();
  EXPECT_NE(listening->find("addr=0.0.0.0:51820"), std::string::npos) << *listening;

  Child ui(NamespacePair::in(ns.a(), {bin("vonu-dozi"), "serve-stdio"}), app.env(), app.dir / "app.log", true);
  const std::string id = kelm_pairing::peer_store::pk_to_hex(peer_keys.public_key);
  const std::string start = R"({"peerId":")" + id + R"("})";
  const std::string connected = R"({"peer_id":")" + id +
                                R"(","state":"connected","detail":"connected directly via 10.201.0.2:51820; routed )" +
                                app_mesh + " \u2194 " + peer_mesh + R"( on dozi0"})";
  EXPECT_EQ(ui.call("start_tunnel", start), R"({"id":1,"ok":)" + connected + "}") << ui.log() << responder.log();
  ASSERT_TRUE(responder.wait_log("configured mesh routing")) << responder.log();

  EXPECT_TRUE(pings(ns.a(), peer_mesh));
  EXPECT_TRUE(pings(ns.b(), app_mesh));

  EXPECT_EQ(ui.call("stop_tunnel"), R"({"id":2,"ok":{"peer_id":null,"state":"down","detail":""}})");
  EXPECT_EQ(route_to(ns.a(), peer_mesh), "");
  EXPECT_FALSE(link_up(ns.a(), "dozi0"));

  // Connecting again comes from a new port; the peer follows it.
  auto again = ui.call("start_tunnel", start);
  ASSERT_TRUE(again);
  EXPECT_NE(again->find(R"("state":"connected")"), std::string::npos) << *again << ui.log();
  EXPECT_TRUE(pings(ns.b(), app_mesh));
  EXPECT_TRUE(pings(ns.a(), peer_mesh));

  responder.signal(SIGTERM);
  EXPECT_EQ(responder.wait(), 0) << responder.log();
  EXPECT_EQ(route_to(ns.b(), app_mesh), "");
  EXPECT_FALSE(link_up(ns.b(), "dozi0"));
  ui.close_input();
  EXPECT_EQ(ui.wait(), 0);
}

}  // namespace
}  // namespace vonu_dozi_system
