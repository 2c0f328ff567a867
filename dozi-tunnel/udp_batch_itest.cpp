// Batched datagrams: bursts through running tunnels with the kernel's UDP
// offloads on and off, what reaches the wire, the order of handshake
// datagrams among transport ones, and GSO on a path whose MTU refuses it.
#include "dozi-tunnel/udp_batch.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "dozi-core/handshake.hpp"
#include "dozi-tun/memory.hpp"
#include "dozi-tunnel/tunnel.hpp"
#include "dozi-tunnel/tunnel_itest_fixture.hpp"

namespace vonu_dozi_tunnel {
namespace {

using namespace std::chrono_literals;
namespace core = vonu_dozi_core;
using vonu_dozi_common::IoError;
using vonu_dozi_tun::InMemoryTun;
using vonu_dozi_tun::Packet;
using vonu_dozi_tun::PacketQueue;
using vonu_dozi_tun::TunDevice;
using Bytes = std::vector<uint8_t>;
using testing::handshake;
using testing::KeySet;
using testing::widen_receive_buffer;
using testing::Wire;

// An IP-looking packet that carries its sequence number in bytes 1 and 2.
Packet numbered(size_t seq, size_t size) {
  // Requires size >= 3. The body is filled from seq * 7, so two packets of equal size differ in
  // more than their number, and a packet swapped with another fails the comparison.
  Packet p(size, static_cast<uint8_t>(seq * 7));
  p[0] = 0x45;
  p[1] = static_cast<uint8_t>(seq >> 8);
  p[2] = static_cast<uint8_t>(seq);
  return p;
}

// Runs of equal sizes (some ending shorter), single odd sizes and the
// largest packet the device gives.
size_t mixed_size(size_t i) {
  // The table repeats every 20 packets. Entry 4 (60) breaks a run of 1400s, entries 7 to 9 form a
  // run of 900s, and 1499 closes the run of seven 1500s as its shorter last member.
  static constexpr std::array<size_t, 20> kSizes = {1400, 1400, 1400, 1400, 60,   1400, 1400, 900,  900,  900,
                                                    20,   1500, 1500, 1500, 1500, 1500, 1500, 1500, 1499, 333};
  return kSizes[i % kSizes.size()];
}

// Two UDP sockets bound to 127.0.0.1 in a fresh network namespace whose
// loopback has an MTU of 1500, so datagrams beyond 1472 bytes are fragmented
// (and, on some kernels, GSO segments of that size refused). Empty when no namespace can be
// made.
std::optional<std::array<int, 2>> sockets_behind_mtu_1500() {
  int sv[2];
  // The child uses this pair to hand its two sockets back to the parent.
  if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A new user namespace lets an unprivileged process own a new network namespace. Sockets made
    // there keep that namespace after they are passed to the parent.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) ::_exit(1);
    const int ctl = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ifr.ifr_mtu = 1500;
    // Each failing step exits with its own code. The parent only tells zero from nonzero.
    if (::ioctl(ctl, SIOCSIFMTU, &ifr) != 0) ::_exit(2);
    // The loopback of a new namespace starts down, so its flags are read and IFF_UP is added.
    if (::ioctl(ctl, SIOCGIFFLAGS, &ifr) != 0) ::_exit(3);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(ctl, SIOCSIFFLAGS, &ifr) != 0) ::_exit(4);
    int fds[2];
    for (int& fd : fds) {
      fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(5);
    }
    char byte = 0;
    // SCM_RIGHTS needs at least one byte of ordinary data to travel with it.
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(c), fds, sizeof fds);
    ::_exit(::sendmsg(sv[1], &msg, 0) == 1 ? 0 : 6);
  }
  ::close(sv[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::optional<std::array<int, 2>> out;
  // The datagram stays queued in sv[0] after the child exits, so it can be read once the child has
  // been reaped.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    char byte;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(sv[0], &msg, 0) == 1) {
      if (cmsghdr* c = CMSG_FIRSTHDR(&msg); c && c->cmsg_type == SCM_RIGHTS) {
        std::array<int, 2> fds{};
        std::memcpy(fds.data(), CMSG_DATA(c), sizeof(int) * 2);
        out = fds;
      }
    }
  }
  ::close(sv[0]);
  return out;
}

// One end of a tunnel with an in-memory device.
struct End {
  LocalKeyPair key = LocalKeyPair::generate();
  std::optional<Udp::socket> socket;
  Udp::endpoint addr;
  std::unique_ptr<TunDevice> device = std::make_unique<InMemoryTun>("mem0");
  // The queues are taken before the device is moved into the tunnel, so the test can still feed
  // and drain it. If a test swaps the device afterwards, they still point to the first
  // InMemoryTun.
  std::shared_ptr<PacketQueue> in = static_cast<InMemoryTun*>(device.get())->inbound();
  std::shared_ptr<PacketQueue> out = static_cast<InMemoryTun*>(device.get())->outbound();
  TunnelHandle handle;
};

// Every case runs with the kernel's offloads (GSO, GRO) and without them.
class UdpBatchTest : public ::testing::TestWithParam<bool> {
 protected:
  vonu_dozi_log::Capture log;
  vonu_dozi_common::Runtime rt{2, 2};
  std::vector<TunnelHandle> handles;

  // Stops every tunnel first, then waits up to 10 s per handle for both tasks to end, so none
  // still runs when the runtime member is destroyed.
  void TearDown() override {
    for (const auto& h : handles) h.stop();
    for (const auto& h : handles) {
      const auto end = std::chrono::steady_clock::now() + 10s;
      while ((h.running(TunnelTask::TunToUdp) || h.running(TunnelTask::UdpToTun)) &&
             std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(2ms);
      }
    }
  }

  TunnelOptions options() {
    TunnelOptions o;
    o.blocking_pool = &rt.blocking();
    // No timed rekey falls within a test, so only an initiation sent by the test changes the
    // current session.
    o.rekey_period = 1h;
    o.udp_offload = GetParam();
    return o;
  }

  void bind(End& e, int fd = -1) {
    if (fd >= 0) {
      e.socket.emplace(rt.io(), Udp::v4(), fd);
    } else {
      e.socket.emplace(rt.io(), Udp::endpoint(asio::ip::address_v4::loopback(), 0));
    }
    widen_receive_buffer(e.socket->native_handle());
    e.addr = e.socket->local_endpoint();
  }

  // Moves the device and socket out of the End, leaving both empty. The peer is trusted only by
  // its own static key.
  void start(End& e, const SessionKeys& keys, const Key32& peer_static, const Udp::endpoint& peer) {
    e.handle = Tunnel::spawn(keys, e.key.clone(), peer_static, std::make_shared<KeySet>(KeySet{peer_static}),
                             std::move(e.device), std::move(*e.socket), peer, options());
    handles.push_back(e.handle);
  }

  // Passing a_peer sends A's traffic elsewhere, such as to a Wire, while B still sends straight to
  // A.
  void start_pair(End& a, End& b, std::optional<Udp::endpoint> a_peer = {}) {
    auto keys = handshake(a.key, b.key);
    start(a, keys.initiator, b.key.public_key, a_peer.value_or(b.addr));
    start(b, keys.responder, a.key.public_key, a.addr);
  }
};

INSTANTIATE_TEST_SUITE_P(Offload, UdpBatchTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// Pushes `count` numbered packets into `from` all at once and expects every
// one at `to`, unchanged and in order.
void expect_burst(End& from, End& to, size_t count, size_t (*size_of)(size_t)) {
  // Everything is queued before anything is popped, so the tunnel finds many packets waiting and
  // sends them in batches.
  for (size_t i = 0; i < count; ++i) from.in->push(numbered(i, size_of(i)));
  for (size_t i = 0; i < count; ++i) {
    auto got = to.out->pop_wait(10s);
    ASSERT_TRUE(got.has_value()) << "packet " << i << " of " << count << " not delivered";
    ASSERT_EQ(*got, numbered(i, size_of(i))) << "packet " << i;
  }
  // Catches duplicates or extra datagrams that arrive after the expected ones.
  EXPECT_FALSE(to.out->pop_wait(20ms).has_value());
}

TEST_P(UdpBatchTest, BurstsArriveCompleteAndInOrderBothWays) {
  End a, b;
  bind(a);
  bind(b);
  start_pair(a, b);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // 200 packets cover ten cycles of mixed_size, so every kind of run is crossed many times in
    // each direction.
    expect_burst(a, b, 200, mixed_size);
    expect_burst(b, a, 200, mixed_size);
  }
  EXPECT_EQ(log.count("decrypt failed; dropping packet"), 0u);
  EXPECT_EQ(log.count("udp send failed; dropping packet"), 0u);
}

TEST_P(UdpBatchTest, EachPacketIsOneOrdinaryTransportMessageOnTheWire) {
  End a, b;
  Wire wire;
  bind(a);
  bind(b);
  start_pair(a, b, wire.endpoint());

  constexpr size_t kCount = 120;
  std::optional<uint64_t> first_counter;
  for (size_t i = 0; i < kCount; ++i) a.in->push(numbered(i, mixed_size(i)));
  for (size_t i = 0; i < kCount; ++i) {
    auto d = wire.recv();
    ASSERT_TRUE(d.has_value()) << "datagram " << i << " missing";
    // Every datagram must be exactly one transport message around one packet, so the wire shows no
    // coalescing and no splitting even with GSO on.
    ASSERT_EQ(d->size(), core::kTransportMinSize + mixed_size(i)) << "datagram " << i;
    EXPECT_EQ((*d)[0], core::kKindTransport);
    uint64_t counter = 0;
    // Reads the little-endian counter in bytes 8 to 15. Consecutive values prove the datagrams
    // left in the order they were sealed.
    for (size_t k = 0; k < 8; ++k) counter |= static_cast<uint64_t>((*d)[8 + k]) << (8 * k);
    if (!first_counter) first_counter = counter;
    EXPECT_EQ(counter, *first_counter + i) << "datagram " << i << " out of order";
    wire.send(*d, b.addr);
  }
  EXPECT_FALSE(wire.recv(50ms).has_value());
  for (size_t i = 0; i < kCount; ++i) {
    auto got = b.out->pop_wait(10s);
    ASSERT_TRUE(got.has_value()) << "packet " << i;
    ASSERT_EQ(*got, numbered(i, mixed_size(i)));
  }
}

// A device that records, for every packet written, which session was
// current at that moment, and holds its first write until released.
class RecordingTun final : public TunDevice {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool first_write_started = false;
    bool released = false;
    std::shared_ptr<SharedBundle> bundle;
    std::vector<std::pair<Packet, uint32_t>> written;
  };

  explicit RecordingTun(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::string_view name() const override { return "rec0"; }
  size_t mtu() const override { return 1500; }
  // Never yields a packet, so B sends nothing of its own and only writes what it receives.
  std::expected<size_t, IoError> read_packet(std::span<uint8_t>) override {
    return std::unexpected(IoError::custom(vonu_dozi_common::IoKind::WouldBlock, "idle"));
  }
  // Every write waits until released, but only the first really blocks. The current session is
  // read after the wait, outside the lock, so it reflects the moment of the write.
  std::expected<size_t, IoError> write_packet(std::span<const uint8_t> p) override {
    std::shared_ptr<SharedBundle> bundle;
    {
      std::unique_lock lock(s_->mu);
      s_->first_write_started = true;
      s_->cv.notify_all();
      s_->cv.wait(lock, [&] { return s_->released; });
      bundle = s_->bundle;
    }
    const uint32_t current = bundle->with([](core::SessionBundle& b) { return b.current->local_index(); });
    std::lock_guard lock(s_->mu);
    s_->written.emplace_back(Packet(p.begin(), p.end()), current);
    s_->cv.notify_all();
    return p.size();
  }
  std::expected<void, IoError> close() override { return {}; }

 private:
  std::shared_ptr<Shared> s_;
};

TEST_P(UdpBatchTest, AnInitiationAmongTransportMessagesIsHandledInItsPlace) {
  const LocalKeyPair peer = LocalKeyPair::generate();
  End b;
  Wire wire;
  auto shared = std::make_shared<RecordingTun::Shared>();
  b.device = std::make_unique<RecordingTun>(shared);
  bind(b);
  auto keys = handshake(peer, b.key);
  start(b, keys.responder, peer.public_key, wire.endpoint());
  // The session in place before any traffic. The initiation sent below should replace it.
  const uint32_t first_index = b.handle.bundle()->with([](core::SessionBundle& s) { return s.current->local_index(); });
  {
    std::lock_guard lock(shared->mu);
    shared->bundle = b.handle.bundle();
  }

  auto sender = core::Session::from_keys(keys.initiator);
  // Every packet is sealed under the first handshake's initiator keys, with rising counters.
  auto seal = [&](size_t seq) { return sender.encrypt(numbered(seq, 100))->encode(); };

  // The first packet holds B in its device write, so everything after it
  // waits in the socket and is taken in as one receive batch.
  wire.send(seal(0), b.addr);
  {
    std::unique_lock lock(shared->mu);
    // Proves B is held inside the write of packet 0, so the 11 datagrams sent next are already
    // waiting in its socket when it reads again.
    ASSERT_TRUE(shared->cv.wait_for(lock, 10s, [&] { return shared->first_write_started; }));
  }
  for (size_t seq = 1; seq <= 5; ++seq) wire.send(seal(seq), b.addr);
  wire.send(core::build_initiation(peer, b.key.public_key)->message.encode(), b.addr);
  for (size_t seq = 6; seq <= 10; ++seq) wire.send(seal(seq), b.addr);
  {
    std::lock_guard lock(shared->mu);
    shared->released = true;
    shared->cv.notify_all();
  }

  std::unique_lock lock(shared->mu);
  ASSERT_TRUE(shared->cv.wait_for(lock, 10s, [&] { return shared->written.size() == 11; }))
      << shared->written.size() << " packets written";
  for (size_t seq = 0; seq <= 10; ++seq) {
    SCOPED_TRACE(seq);
    EXPECT_EQ(shared->written[seq].first, numbered(seq, 100));
    // Packets 0 to 5 precede the initiation and must be written under the old session. Packets 6
    // to 10 follow it and must see a different current session, so the initiation was handled
    // between them and not before or after the whole batch.
    if (seq <= 5) {
      EXPECT_EQ(shared->written[seq].second, first_index) << "written after the rekey that followed it";
    } else {
      EXPECT_NE(shared->written[seq].second, first_index) << "written before the rekey that preceded it";
    }
  }
  lock.unlock();
  // The response goes to the Wire because it is B's peer address.
  auto response = wire.recv();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ((*response)[0], core::kKindResponse);
}

TEST_P(UdpBatchTest, APathMtuBelowTheDatagramsStillCarriesEveryPacket) {
  auto fds = sockets_behind_mtu_1500();
  ASSERT_TRUE(fds.has_value()) << "could not make a network namespace";
  End a, b;
  bind(a, (*fds)[0]);
  bind(b, (*fds)[1]);
  start_pair(a, b);
  // Full-size packets become 1532-byte datagrams, beyond the path's 1472.
  expect_burst(a, b, 150, [](size_t i) -> size_t { return i % 50 == 49 ? 200 : 1500; });
  // Reversed layout: 100 short packets, then 50 full ones, so full-size datagrams appear only late
  // in the burst.
  expect_burst(b, a, 150, [](size_t i) -> size_t { return i < 100 ? 200 : 1500; });
  // Segments the path refuses must be resent without GSO rather than dropped.
  EXPECT_EQ(log.count("udp send failed; dropping packet"), 0u);
}

}  // namespace
}  // namespace vonu_dozi_tunnel
