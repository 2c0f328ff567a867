// The Linux TUN device and the ip routing backend for real. Each case first
// moves into a fresh network namespace of its own (ctest runs every case in
// its own process), so nothing it creates touches the host. Needs root.
#include <poll.h>
#include <sched.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "dozi-tun/linux.hpp"
#include "dozi-tun/routing.hpp"

namespace vonu_dozi_tun {
namespace {

using vonu_dozi_common::IoKind;
using Bytes = std::vector<uint8_t>;

const MeshAddresses kAddrs = {
    .local = asio::ip::make_address_v4("100.64.99.2"),
    .peer = asio::ip::make_address_v4("100.64.99.130"),
    .netmask = asio::ip::make_address_v4("255.255.255.255"),
};

class LinuxTunNs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET): " << std::strerror(errno)
                                          << " (these tests need root)";
  }

  static std::string ip(const std::vector<std::string>& args) {
    auto out = routing::run_command("ip", args);
    EXPECT_TRUE(out.has_value()) << out.error().display();
    return out ? out->standard_output : std::string();
  }
  static bool link_exists(std::string_view name) {
    auto out = routing::run_command("ip", std::vector<std::string>{"link", "show", std::string(name)});
    return out && out->success();
  }
  // The interface's flags, such as "POINTOPOINT,NOARP,UP,LOWER_UP", split.
  static std::vector<std::string> link_flags(std::string_view name) {
    const std::string line = ip({"-o", "link", "show", std::string(name)});
    const auto open = line.find('<'), close = line.find('>');
    std::vector<std::string> flags;
    if (open == std::string::npos || close == std::string::npos) return flags;
    std::string rest = line.substr(open + 1, close - open - 1);
    for (size_t pos = 0; pos <= rest.size();) {
      const size_t comma = std::min(rest.find(',', pos), rest.size());
      flags.push_back(rest.substr(pos, comma - pos));
      pos = comma + 1;
    }
    return flags;
  }
  static bool is_up(std::string_view name) {
    const auto flags = link_flags(name);
    return std::find(flags.begin(), flags.end(), "UP") != flags.end();
  }

  static LinuxTun open_tun() {
    auto dev = LinuxTun::open();
    // Thrown so that the case fails (it cannot go on without a device).
    if (!dev) throw std::runtime_error("LinuxTun::open: " + dev.error().display());
    return std::move(*dev);
  }
};

uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An ICMP echo request from `src` to `dst`.
Bytes echo_request(const asio::ip::address_v4& src, const asio::ip::address_v4& dst, uint16_t id, uint16_t seq,
                   const Bytes& payload) {
  Bytes p(28 + payload.size(), 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;  // TTL
  p[9] = 1;   // ICMP
  const auto s = src.to_bytes(), d = dst.to_bytes();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  const uint16_t hc = checksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(hc >> 8);
  p[11] = static_cast<uint8_t>(hc);
  p[20] = 8;  // echo request
  p[24] = static_cast<uint8_t>(id >> 8);
  p[25] = static_cast<uint8_t>(id);
  p[26] = static_cast<uint8_t>(seq >> 8);
  p[27] = static_cast<uint8_t>(seq);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  const uint16_t ic = checksum(p.data() + 20, p.size() - 20);
  p[22] = static_cast<uint8_t>(ic >> 8);
  p[23] = static_cast<uint8_t>(ic);
  return p;
}

TEST_F(LinuxTunNs, OpensANonBlockingDoziInterfaceThatGoesAwayWhenDropped) {
  std::string name;
  {
    LinuxTun tun = open_tun();
    name = std::string(tun.name());
    EXPECT_EQ(name.rfind("dozi", 0), 0u) << name;
    EXPECT_EQ(tun.mtu(), 1500u);
    EXPECT_NE(ip({"-o", "link", "show", name}).find(" mtu 1500 "), std::string::npos);
    EXPECT_GE(tun.readiness_fd(), 0);

    Bytes buf(1600);
    auto idle = tun.read_packet(buf);
    ASSERT_FALSE(idle.has_value());
    EXPECT_EQ(idle.error().kind, IoKind::WouldBlock);

    Bytes v5(20, 0);
    v5[0] = 0x50;
    Bytes big(1501, 0);
    big[0] = 0x45;
    const struct {
      Bytes packet;
      const char* text;
    } refused[] = {{v5, "not IPv4 or IPv6"}, {{}, "not IPv4 or IPv6"}, {big, "packet exceeds MTU"}};
    for (const auto& c : refused) {
      auto r = tun.write_packet(c.packet);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, IoKind::InvalidInput);
      EXPECT_EQ(r.error().display(), c.text);
    }

    ASSERT_TRUE(tun.close().has_value());
    EXPECT_TRUE(tun.close().has_value());
    EXPECT_EQ(tun.readiness_fd(), -1);
    for (auto r : {tun.read_packet(buf), tun.write_packet(Bytes(20, 0x45))}) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, IoKind::NotConnected);
      EXPECT_EQ(r.error().display(), "tun closed");
    }
    EXPECT_FALSE(link_exists(name));  // closing the descriptor removes the interface
  }
  LinuxTun dropped = open_tun();
  name = std::string(dropped.name());
  { LinuxTun gone = std::move(dropped); }
  EXPECT_FALSE(link_exists(name));
}

// The kernel answers an echo request written to the device, addressed to the
// local mesh address from the peer's, with an echo reply routed back out
// through the device: the packet path in both directions and the routing.
TEST_F(LinuxTunNs, EchoRequestToTheLocalMeshAddressComesBackAsAReply) {
  LinuxTun tun = open_tun();
  auto configured = routing::configure_interface(tun.name(), kAddrs);
  ASSERT_TRUE(configured.has_value()) << configured.error().display();

  const Bytes payload{'v', 'o', 'n', 'u', ' ', 'd', 'o', 'z', 'i'};
  const Bytes request = echo_request(kAddrs.peer, kAddrs.local, 0x1234, 7, payload);
  ASSERT_EQ(tun.write_packet(request), request.size());

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  Bytes buf(1600);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ASSERT_GT(left.count(), 0) << "no echo reply came out of the device";
    pollfd pfd{tun.readiness_fd(), POLLIN, 0};
    ASSERT_GE(::poll(&pfd, 1, static_cast<int>(left.count())), 0);
    auto n = tun.read_packet(buf);
    if (!n && n.error().kind == IoKind::WouldBlock) continue;
    ASSERT_TRUE(n.has_value()) << n.error().display();
    if (*n < 28 || buf[0] != 0x45 || buf[9] != 1 || buf[20] != 0) continue;  // something else (IPv6 noise)
    const Bytes src(buf.begin() + 12, buf.begin() + 16), dst(buf.begin() + 16, buf.begin() + 20);
    EXPECT_EQ(src, (Bytes{100, 64, 99, 2}));
    EXPECT_EQ(dst, (Bytes{100, 64, 99, 130}));
    EXPECT_EQ(buf[24] << 8 | buf[25], 0x1234);
    EXPECT_EQ(buf[26] << 8 | buf[27], 7);
    EXPECT_EQ(Bytes(buf.begin() + 28, buf.begin() + static_cast<long>(*n)), payload);
    break;
  }
}

TEST_F(LinuxTunNs, IpBackendConfiguresAndTearsDownTheInterface) {
  LinuxTun tun = open_tun();
  const std::string name(tun.name());
  vonu_dozi_log::Capture cap;
  auto configured = routing::configure_interface(name, kAddrs);
  ASSERT_TRUE(configured.has_value()) << configured.error().display();

  EXPECT_NE(ip({"-o", "-4", "addr", "show", "dev", name}).find("inet 100.64.99.2 peer 100.64.99.130/32"),
            std::string::npos);
  EXPECT_NE(ip({"route", "show", "exact", "100.64.99.130/32"}).find("dev " + name), std::string::npos);
  EXPECT_TRUE(is_up(name));
  auto up = cap.find("Linux: configured tun interface", "vonu_dozi_tun::routing::linux");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].field("iface"), name);

  auto torn = routing::teardown_interface(name, kAddrs);
  ASSERT_TRUE(torn.has_value()) << torn.error().display();
  EXPECT_EQ(ip({"route", "show", "exact", "100.64.99.130/32"}), "");
  EXPECT_FALSE(is_up(name));
  EXPECT_EQ(cap.count("Linux: torn down tun interface", "vonu_dozi_tun::routing::linux"), 1u);
}

TEST_F(LinuxTunNs, TeardownWithTheRouteAlreadyGoneStillBringsTheInterfaceDown) {
  LinuxTun tun = open_tun();
  const std::string name(tun.name());
  ASSERT_TRUE(routing::configure_interface(name, kAddrs).has_value());
  ip({"route", "del", "100.64.99.130/32"});
  ASSERT_EQ(ip({"route", "show", "exact", "100.64.99.130/32"}), "");

  vonu_dozi_log::Capture cap;
  auto torn = routing::teardown_interface(name, kAddrs);
  ASSERT_TRUE(torn.has_value()) << torn.error().display();
  EXPECT_FALSE(is_up(name));
  auto soft = cap.find("routing teardown command non-zero exit (ignored)", "vonu_dozi_tun::routing");
  ASSERT_EQ(soft.size(), 1u);
  EXPECT_EQ(soft[0].field("prog"), "ip");
  EXPECT_NE(soft[0].field("status"), std::nullopt);
}

TEST_F(LinuxTunNs, ConfiguringAMissingInterfaceFailsWithTheCommandAndItsExit) {
  auto r = routing::configure_interface("nosuch0", kAddrs);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoKind::Other);
  const std::string text = r.error().display();
  const std::string head = "ip addr add 100.64.99.2 peer 100.64.99.130/32 dev nosuch0: exit Some(";
  EXPECT_EQ(text.substr(0, head.size()), head) << text;
  EXPECT_NE(text.find(") stderr="), std::string::npos) << text;
}

}  // namespace
}  // namespace vonu_dozi_tun
