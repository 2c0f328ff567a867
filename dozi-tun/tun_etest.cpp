// The Linux TUN device and the ip routing backend for real. Each case first
// moves into a fresh network namespace of its own (ctest runs every case in
// its own process), so nothing it creates touches the host. Needs root.
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Each case runs in a network namespace of its own, entered in SetUp, so interfaces, addresses and
// routes it creates vanish with the process.
class LinuxTunNs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the privilege to unshare, the assertion ends the case here rather than letting it
    // touch the host namespace.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET): " << std::strerror(errno)
                                          << " (these tests need root)";
  }

  // Runs ip with the given arguments. A failed run is recorded as a non-fatal failure and yields
  // an empty string, so comparisons against "" must be read with that in mind.
  static std::string ip(const std::vector<std::string>& args) {
    auto out = routing::run_command("ip", args);
    EXPECT_TRUE(out.has_value()) << out.error().display();
    return out ? out->standard_output : std::string();
  }
  // ip exits non-zero when the named link does not exist, which is the only signal used here.
  static bool link_exists(std::string_view name) {
    auto out = routing::run_command("ip", std::vector<std::string>{"link", "show", std::string(name)});
    return out && out->success();
  }
  // The interface's flags, such as "POINTOPOINT,NOARP,UP,LOWER_UP", split.
  static std::vector<std::string> link_flags(std::string_view name) {
    // With -o the whole link record is on one line, and the flags sit between its first '<' and
    // '>'.
    const std::string line = ip({"-o", "link", "show", std::string(name)});
    const auto open = line.find('<'), close = line.find('>');
    std::vector<std::string> flags;
    if (open == std::string::npos || close == std::string::npos) return flags;
    std::string rest = line.substr(open + 1, close - open - 1);
    // The loop runs while pos <= size, so the field after the last comma is kept: "UP,LOWER_UP"
    // gives "UP" at comma 2, then "LOWER_UP" at the clamped end 11, and pos 12 ends the loop.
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

  // Used where the case cannot go on without a device. gtest turns the escaping exception into a
  // failure of that case.
  static LinuxTun open_tun() {
    auto dev = LinuxTun::open();
    // Thrown so that the case fails (it cannot go on without a device).
    if (!dev) throw std::runtime_error("LinuxTun::open: " + dev.error().display());
    return std::move(*dev);
  }
};

// Internet checksum: bytes are summed as big-endian 16-bit words, an odd last byte is padded with
// a zero low byte, carries are folded back in and the sum is complemented. Over data whose
// checksum field is already filled in, the result is 0, which tcp_checksums_ok relies on.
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
  // A 20-byte IPv4 header, with 0x45 meaning version 4 and five 32-bit header words, then an
  // 8-byte ICMP header and the payload. The vector starts zeroed, so every field not set stays 0.
  Bytes p(28 + payload.size(), 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;  // TTL
  p[9] = 1;   // ICMP
  const auto s = src.to_bytes(), d = dst.to_bytes();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  // The header checksum is taken while bytes 10 and 11 are still zero, then stored into them.
  const uint16_t hc = checksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(hc >> 8);
  p[11] = static_cast<uint8_t>(hc);
  p[20] = 8;  // echo request
  p[24] = static_cast<uint8_t>(id >> 8);
  p[25] = static_cast<uint8_t>(id);
  p[26] = static_cast<uint8_t>(seq >> 8);
  p[27] = static_cast<uint8_t>(seq);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  // The ICMP checksum covers the ICMP header and payload only, with no pseudo-header, and is taken
  // while its own field is still zero.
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
    // rfind with start position 0 only matches at the front, so a result of 0 means the name
    // begins with "dozi".
    EXPECT_EQ(name.rfind("dozi", 0), 0u) << name;
    // Packets of 1500 bytes are taken, but the interface sends at most 1420
    // so that a tunnelled packet fits a 1500-byte path.
    EXPECT_EQ(tun.mtu(), 1500u);
    // The one-line link record shows the interface's own MTU. It is lower than the 1500 that
    // write_packet accepts.
    EXPECT_NE(ip({"-o", "link", "show", name}).find(" mtu 1420 "), std::string::npos);
    EXPECT_GE(tun.readiness_fd(), 0);

    Bytes buf(1600);
    // A fresh device has nothing queued, and its descriptor is non-blocking, so the read answers
    // WouldBlock instead of hanging.
    auto idle = tun.read_packet(buf);
    ASSERT_FALSE(idle.has_value());
    EXPECT_EQ(idle.error().kind, IoKind::WouldBlock);

    // 0x50 gives version 5, an empty packet gives version 0, and 1501 bytes is one over the device
    // MTU. The size is checked before the version, so the oversized packet reports the MTU error
    // even though its version is valid.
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

    // close swaps the descriptor for -1, so the second call finds nothing to close and still
    // succeeds.
    ASSERT_TRUE(tun.close().has_value());
    EXPECT_TRUE(tun.close().has_value());
    EXPECT_EQ(tun.readiness_fd(), -1);
    // After close, both directions fail the same way before touching any descriptor.
    for (auto r : {tun.read_packet(buf), tun.write_packet(Bytes(20, 0x45))}) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, IoKind::NotConnected);
      EXPECT_EQ(r.error().display(), "tun closed");
    }
    EXPECT_FALSE(link_exists(name));  // closing the descriptor removes the interface
  }
  // The move leaves -1 in the source, so only the moved-to object closes the descriptor when it
  // leaves scope. Its destructor alone must remove the interface.
  LinuxTun dropped = open_tun();
  name = std::string(dropped.name());
  { LinuxTun gone = std::move(dropped); }
  EXPECT_FALSE(link_exists(name));
}

// The kernel answers an echo request written to the device, addressed to the
// local mesh address from the peer's, with an echo reply routed back out
// through the device: the packet path in both directions and the routing.
TEST_F(LinuxTunNs, EchoRequestToTheLocalMeshAddressComesBackAsAReply) {
  // Configuring adds the local address and the route to the peer, without which the kernel would
  // neither accept the request nor send the reply back through the device.
  LinuxTun tun = open_tun();
  auto configured = routing::configure_interface(tun.name(), kAddrs);
  ASSERT_TRUE(configured.has_value()) << configured.error().display();

  const Bytes payload{'v', 'o', 'n', 'u', ' ', 'd', 'o', 'z', 'i'};
  const Bytes request = echo_request(kAddrs.peer, kAddrs.local, 0x1234, 7, payload);
  // The count returned is packet bytes only. In offload mode write_frame subtracts the virtio
  // header it wrote in front.
  ASSERT_EQ(tun.write_packet(request), request.size());

  // The loop waits on the readiness descriptor for at most the time left. It skips WouldBlock
  // wake-ups and unrelated packets until the reply appears or the deadline assertion fires.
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
    // The reply must be IPv4 with no options (0x45), protocol ICMP (1) and ICMP type 0, echo
    // reply, in byte 20. Router solicitations and other traffic the kernel sends are passed over.
    if (*n < 28 || buf[0] != 0x45 || buf[9] != 1 || buf[20] != 0) continue;  // something else (IPv6 noise)
    const Bytes src(buf.begin() + 12, buf.begin() + 16), dst(buf.begin() + 16, buf.begin() + 20);
    // The kernel's reply swaps the request's addresses, so it goes from the local address back to
    // the peer.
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
  // Captures log records from here on, so the configure and teardown messages can be counted.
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
  // Once the route is gone, ip prints nothing for it.
  EXPECT_EQ(ip({"route", "show", "exact", "100.64.99.130/32"}), "");
  EXPECT_FALSE(is_up(name));
  EXPECT_EQ(cap.count("Linux: torn down tun interface", "vonu_dozi_tun::routing::linux"), 1u);
}

TEST_F(LinuxTunNs, TeardownWithTheRouteAlreadyGoneStillBringsTheInterfaceDown) {
  LinuxTun tun = open_tun();
  const std::string name(tun.name());
  ASSERT_TRUE(routing::configure_interface(name, kAddrs).has_value());
  // Removing the route by hand makes the route deletion inside teardown exit non-zero.
  ip({"route", "del", "100.64.99.130/32"});
  ASSERT_EQ(ip({"route", "show", "exact", "100.64.99.130/32"}), "");

  vonu_dozi_log::Capture cap;
  auto torn = routing::teardown_interface(name, kAddrs);
  ASSERT_TRUE(torn.has_value()) << torn.error().display();
  EXPECT_FALSE(is_up(name));
  // The non-zero exit is logged and ignored rather than failing the teardown, and the interface is
  // still brought down.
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
  // The error names the full ip command, then its exit status and standard error.
  const std::string head = "ip addr add 100.64.99.2 peer 100.64.99.130/32 dev nosuch0: exit Some(";
  EXPECT_EQ(text.substr(0, head.size()), head) << text;
  EXPECT_NE(text.find(") stderr="), std::string::npos) << text;
}


// A TCP segment between the mesh addresses (IPv4 header with DF, no TCP
// options unless given), checksums filled in.
Bytes tcp_segment(const asio::ip::address_v4& src, const asio::ip::address_v4& dst, uint16_t sport, uint16_t dport,
                  uint32_t seq, uint32_t ack, uint8_t flags, uint16_t id, const Bytes& options, const Bytes& payload) {
  // The TCP header length must be a multiple of 4 for the data-offset field. With the eight option
  // bytes of the SYN-ACK it is 28, stored as 7 in the high nibble (0x70).
  const size_t tcp_hl = 20 + options.size();
  Bytes p(20 + tcp_hl + payload.size(), 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[4] = static_cast<uint8_t>(id >> 8);
  p[5] = static_cast<uint8_t>(id);
  p[6] = 0x40;  // DF
  p[8] = 64;
  p[9] = 6;
  const auto s = src.to_bytes(), d = dst.to_bytes();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  const uint16_t hc = checksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(hc >> 8);
  p[11] = static_cast<uint8_t>(hc);
  uint8_t* t = &p[20];
  // The two 16-bit ports share the first 32-bit word. Each word is written most significant byte
  // first, as TCP's network byte order needs.
  const uint32_t words[] = {static_cast<uint32_t>(sport) << 16 | dport, seq, ack};
  for (size_t i = 0; i < 3; ++i)
    for (size_t b = 0; b < 4; ++b) t[i * 4 + b] = static_cast<uint8_t>(words[i] >> (24 - 8 * b));
  t[12] = static_cast<uint8_t>(tcp_hl / 4 << 4);
  t[13] = flags;
  t[14] = t[15] = 0xFF;  // window
  std::copy(options.begin(), options.end(), t + 20);
  std::copy(payload.begin(), payload.end(), t + tcp_hl);
  // The TCP checksum covers a pseudo-header of source and destination, a zero byte, protocol 6 and
  // the TCP length (total minus the 20-byte IP header), then the TCP header and data. It is taken
  // while bytes 16 and 17 are still zero.
  Bytes pseudo(p.begin() + 12, p.begin() + 20);
  pseudo.insert(pseudo.end(), {0, 6, static_cast<uint8_t>((p.size() - 20) >> 8), static_cast<uint8_t>(p.size() - 20)});
  pseudo.insert(pseudo.end(), p.begin() + 20, p.end());
  const uint16_t tc = checksum(pseudo.data(), pseudo.size());
  t[16] = static_cast<uint8_t>(tc >> 8);
  t[17] = static_cast<uint8_t>(tc);
  return p;
}

// Both checksums of an IPv4 TCP packet hold.
bool tcp_checksums_ok(const Bytes& p) {
  Bytes pseudo(p.begin() + 12, p.begin() + 20);
  pseudo.insert(pseudo.end(), {0, 6, static_cast<uint8_t>((p.size() - 20) >> 8), static_cast<uint8_t>(p.size() - 20)});
  pseudo.insert(pseudo.end(), p.begin() + 20, p.end());
  return checksum(p.data(), 20) == 0 && checksum(pseudo.data(), pseudo.size()) == 0;
}

// Reads a 32-bit big-endian value, such as a sequence or acknowledgement number.
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The local TCP stack talks to a peer played by the test through the
// device: what it sends in 64 KB writes (cut by the kernel's TSO into
// super-packets) comes out of read_packet as ordinary checksummed segments
// within the interface MTU, in order; and a batch of full-size segments from
// the peer, merged by write_packets, is taken by the kernel and delivered.
TEST_F(LinuxTunNs, TcpThroughTheDeviceWithSegmentationOffload) {
  LinuxTun tun = open_tun();
  // offloads() is false when the kernel refused them and open fell back to the plain device. The
  // super-packet half of the case would then mean nothing.
  ASSERT_TRUE(tun.offloads()) << "the kernel refused the TUN offloads";
  ASSERT_TRUE(routing::configure_interface(tun.name(), kAddrs).has_value());

  // The socket is non-blocking, so connect returns at once with EINPROGRESS. Its SYN, routed to
  // the peer through the device, is then read from the device by the test.
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  // The socket is closed on every exit, including an assertion's early return.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{sock};
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(5201);
  const auto peer_bytes = kAddrs.peer.to_bytes();
  std::memcpy(&peer.sin_addr, peer_bytes.data(), 4);
  ASSERT_NE(::connect(sock, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
  ASSERT_EQ(errno, EINPROGRESS);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The next IPv4 TCP packet the local stack sends, or empty at the deadline.
  const auto next_tcp = [&]() -> Bytes {
    Bytes buf(1600);
    while (std::chrono::steady_clock::now() < deadline) {
      auto n = tun.read_packet(buf);
      if (!n && n.error().kind == IoKind::WouldBlock) {
        pollfd pfd{tun.readiness_fd(), POLLIN, 0};
        ::poll(&pfd, 1, 100);
        continue;
      }
      if (!n) {
        ADD_FAILURE() << n.error().display();
        return {};
      }
      if (*n >= 40 && buf[0] == 0x45 && buf[9] == 6) return Bytes(buf.begin(), buf.begin() + static_cast<long>(*n));
    }
    ADD_FAILURE() << "nothing more came out of the device";
    return {};
  };

  const Bytes syn = next_tcp();
  ASSERT_FALSE(syn.empty());
  // Byte 33 is the TCP flags byte (IP header 20 plus offset 13). Under the SYN|ACK mask 0x12, only
  // SYN (0x02) may be set.
  ASSERT_EQ(syn[33] & 0x12, 0x02) << "not a SYN";
  const uint16_t port = static_cast<uint16_t>(syn[20] << 8 | syn[21]);
  // A SYN uses one sequence number, so the first data byte the peer expects is the client's
  // initial sequence number plus 1.
  uint32_t expect = be32(&syn[24]) + 1;
  const uint32_t peer_isn = 7000;
  // MSS 1460, NOP, window scale 7.
  const Bytes synack = tcp_segment(kAddrs.peer, kAddrs.local, 5201, port, peer_isn, expect, 0x12, 1,
                                   {2, 4, 0x05, 0xB4, 1, 3, 3, 7}, {});
  ASSERT_EQ(tun.write_packet(synack), synack.size());

  Bytes data(64 * 1024);
  // A pattern that does not repeat on segment boundaries, so a misplaced or duplicated segment
  // fails the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
  size_t sent = 0, got = 0, segments = 0;
  while (got < data.size()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "received " << got;
    if (sent < data.size()) {
      const ssize_t n = ::send(sock, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
    }
    const Bytes seg = next_tcp();
    ASSERT_FALSE(seg.empty());
    // Byte 32 holds the TCP data offset in its high nibble, counted in 32-bit words. A value of 5
    // gives a 40-byte header in total.
    const size_t hl = 20 + (seg[32] >> 4) * 4u;
    const size_t len = seg.size() - hl;
    if (len == 0) continue;  // the handshake's ACK, window updates
    EXPECT_LE(seg.size(), LinuxTun::kInterfaceMtu);
    EXPECT_TRUE(tcp_checksums_ok(seg)) << "segment " << segments;
    const uint32_t seq = be32(&seg[24]);
    // Sequence numbers wrap, so the signed difference decides order. With expect 1001, a
    // retransmitted segment at seq 1 of 1000 bytes gives 0 and is skipped.
    if (static_cast<int32_t>(seq + static_cast<uint32_t>(len) - expect) <= 0) continue;  // a retransmission
    ASSERT_EQ(seq, expect) << "segment " << segments << " does not follow on";
    ASSERT_TRUE(std::equal(seg.begin() + static_cast<long>(hl), seg.end(), data.begin() + static_cast<long>(got)));
    got += len;
    expect += static_cast<uint32_t>(len);
    ++segments;
    // Each ACK covers everything received so far. The peer's own sequence stays at peer_isn + 1,
    // since its SYN used one number and it has sent no data yet.
    const Bytes ack = tcp_segment(kAddrs.peer, kAddrs.local, 5201, port, peer_isn + 1, expect, 0x10, 2, {}, {});
    ASSERT_EQ(tun.write_packet(ack), ack.size());
  }
  // 65536 bytes in segments of at most 1420 - 40 = 1380 payload bytes need at least 47. A lower
  // count would mean super-packets came through uncut.
  EXPECT_GE(segments, data.size() / (LinuxTun::kInterfaceMtu - 40));

  // Eight full 1500-byte segments from the peer, one connection, contiguous:
  // merged into one super-packet the kernel must take and deliver whole.
  Bytes reply(8 * 1460);
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<uint8_t>(i * 13 + 5);
  std::vector<Bytes> batch;
  for (size_t k = 0; k < 8; ++k) {
    const Bytes part(reply.begin() + static_cast<long>(k * 1460), reply.begin() + static_cast<long>((k + 1) * 1460));
    // Contiguous sequence numbers and one acknowledgement across the batch make the segments
    // mergeable into one connection's run.
    batch.push_back(tcp_segment(kAddrs.peer, kAddrs.local, 5201, port, peer_isn + 1 + static_cast<uint32_t>(k * 1460),
                                expect, 0x10, static_cast<uint16_t>(10 + k), {}, part));
  }
  ASSERT_EQ(batch[0].size(), 1500u);
  const std::vector<std::span<const uint8_t>> spans(batch.begin(), batch.end());
  // The interface counts each write it takes as one received packet.
  const auto read_count = [&]() -> unsigned long long {
    const std::string js = ip({"-j", "-s", "link", "show", std::string(tun.name())});
    const size_t rx = js.find("\"rx\":");
    const size_t at = js.find("\"packets\":", rx == std::string::npos ? 0 : rx);
    if (rx == std::string::npos || at == std::string::npos) {
      ADD_FAILURE() << js;
      return 0;
    }
    return std::stoull(js.substr(at + 10));
  };
  const auto rx_before = read_count();
  const auto failed = tun.write_packets(spans);
  for (const auto& [i, e] : failed) ADD_FAILURE() << "packet " << i << ": " << e.display();
  // The kernel counts each frame it takes as one received packet, so a difference of 1 shows all
  // eight segments went in as one write.
  EXPECT_EQ(read_count() - rx_before, 1u) << "the batch was not taken as one super-packet";
  Bytes received;
  // The delivered stream is drained from the socket until all reply bytes have arrived or the
  // deadline assertion fires.
  while (received.size() < reply.size()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "delivered " << received.size();
    pollfd pfd{sock, POLLIN, 0};
    ::poll(&pfd, 1, 100);
    uint8_t buf[16384];
    const ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    if (n > 0) received.insert(received.end(), buf, buf + n);
  }
  EXPECT_EQ(received, reply);
}

}  // namespace
}  // namespace vonu_dozi_tun
