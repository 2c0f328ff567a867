/*
 * Tests Utun against FakeKernelControl, which gives the device one end of a Unix datagram
 * socketpair and keeps the other so the test can act as the kernel. The fake records the arguments
 * of each opening call so they can be checked byte for byte, and can make any one of those calls
 * fail with a chosen errno. The cases cover name extraction, and errors and cleanup on failed
 * opens. They also cover header framing on write, header stripping and truncation on read, and
 * that only dropping the device closes the descriptor.
 */
#include "dozi-tun/macos.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace vonu_dozi_tun {
namespace {

using vonu_dozi_common::IoKind;
using Bytes = std::vector<uint8_t>;

// Kernel-control calls backed by a datagram socketpair: the device gets one
// end, the test reads and writes the other as the kernel would. Every call is
// recorded; any step of opening can be made to fail with a chosen errno, and
// close clobbers errno to show that callers took it before closing.
class FakeKernelControl final : public KernelControl {
 public:
  // The opening call that fail() turns into -1; None lets every call succeed.
  enum class Step { None, Socket, Ioctl, Connect, Getsockopt };

  Step fail_at = Step::None;
  int fail_errno = 0;
  // Exactly 16 bytes like the buffer open offers, so a 16-character name arrives with no
  // terminator.
  std::array<char, 16> ifname{};  // what getsockopt hands back
  // Written back by ioctl so the test can see it carried into the connect address.
  uint32_t ctl_id = 0x4242;

  std::array<int, 3> socket_args{};
  unsigned long ioctl_request = 0;
  utun::CtlInfo ioctl_info{};
  Bytes connect_addr;
  std::array<int, 2> sockopt{};
  uint32_t sockopt_len = 0;
  // The test's end of the socketpair, closed by the destructor; the device's end is closed only
  // through close().
  int kernel_fd = -1;  // the test's end
  std::vector<int> closed;

  // set_name zero-fills first, so shorter names end in zeros and longer ones are cut to 16 bytes.
  FakeKernelControl() { set_name("utun7"); }
  ~FakeKernelControl() override {
    if (kernel_fd >= 0) ::close(kernel_fd);
  }
  void set_name(std::string_view n) {
    ifname.fill(0);
    std::memcpy(ifname.data(), n.data(), std::min(n.size(), ifname.size()));
  }

  int socket(int domain, int type, int protocol) override {
    socket_args = {domain, type, protocol};
    if (fail_at == Step::Socket) return fail();
    int sv[2];
    // SOCK_DGRAM keeps each write a separate datagram and truncates reads that are too short, as
    // the device expects of its socket.
    if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) < 0) return -1;
    kernel_fd = sv[1];
    return sv[0];
  }
  int ioctl(int, unsigned long request, void* arg) override {
    ioctl_request = request;
    // Copied before ctl_id is written back, so the test sees what the device sent.
    std::memcpy(&ioctl_info, arg, sizeof ioctl_info);
    if (fail_at == Step::Ioctl) return fail();
    static_cast<utun::CtlInfo*>(arg)->ctl_id = ctl_id;
    return 0;
  }
  int connect(int, const void* addr, uint32_t len) override {
    const auto* p = static_cast<const uint8_t*>(addr);
    connect_addr.assign(p, p + len);
    return fail_at == Step::Connect ? fail() : 0;
  }
  int getsockopt(int, int level, int option, void* value, uint32_t* len) override {
    sockopt = {level, option};
    sockopt_len = *len;
    if (fail_at == Step::Getsockopt) return fail();
    // Copies no more than the length the caller offered.
    std::memcpy(value, ifname.data(), std::min<size_t>(*len, ifname.size()));
    return 0;
  }
  ssize_t read(int fd, void* buf, size_t len) override { return ::read(fd, buf, len); }
  ssize_t write(int fd, const void* buf, size_t len) override { return ::write(fd, buf, len); }
  // The descriptor is recorded under the lock; errno is then set to EBADF so that an open reading
  // errno after closing would report EBADF instead of the injected error.
  int close(int fd) override {
    {
      std::lock_guard lock(mu_);
      closed.push_back(fd);
    }
    ::close(fd);
    errno = EBADF;
    return 0;
  }

  // Datagram the device wrote, or nothing when none is waiting.
  std::optional<Bytes> take_datagram() {
    Bytes buf(4096);
    // MSG_DONTWAIT lets the tests check that nothing was written without blocking.
    const ssize_t n = ::recv(kernel_fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  void send_datagram(const Bytes& d) { ASSERT_EQ(::send(kernel_fd, d.data(), d.size(), 0), ssize_t(d.size())); }

 private:
  int fail() {
    errno = fail_errno;
    return -1;
  }
  std::mutex mu_;
};

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class UtunTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeKernelControl> kc = std::make_shared<FakeKernelControl>();

  // Any failed open aborts the case.
  Utun open_ok(uint32_t unit = 0) {
    auto dev = Utun::open(unit, kc);
    // Thrown so that the case fails (it cannot go on without a device).
    if (!dev) throw std::runtime_error("Utun::open: " + dev.error().display());
    return std::move(*dev);
  }
};

TEST_F(UtunTest, OpenAsksForTheUtunControlAndConnectsToTheRequestedUnit) {
  Utun dev = open_ok(5);
  EXPECT_EQ(kc->socket_args, (std::array<int, 3>{32, 2, 2}));

  EXPECT_EQ(kc->ioctl_request, 0xC0644E03ul);
  // A zero ctl_id shows the record was zeroed before the ioctl; the name is compared over all 96
  // bytes, so the trailing bytes must be zero too.
  EXPECT_EQ(kc->ioctl_info.ctl_id, 0u);
  std::array<char, 96> want_name{};
  std::memcpy(want_name.data(), "com.apple.net.utun_control", 26);
  EXPECT_EQ(std::memcmp(kc->ioctl_info.ctl_name, want_name.data(), 96), 0);

  // sockaddr_ctl: len 32, AF_SYSTEM, AF_SYS_CONTROL, ctl id, unit, 5 zero words.
  Bytes want(32, 0);
  want[0] = 32;
  want[1] = 32;
  const uint16_t sysaddr = 2;
  // Multi-byte fields are copied in host byte order, matching the struct's in-memory layout.
  std::memcpy(&want[2], &sysaddr, 2);
  std::memcpy(&want[4], &kc->ctl_id, 4);
  const uint32_t unit = 5;
  std::memcpy(&want[8], &unit, 4);
  EXPECT_EQ(kc->connect_addr, want);

  EXPECT_EQ(kc->sockopt, (std::array<int, 2>{2, 2}));
  // The device offered the full 16-byte name buffer.
  EXPECT_EQ(kc->sockopt_len, 16u);
  EXPECT_EQ(dev.name(), "utun7");
  EXPECT_EQ(dev.mtu(), 1500u);
}

TEST_F(UtunTest, InterfaceNameIsTakenUpToTheFirstZeroOrWhole) {
  const struct {
    std::string raw, name;
  } cases[] = {
      {"utun12", "utun12"},
      {"abcdefghijklmnop", "abcdefghijklmnop"},  // 16 bytes, no terminator
      {std::string("ut\0un", 5), "ut"},
      {"utun\xFF", "utun\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh fake, since open_ok opens through kc and the previous fake holds the
    // last socketpair.
    kc = std::make_shared<FakeKernelControl>();
    kc->set_name(c.raw);
    EXPECT_EQ(open_ok().name(), c.name);
  }
}

TEST_F(UtunTest, FailedOpenReportsTheFailingCallsErrnoAndLeavesNoDescriptor) {
  using Step = FakeKernelControl::Step;
  const struct {
    Step step;
    int err;
    IoKind kind;
  } cases[] = {
      {Step::Socket, EACCES, IoKind::PermissionDenied},
      {Step::Ioctl, ENOENT, IoKind::NotFound},
      {Step::Connect, EBUSY, IoKind::Other},
      {Step::Getsockopt, EINVAL, IoKind::InvalidInput},
  };
  // Each errno must come back as os_code with the kind the tests expect for it, e.g. EBUSY as
  // Other.
  for (const auto& c : cases) {
    kc = std::make_shared<FakeKernelControl>();
    kc->fail_at = c.step;
    kc->fail_errno = c.err;
    auto dev = Utun::open(0, kc);
    ASSERT_FALSE(dev.has_value());
    EXPECT_EQ(dev.error().os_code, c.err);
    EXPECT_EQ(dev.error().kind, c.kind);
    // The socket was created and closed, except when socket itself failed.
    EXPECT_EQ(kc->closed.size(), c.step == Step::Socket ? 0u : 1u);
  }
}

TEST_F(UtunTest, WritePrefixesTheAddressFamilyOfTheIpVersion) {
  Utun dev = open_ok();
  Bytes v4(20, 0);
  v4[0] = 0x45;
  Bytes v6(40, 0);
  v6[0] = 0x60;
  Bytes full(1500, 0);
  full[0] = 0x45;
  const struct {
    Bytes packet, header;
  } cases[] = {{v4, {0, 0, 0, 2}}, {v6, {0, 0, 0, 0x1e}}, {full, {0, 0, 0, 2}}};
  for (const auto& c : cases) {
    ASSERT_EQ(dev.write_packet(c.packet), c.packet.size());
    EXPECT_EQ(kc->take_datagram(), cat(c.header, c.packet));
  }
}

TEST_F(UtunTest, WriteRefusesPacketsItCannotFrameAndWritesNothing) {
  Utun dev = open_ok();
  Bytes v5(20, 0);
  v5[0] = 0x50;
  Bytes big(1501, 0);
  big[0] = 0x45;
  const struct {
    Bytes packet;
    const char* text;
  } cases[] = {{v5, "not IPv4 or IPv6"}, {{}, "not IPv4 or IPv6"}, {big, "packet exceeds MTU"}};
  for (const auto& c : cases) {
    auto r = dev.write_packet(c.packet);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoKind::InvalidInput);
    EXPECT_EQ(r.error().display(), c.text);
  }
  // None of the refused packets reached the socket.
  EXPECT_EQ(kc->take_datagram(), std::nullopt);
}

TEST_F(UtunTest, ReadStripsTheHeaderWithoutLookingAtIt) {
  Utun dev = open_ok();
  const struct {
    Bytes datagram;
    size_t buf_len;
    Bytes packet;
  } cases[] = {
      {{0, 0, 0, 2, 0x45, 1, 2}, 1600, {0x45, 1, 2}},
      {{9, 9, 9, 9, 0x60}, 1600, {0x60}},           // header not examined
      {{0, 0, 0, 2}, 1600, {}},                      // exactly the header
      {{0, 0, 0, 2, 1, 2, 3, 4, 5}, 2, {1, 2}},      // cut to buffer + 4 bytes
  };
  for (const auto& c : cases) {
    kc->send_datagram(c.datagram);
    // Filled with 0xEE so that only the first *n bytes, the returned length, are compared.
    Bytes buf(c.buf_len, 0xEE);
    auto n = dev.read_packet(buf);
    ASSERT_TRUE(n.has_value()) << n.error().display();
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(*n)), c.packet);
  }
}

TEST_F(UtunTest, DatagramShorterThanTheHeaderIsInvalidData) {
  Utun dev = open_ok();
  for (const Bytes& d : {Bytes{0, 0, 2}, Bytes{}}) {
    kc->send_datagram(d);
    Bytes buf(1600);
    auto r = dev.read_packet(buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoKind::InvalidData);
    EXPECT_EQ(r.error().display(), "short utun read");
  }
}

TEST_F(UtunTest, CloseKeepsTheDescriptorAndDroppingClosesItOnce) {
  int fd;
  {
    Utun first = open_ok();
    fd = first.fd();
    ASSERT_TRUE(first.close().has_value());
    // close() left the descriptor usable for both writing and reading.
    ASSERT_EQ(first.write_packet(Bytes{0x45}), 1u);  // still open after close()
    EXPECT_EQ(kc->take_datagram(), (Bytes{0, 0, 0, 2, 0x45}));
    kc->send_datagram({0, 0, 0, 2, 0x45});
    Bytes buf(16);
    EXPECT_EQ(first.read_packet(buf), 1u);
    EXPECT_TRUE(kc->closed.empty());

    // The move hands the descriptor over; the moved-from first is then destroyed holding -1, so
    // closed ends with fd exactly once.
    Utun moved = std::move(first);
    EXPECT_EQ(moved.fd(), fd);
  }
  EXPECT_EQ(kc->closed, std::vector<int>{fd});
}

}  // namespace
}  // namespace vonu_dozi_tun
