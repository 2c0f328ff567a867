// A relayed tunnel between two network namespaces joined by a veth pair:
// vonu-dozi-relay and vonu-dozi-peer (attached to it over loopback) with a
// real device in one, `vonu-dozi serve-stdio` with a real device in the
// other, whose stored address for the peer never answers. After the direct
// time-out the app connects through the relay, pings cross the tunnel both
// ways, and stopping takes the route down and lets go of the relay. Needs
// root.
#include <gtest/gtest.h>

#include "dozi-tun/mesh_ip.hpp"
#include "pairing/base64.hpp"
#include "pairing/peer_store.hpp"
#include "tests/e2e/namespaces.hpp"

namespace vonu_dozi_system {
namespace {

using kelm_pairing::peer_store::pk_to_hex;
using kelm_pairing::testing::TempDir;
using vonu_dozi_core::LocalKeyPair;

// Datagrams to A's stored address for the peer vanish: it is on the veth's
// subnet but nobody's.
constexpr int kNobody = 3;

// The environment naming the relay.
std::vector<std::string> relay_vars(const std::string& relay_host, const vonu_dozi_core::Key32& relay_pk) {
  return {"VONU_DOZI_RELAY_HOST=" + relay_host, "VONU_DOZI_RELAY_PK_HEX=" + pk_to_hex(relay_pk)};
}

TEST(RelayNamespaces, PingsCrossARelayedTunnelBothWays) {
  NamespacePair ns("10.203.0");
  ASSERT_TRUE(ns.ok()) << ns.failure();
  const auto app_keys = LocalKeyPair::generate();
  const auto peer_keys = LocalKeyPair::generate();
  const auto relay_keys = LocalKeyPair::generate();
  Side app, peer;
  TempDir relay_dir;
  app.store(app_keys, peer_keys, ns.addr(kNobody) + ":51820");
  peer.store(peer_keys, app_keys, ns.addr_a() + ":51820");
  const auto key_file = relay_dir / "relay.key";
  kelm_pairing::testing::write_file(key_file, kelm_pairing::base64::encode(relay_keys.private_key.bytes()));
  const auto mesh = vonu_dozi_tun::allocate(app_keys.public_key, peer_keys.public_key);
  const std::string app_mesh = mesh.local.to_string(), peer_mesh = mesh.peer.to_string();

  // The relay in B: the app reaches it over the veth, the peer over loopback.
  Child relay(NamespacePair::in(ns.b(), {bin("vonu-dozi-relay"), "--listen", "0.0.0.0:7000", "--key-file",
                                      key_file.string()}),
              {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "SPDLOG_LEVEL=debug"}, relay_dir / "relay.log");
  ASSERT_TRUE(relay.wait_log("listening")) << relay.log();
  Child responder(NamespacePair::in(ns.b(), {bin("vonu-dozi-peer")}), peer.env(relay_vars("127.0.0.1:7000", relay_keys.public_key)),
                  peer.dir / "peer.log");
  ASSERT_TRUE(responder.wait_log("relay attached")) << responder.log() << relay.log();

  Child ui(NamespacePair::in(ns.a(), {bin("vonu-dozi"), "serve-stdio"}),
           app.env(relay_vars(ns.addr_b() + ":7000", relay_keys.public_key)), app.dir / "app.log", true);
  const std::string id = pk_to_hex(peer_keys.public_key);
  const std::string connected = R"({"peer_id":")" + id + R"(","state":"connected","detail":"connected via relay; routed )" +
                                app_mesh + " \u2194 " + peer_mesh + R"( on dozi0"})";
  EXPECT_EQ(ui.call("start_tunnel", R"({"peerId":")" + id + R"("})", 40s), R"({"id":1,"ok":)" + connected + "}")
      << ui.log() << responder.log() << relay.log();
  ASSERT_TRUE(responder.wait_log("configured mesh routing")) << responder.log();

  EXPECT_TRUE(pings(ns.a(), peer_mesh));
  EXPECT_TRUE(pings(ns.b(), app_mesh));

  EXPECT_EQ(ui.call("stop_tunnel"), R"({"id":2,"ok":{"peer_id":null,"state":"down","detail":""}})");
  EXPECT_EQ(route_to(ns.a(), peer_mesh), "");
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
