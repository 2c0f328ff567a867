// Two network namespaces joined by a veth pair, and the per-side files and
// environment of the programs run in them. Needs root. Test helper, used from
// one thread.
#pragma once

#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/test_peer.hpp"
#include "pairing/test_util.hpp"
#include "tests/e2e/process.hpp"

namespace vonu_dozi_system {

// Two namespaces with unique names and a veth pair between them on the /24
// `subnet` ("10.201.0": A is .1, B is .2), removed (with everything in them)
// when the value dies, whatever the test did.
class NamespacePair {
 public:
  explicit NamespacePair(std::string subnet) : subnet_(std::move(subnet)) {
    static std::atomic<int> counter{0};
    const std::string tag = std::to_string(::getpid()) + "x" + std::to_string(counter++);
    a_ = "vdA" + tag;
    b_ = "vdB" + tag;
    const std::string veth_a = "vda" + tag, veth_b = "vdb" + tag;
    ok_ = ip({"netns", "add", a_}) && ip({"netns", "add", b_}) &&
          ip({"link", "add", veth_a, "netns", a_, "type", "veth", "peer", "name", veth_b, "netns", b_}) &&
          ip({"-n", a_, "addr", "add", addr(1) + "/24", "dev", veth_a}) &&
          ip({"-n", b_, "addr", "add", addr(2) + "/24", "dev", veth_b}) &&
          ip({"-n", a_, "link", "set", "lo", "up"}) && ip({"-n", b_, "link", "set", "lo", "up"}) &&
          ip({"-n", a_, "link", "set", veth_a, "up"}) && ip({"-n", b_, "link", "set", veth_b, "up"});
  }
  ~NamespacePair() {
    run({"ip", "netns", "del", a_});
    run({"ip", "netns", "del", b_});
  }
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  bool ok() const { return ok_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  const std::string& failure() const { return failure_; }
  // Host `n` on the veth's subnet: 1 is A's address, 2 is B's, others are
  // nobody's (datagrams to them vanish).
  std::string addr(int n) const { return subnet_ + "." + std::to_string(n); }
  std::string addr_a() const { return addr(1); }
  std::string addr_b() const { return addr(2); }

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

  std::string subnet_, a_, b_, failure_;
  bool ok_ = false;
};

// One side's data directory and the environment its program runs with: real
// devices, debug logging, plus `extra` variables.
struct Side {
  kelm_pairing::testing::TempDir dir;
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> e{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + (dir / "home").string(),
                               "XDG_DATA_HOME=" + dir.path().string(), "XDG_RUNTIME_DIR=" + dir.path().string(),
                               "SPDLOG_LEVEL=debug", "VONU_DOZI_USE_REAL_TUN=1"};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  // A store under `own` listing `other` at `other_addr`.
  void store(const vonu_dozi_core::LocalKeyPair& own, const vonu_dozi_core::LocalKeyPair& other,
             std::string other_addr) const {
    auto s = vonu_dozi_app::testing::store_for(
        own, {vonu_dozi_app::testing::stored_peer(other.public_key, {std::move(other_addr)})});
    ASSERT_TRUE(s.save(dir / "app.kelm.desktop" / "peers.json"));
  }
};

// Two pings from `ns` to `to`; a failure is reported with ping's output.
inline bool pings(const std::string& ns, const std::string& to) {
  auto r = run(NamespacePair::in(ns, {"ping", "-c", "2", "-i", "0.2", "-W", "3", to}));
  if (r.status != 0) ADD_FAILURE() << "ping from " << ns << " to " << to << ":\n" << r.output;
  return r.status == 0;
}

// The route to `dest` in `ns`, if any.
inline std::string route_to(const std::string& ns, const std::string& dest) {
  return run({"ip", "-n", ns, "route", "show", dest}).output;
}

// Whether interface `iface` in `ns` exists and is administratively up.
inline bool link_up(const std::string& ns, const std::string& iface) {
  auto r = run({"ip", "-n", ns, "-o", "link", "show", iface});
  if (r.status != 0) return false;  // gone
  const auto flags = r.output.substr(0, r.output.find('>'));
  return flags.find(",UP") != std::string::npos || flags.find("<UP") != std::string::npos;
}

}  // namespace vonu_dozi_system
