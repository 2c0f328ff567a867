// vonu-dozi-peer answering `vonu-dozi serve-stdio` over loopback, both with
// in-memory devices: the tunnel commands' exact answers, reconnecting, and the
// peer's own command line and signals.
#include <gtest/gtest.h>

#include "app/src/test_peer.hpp"
#include "pairing/test_util.hpp"
#include "tests/e2e/process.hpp"

namespace vonu_dozi_system {
namespace {

using kelm_pairing::testing::TempDir;
using vonu_dozi_app::testing::store_for;
using vonu_dozi_app::testing::stored_peer;
using vonu_dozi_core::LocalKeyPair;

// One side's data directory and environment (no session bus, so the private
// key stays in the store file).
struct Side {
  TempDir dir;
  // Only with real_tun is VONU_DOZI_USE_REAL_TUN set; otherwise the programs use their in-memory
  // device, which the expected "(in-memory TUN stub)" detail relies on.
  std::vector<std::string> env(bool real_tun = false) const {
    std::vector<std::string> e{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + (dir / "home").string(),
                               "XDG_DATA_HOME=" + dir.path().string(),
                               "XDG_RUNTIME_DIR=" + dir.path().string(), "SPDLOG_LEVEL=debug"};
    if (real_tun) e.push_back("VONU_DOZI_USE_REAL_TUN=1");
    return e;
  }
  // Writes peers.json under the data directory, holding `own` as identity and `other` at the given
  // addresses; an empty list stores the peer with no address.
  void store(const LocalKeyPair& own, const LocalKeyPair& other, std::vector<std::string> other_addrs) const {
    auto s = store_for(own, {stored_peer(other.public_key, std::move(other_addrs))});
    ASSERT_TRUE(s.save(dir / "app.kelm.desktop" / "peers.json"));
  }
};

// The address after "addr=" on the "listening" line.
std::string listening_addr(const std::string& log) {
  // A missing "listening" makes the second find start at npos and fail too, so one check covers
  // both. If no space or newline follows, end is npos and substr takes the rest of the log.
  const auto line = log.find("listening");
  const auto at = log.find("addr=", line);
  if (line == std::string::npos || at == std::string::npos) return "";
  const auto end = log.find_first_of(" \n", at);
  return log.substr(at + 5, end - at - 5);
}

TEST(PeerProcess, AnswersStartTunnelFromTheApp) {
  const auto app_keys = LocalKeyPair::generate();
  const auto peer_keys = LocalKeyPair::generate();
  Side app, peer;
  // The peer lists the app with no address, since it only answers and never dials.
  peer.store(peer_keys, app_keys, {});

  // Port 0 lets the kernel choose, so the real port is read from the log before the app's store
  // can be written.
  Child responder({bin("vonu-dozi-peer"), "--listen", "127.0.0.1:0"}, peer.env(), peer.dir / "peer.log");
  auto log = responder.wait_log("listening");
  ASSERT_TRUE(log) << responder.log();
  const std::string addr = listening_addr(*log);
  ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << *log;
  app.store(app_keys, peer_keys, {addr});

  Child ui({bin("vonu-dozi"), "serve-stdio"}, app.env(), app.dir / "app.log", true);
  const std::string id = kelm_pairing::peer_store::pk_to_hex(peer_keys.public_key);
  const std::string connected = R"({"peer_id":")" + id + R"(","state":"connected","detail":"connected directly via )" +
                                addr + " (in-memory TUN stub)\"}";
  const std::string down = R"({"peer_id":null,"state":"down","detail":""})";

  // Ids count up from 1 with each call on this Child, so every expected answer carries the next
  // number.
  EXPECT_EQ(ui.call("tunnel_status"), R"({"id":1,"ok":)" + down + "}");
  EXPECT_EQ(ui.call("start_tunnel", R"({"peerId":")" + id + R"("})"), R"({"id":2,"ok":)" + connected + "}")
      << ui.log() << responder.log();
  EXPECT_EQ(ui.call("tunnel_status"), R"({"id":3,"ok":)" + connected + "}");
  EXPECT_EQ(ui.call("stop_tunnel"), R"({"id":4,"ok":)" + down + "}");
  EXPECT_EQ(ui.call("tunnel_status"), R"({"id":5,"ok":)" + down + "}");
  // Again, from a new socket: now the peer's running tunnel answers.
  EXPECT_EQ(ui.call("start_tunnel", R"({"peerId":")" + id + R"("})"), R"({"id":6,"ok":)" + connected + "}")
      << ui.log() << responder.log();
  // An id that is not in the app's store is answered with an "err" line instead of "ok".
  EXPECT_EQ(ui.call("start_tunnel", R"({"peerId":"ab"})"), R"({"id":7,"err":"peer ab not found in store"})");
  // Closing standard input ends serve-stdio, which must then exit with status 0.
  ui.close_input();
  EXPECT_EQ(ui.wait(), 0);

  const std::string peer_log = responder.log();
  EXPECT_NE(peer_log.find("tunnel started"), std::string::npos) << peer_log;
  EXPECT_NE(peer_log.find("peer-initiated rekey: new session swapped in"), std::string::npos) << peer_log;
  responder.signal(SIGTERM);
  EXPECT_EQ(responder.wait(), 0);
  EXPECT_NE(responder.log().find("shutting down"), std::string::npos);
}

TEST(PeerProcess, CommandLine) {
  const auto help = run({bin("vonu-dozi-peer"), "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("vonu-dozi-peer [--listen ADDR:PORT]"), std::string::npos) << help.output;
  // An unknown flag exits with 2. A host name in --listen exits with 1, because only a numeric
  // socket address is parsed.
  EXPECT_EQ(run({bin("vonu-dozi-peer"), "--bogus"}).status, 2);
  const auto bad = run({bin("vonu-dozi-peer"), "--listen", "localhost:1"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.output, "vonu-dozi-peer: --listen localhost:1: invalid socket address syntax\n");
}

TEST(PeerProcess, RefusesToRunWithoutAnIdentity) {
  // Nothing is stored for this side, so the peer finds no identity and exits with 1.
  Side side;
  Child responder({bin("vonu-dozi-peer"), "--listen", "127.0.0.1:0"}, side.env(), side.dir / "peer.log");
  EXPECT_EQ(responder.wait(), 1);
  EXPECT_NE(responder.log().find("vonu-dozi-peer: no identity yet \u2014 open the Kelm app once to generate one\n"),
            std::string::npos)
      << responder.log();
}

}  // namespace
}  // namespace vonu_dozi_system
