// `vonu-dozi serve-stdio` whose peer's stored address never answers, falling
// back through a running vonu-dozi-relay to vonu-dozi-peer attached to that
// relay, all on loopback with in-memory devices: the exact answers, the relay
// seeing the app leave on stop_tunnel, and a relay under another key.
#include <regex>

#include <gtest/gtest.h>

#include "app/src/test_peer.hpp"
#include "pairing/base64.hpp"
#include "pairing/test_util.hpp"
#include "tests/e2e/process.hpp"

namespace vonu_dozi_system {
namespace {

using kelm_pairing::testing::TempDir;
using vonu_dozi_app::testing::FakePeer;
using vonu_dozi_app::testing::store_for;
using vonu_dozi_app::testing::stored_peer;
using vonu_dozi_core::LocalKeyPair;
using kelm_pairing::peer_store::pk_to_hex;

// One process's side of the test: a temp dir that holds its home, data and runtime dirs and its
// peer store, plus the environment that points the process at them and at a relay.
struct Side {
  TempDir dir;
  // HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR all point into this side's temp dir, where store()
  // writes peers.json, so the app and the peer each read only their own store and keys.
  std::vector<std::string> env(const std::string& relay_addr, const vonu_dozi_core::Key32& relay_pk) const {
    return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME=" + (dir / "home").string(),
            "XDG_DATA_HOME=" + dir.path().string(),
            "XDG_RUNTIME_DIR=" + dir.path().string(),
            "SPDLOG_LEVEL=debug",
            "VONU_DOZI_RELAY_HOST=" + relay_addr,
            "VONU_DOZI_RELAY_PK_HEX=" + pk_to_hex(relay_pk)};
  }
  // Writes a store whose own identity is `own` and whose only peer is `other` at other_addrs; the
  // ASSERT returns from this helper alone, so a failed save surfaces later as a test failure, not
  // an immediate stop.
  void store(const LocalKeyPair& own, const LocalKeyPair& other, std::vector<std::string> other_addrs) const {
    auto s = store_for(own, {stored_peer(other.public_key, std::move(other_addrs))});
    ASSERT_TRUE(s.save(dir / "app.kelm.desktop" / "peers.json"));
  }
};

// The value after "key=" on the first line holding `message`.
std::string field_after(const std::string& log, std::string_view message, std::string_view key) {
  const auto line = log.find(message);
  const auto at = log.find(std::string(key) + "=", line);
  if (line == std::string::npos || at == std::string::npos) return "";
  const auto end = log.find_first_of(" \n", at);
  return log.substr(at + key.size() + 1, end - at - key.size() - 1);
}

// SetUp starts a real relay on a kernel-chosen loopback port, reads its address from the log,
// starts vonu-dozi-peer attached to that relay, and finally writes the app's store so its direct
// address goes to a socket that never answers.
class RelayProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto key_file = relay_dir_ / "relay.key";
    std::filesystem::create_directories(relay_dir_.path());
    // The relay reads its static private key as base64 from this file; its public half is what the
    // app and peer are told to expect.
    kelm_pairing::testing::write_file(key_file, kelm_pairing::base64::encode(relay_keys_.private_key.bytes()));
    // Port 0 lets the kernel choose, so the relay's real address is known only from its
    // "listening" log line.
    relay_.emplace(std::vector<std::string>{bin("vonu-dozi-relay"), "--listen", "127.0.0.1:0", "--key-file",
                                            key_file.string()},
                   std::vector<std::string>{"PATH=/usr/bin:/bin", "SPDLOG_LEVEL=debug"}, relay_dir_ / "relay.log");
    auto log = relay_->wait_log("listening");
    ASSERT_TRUE(log) << relay_->log();
    relay_addr_ = field_after(*log, "listening", "addr");
    ASSERT_TRUE(relay_addr_.starts_with("127.0.0.1:")) << *log;
    // The listening line must carry the relay's public key, showing the key file was loaded.
    ASSERT_NE(log->find(pk_to_hex(relay_keys_.public_key)), std::string::npos) << *log;

    // The peer's store lists the app with no address, so the peer can only answer, never initiate.
    peer_.store(peer_keys_, app_keys_, {});
    responder_.emplace(std::vector<std::string>{bin("vonu-dozi-peer"), "--listen", "127.0.0.1:0"},
                       peer_.env(relay_addr_, relay_keys_.public_key), peer_.dir / "peer.log");
    auto attached = responder_->wait_log("relay attached");
    ASSERT_TRUE(attached) << responder_->log();
    // The peer must have attached to this very relay, not to some other address.
    EXPECT_EQ(field_after(*attached, "relay attached", "relay"), relay_addr_);
    // The stored address is a socket that never answers.
    app_.store(app_keys_, peer_keys_, {silent_.addr()});
  }

  std::string start_request() const { return R"({"peerId":")" + pk_to_hex(peer_keys_.public_key) + R"("})"; }

  LocalKeyPair app_keys_ = LocalKeyPair::generate();
  LocalKeyPair peer_keys_ = LocalKeyPair::generate();
  LocalKeyPair relay_keys_ = LocalKeyPair::generate();
  TempDir relay_dir_;
  Side app_, peer_;
  // A socket that receives the app's direct initiation but never replies, forcing the direct
  // time-out and the relay fallback.
  FakePeer silent_;
  std::string relay_addr_;
  // Held in optionals so they can be built inside SetUp once the relay's address is known.
  std::optional<Child> relay_, responder_;
};

TEST_F(RelayProcesses, DirectTimeOutFallsBackThroughTheRelayAndStopReleasesIt) {
  Child ui({bin("vonu-dozi"), "serve-stdio"}, app_.env(relay_addr_, relay_keys_.public_key), app_.dir / "app.log",
           true);
  const std::string id = pk_to_hex(peer_keys_.public_key);
  // 40 s leaves room for the direct time-out plus the relay attach and handshake.
  auto answer = ui.call("start_tunnel", start_request(), 40s);
  ASSERT_TRUE(answer) << ui.log();
  std::smatch m;
  // The answer must match exactly, apart from the bridge port, which is captured in group 1.
  ASSERT_TRUE(std::regex_match(*answer, m,
                               std::regex(R"re(\{"id":1,"ok":\{"peer_id":")re" + id +
                                          R"re(","state":"connected","detail":"connected via relay \(bridge on 127\.0\.0\.1:([0-9]+), in-memory TUN stub\)"\}\})re")))
      << *answer << "\n" << ui.log() << responder_->log() << relay_->log();
  // The bridge port differs from the silent socket's port, so the tunnel is not running over the
  // stored address.
  EXPECT_NE(m[1].str(), std::to_string(silent_.endpoint().port()));
  // A zero wait only checks a datagram already queued: the direct attempt reached the stored
  // address before the fallback.
  EXPECT_TRUE(silent_.recv(0ms)) << "the direct initiation went to the stored address first";
  EXPECT_NE(ui.log().find("direct handshake timed out \u2014 attempting relay fallback"), std::string::npos);
  ASSERT_TRUE(responder_->wait_log("tunnel started")) << responder_->log();
  EXPECT_NE(relay_->log().find("client attached peer=" + pk_to_hex(app_keys_.public_key)), std::string::npos)
      << relay_->log();

  // After stop, the relay must log the app leaving within 5 s, while the peer's own attachment
  // stays.
  EXPECT_EQ(ui.call("stop_tunnel"), R"({"id":2,"ok":{"peer_id":null,"state":"down","detail":""}})");
  EXPECT_TRUE(relay_->wait_log("client left peer=" + pk_to_hex(app_keys_.public_key), 5s)) << relay_->log();
  // The peer's own relay connection stays.
  EXPECT_EQ(relay_->log().find("client left peer=" + pk_to_hex(peer_keys_.public_key)), std::string::npos);
  ui.close_input();
  EXPECT_EQ(ui.wait(), 0);

  responder_->signal(SIGTERM);
  EXPECT_EQ(responder_->wait(), 0) << responder_->log();
}

// The app is told to expect a freshly generated relay key, so the real relay's key cannot match
// and the relay handshake fails after the direct time-out; only the prefix is compared, since the
// rest is the handshake error text.
TEST_F(RelayProcesses, RelayUnderAnotherKeyFailsInItsHandshake) {
  Child ui({bin("vonu-dozi"), "serve-stdio"}, app_.env(relay_addr_, LocalKeyPair::generate().public_key),
           app_.dir / "app.log", true);
  auto answer = ui.call("start_tunnel", start_request(), 30s);
  ASSERT_TRUE(answer) << ui.log();
  const std::string prefix = R"({"id":1,"ok":{"peer_id":")" + pk_to_hex(peer_keys_.public_key) +
                             R"(","state":"failed","detail":"direct timed out; relay failed: udp io: relay attach: relay: handshake: )";
  EXPECT_TRUE(answer->starts_with(prefix)) << *answer;
  ui.close_input();
  EXPECT_EQ(ui.wait(), 0);
}

}  // namespace
}  // namespace vonu_dozi_system
