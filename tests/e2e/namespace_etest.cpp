// Two network namespaces joined by a veth pair: vonu-dozi-peer with a real
// device in one, `vonu-dozi serve-stdio` with a real device in the other.
// The tunnel must carry pings between the two mesh addresses both ways, and
// stopping must take the route and the interface down. Needs root.
#include <gtest/gtest.h>

#include "dozi-tun/mesh_ip.hpp"
#include "pairing/peer_store.hpp"
#include "tests/e2e/namespaces.hpp"

namespace vonu_dozi_system {
namespace {

using vonu_dozi_core::LocalKeyPair;

TEST(Namespaces, RealDevicesCarryPingsBothWaysAndStopTearsDown) {
  NamespacePair ns("10.201.0");
  ASSERT_TRUE(ns.ok()) << ns.failure();
  const auto app_keys = LocalKeyPair::generate();
  const auto peer_keys = LocalKeyPair::generate();
  Side app, peer;
  app.store(app_keys, peer_keys, ns.addr_b() + ":51820");
  peer.store(peer_keys, app_keys, ns.addr_a() + ":51820");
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
