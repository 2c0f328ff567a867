// Running tunnels over loopback UDP: packets both ways, what udp_to_tun drops,
// rekeying from either end, trust, stopping, and the device access rules.
#include "dozi-tunnel/tunnel.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "dozi-core/handshake.hpp"
#include "dozi-tun/memory.hpp"
#include "dozi-tunnel/tunnel_itest_fixture.hpp"

namespace vonu_dozi_tunnel {
namespace {

using namespace std::chrono_literals;
namespace core = vonu_dozi_core;
using vonu_dozi_common::IoError;
using vonu_dozi_common::IoKind;
using vonu_dozi_log::Level;
using vonu_dozi_log::Record;
using vonu_dozi_tun::InMemoryTun;
using vonu_dozi_tun::Packet;
using vonu_dozi_tun::PacketQueue;
using vonu_dozi_tun::TunDevice;
using Bytes = std::vector<uint8_t>;
using testing::eventually;
using testing::handshake;
using testing::KeySet;
using testing::Wire;


// Builds a test packet of `size` bytes filled with `id`, then sets the first byte to 0x45, which
// marks an IPv4 header of five 32-bit words. For example, ip_packet(7, 20) is 0x45 followed by
// nineteen 7s, and ip_packet(7, 1) is the single byte 0x45.
Packet ip_packet(uint8_t id, size_t size = 60) {
  Packet p(size, id);
  p[0] = 0x45;
  return p;
}

// One end of a tunnel: its key, socket, in-memory device and handle.
struct End {
  // Each End has its own generated key. start() passes a clone to the tunnel, so the End keeps
  // this pair for later handshakes and for its public key.
  LocalKeyPair key = LocalKeyPair::generate();
  // Empty until bind() emplaces it. start() then moves the socket into the tunnel, so each End can
  // be started only once.
  std::optional<Udp::socket> socket;
  // Copied from the socket at bind time, because the socket itself is gone once the tunnel owns
  // it.
  Udp::endpoint addr;
  // The device is handed over to Tunnel::spawn in start(). A test that swaps in another device
  // must do so before start_pair.
  std::unique_ptr<TunDevice> device = std::make_unique<InMemoryTun>("mem0");
  // Initialised from `device`, which is declared above it, so this pointer is set first. It still
  // points at the device after the unique_ptr is moved away, but it dangles once that device is
  // replaced or destroyed.
  InMemoryTun* tun = static_cast<InMemoryTun*>(device.get());
  // The queues are shared_ptrs, so the test can still push to and pop from them after the device
  // has moved into the tunnel. Pushing to `in` acts as a packet read from the device. The tunnel's
  // writes to the device land in `out`.
  std::shared_ptr<PacketQueue> in = tun->inbound();
  std::shared_ptr<PacketQueue> out = tun->outbound();
  TunnelHandle handle;
};

class TunnelTest : public ::testing::Test {
 protected:
  std::optional<vonu_dozi_common::FakeMonoClock> clock;  // outlives the runtime
  // Captures log records. wait_for, find and count below all read from it.
  vonu_dozi_log::Capture log;
  vonu_dozi_common::Runtime rt{2, 2};
  // Every handle that start() creates is kept here, so TearDown stops each tunnel even when a test
  // fails early.
  std::vector<TunnelHandle> handles;

  // Stops every tunnel before waiting on any of them, so they all wind down together. Tunnels that
  // a test already stopped are stopped again here.
  void TearDown() override {
    for (const auto& h : handles) h.stop();
    for (const auto& h : handles) {
      EXPECT_TRUE(eventually([&] {
        return !h.running(TunnelTask::TunToUdp) && !h.running(TunnelTask::UdpToTun) &&
               !h.running(TunnelTask::RekeyDriver);
      }));
    }
  }

  // Default options with the runtime's blocking pool filled in. Every tunnel in this file runs
  // with that pool set.
  TunnelOptions options() {
    TunnelOptions o;
    o.blocking_pool = &rt.blocking();
    return o;
  }

  // Port 0 makes the kernel pick a free loopback port. The chosen address is read back before the
  // socket is moved away.
  void bind(End& e) {
    e.socket.emplace(rt.io(), Udp::endpoint(asio::ip::address_v4::loopback(), 0));
    e.addr = e.socket->local_endpoint();
  }

  // Moves both the End's device and its socket into the tunnel, so neither may be used through `e`
  // afterwards, apart from the raw `tun` pointer and the queues.
  void start(End& e, const SessionKeys& keys, const Key32& peer_static, std::shared_ptr<const core::PeerTrust> trust,
             const Udp::endpoint& peer, TunnelOptions o) {
    e.handle = Tunnel::spawn(keys, e.key.clone(), peer_static, std::move(trust), std::move(e.device),
                             std::move(*e.socket), peer, o);
    handles.push_back(e.handle);
  }

  // Two ends that trust each other. A sends to `a_peer` (B itself unless a
  // wire sits between them); B sends to A.
  void start_pair(End& a, End& b, std::optional<Udp::endpoint> a_peer = {}, TunnelOptions oa = {},
                  TunnelOptions ob = {}) {
    // Both ends are bound before either starts, because each tunnel needs the other's address.
    bind(a);
    bind(b);
    // Whatever options the caller gave, both ends get the shared blocking pool.
    oa.blocking_pool = ob.blocking_pool = &rt.blocking();
    // Produces the first session's keys: `initiator` for A and `responder` for B.
    auto keys = handshake(a.key, b.key);
    start(a, keys.initiator, b.key.public_key, std::make_shared<KeySet>(KeySet{b.key.public_key}),
          a_peer.value_or(b.addr), oa);
    start(b, keys.responder, a.key.public_key, std::make_shared<KeySet>(KeySet{a.key.public_key}), a.addr, ob);
  }

  // The newest event with this message once `count` of them were logged.
  std::optional<Record> wait_for(std::string_view message, size_t count = 1) {
    // `eventually` keeps re-running the search until `count` matches exist or it gives up. `found`
    // then holds the last result either way.
    std::vector<Record> found;
    eventually([&] { return (found = log.find(message)).size() >= count; });
    if (found.size() < count) {
      ADD_FAILURE() << "no event \"" << message << "\" (wanted " << count << ", saw " << found.size() << ")";
      // On a shortfall, every captured record is reported so the failure shows what was logged
      // instead.
      for (const auto& r : log.records()) ADD_FAILURE() << vonu_dozi_log::render(r.level, r.target, r.message, r.fields);
      return std::nullopt;
    }
    // Returns the match at position count-1, so count 2 gives the second record with this message.
    return found[count - 1];
  }

  static uint32_t current_index(const TunnelHandle& h) {
    // Reads the index of the current session through the bundle's `with` accessor, so tests can
    // see whether a rekey replaced the session.
    return h.bundle()->with([](core::SessionBundle& b) { return b.current->local_index(); });
  }
  static std::optional<uint32_t> previous_index(const TunnelHandle& h) {
    // Empty when the bundle holds no previous session, that is, before any rekey or after it has
    // been pruned.
    return h.bundle()->with([](core::SessionBundle& b) -> std::optional<uint32_t> {
      if (!b.previous) return std::nullopt;
      return b.previous->local_index();
    });
  }
};

// Pushes the packet into the sender's device queue, then waits up to 10 s for it to leave the
// receiver's device queue byte for byte.
void expect_carried(End& from, End& to, const Packet& p) {
  from.in->push(p);
  auto got = to.out->pop_wait(10s);
  ASSERT_TRUE(got.has_value()) << "packet of " << p.size() << " bytes not delivered";
  EXPECT_EQ(*got, p);
}

TEST_F(TunnelTest, CarriesPacketsBothWaysUnchanged) {
  End a, b;
  start_pair(a, b);
  // Sizes of 1, 20 and 1500 bytes. A 1-byte packet is only the 0x45 header byte.
  for (size_t size : {1u, 20u, 1500u}) expect_carried(a, b, ip_packet(7, size));
  expect_carried(b, a, ip_packet(8, 1500));
  expect_carried(a, b, ip_packet(9));
  // None of these round trips may have failed to decrypt.
  EXPECT_EQ(log.count("decrypt failed; dropping packet"), 0u);
}

TEST_F(TunnelTest, OpensPacketsFromAnySourceOnceAndDropsReplays) {
  End a, b;
  Wire wire;
  // A's datagrams go to the wire, not to B. The test decides what B sees and from which source.
  start_pair(a, b, wire.endpoint());

  // A full-size read becomes a 1632-byte transport message.
  a.in->push(ip_packet(1, kPacketBufferSize));
  // The wire receives what A sent: a full 1600-byte read becomes 1632 bytes on the UDP side, as
  // the existing comment says.
  auto big = wire.recv();
  ASSERT_TRUE(big.has_value());
  // The sealed message is 32 bytes longer than the packet it carries.
  EXPECT_EQ(big->size(), kPacketBufferSize + 32);
  EXPECT_EQ((*big)[0], core::kKindTransport);

  // B was told A's address, yet accepts what the wire forwards from its own.
  a.in->push(ip_packet(2));
  auto datagram = wire.recv();
  ASSERT_TRUE(datagram.has_value());
  wire.send(*datagram, b.addr);
  EXPECT_EQ(b.out->pop_wait(10s), ip_packet(2));

  // The same datagram a second time reuses its counter, so B drops it, and only at trace level.
  wire.send(*datagram, b.addr);
  auto dropped = wait_for("decrypt failed; dropping packet");
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->level, Level::trace);
  EXPECT_EQ(dropped->target, kTunnelTarget);
  EXPECT_EQ(dropped->field("error"), "malformed packet: transport counter replay");

  // After the replay the session still works. B's queue then holds only packet 3, so the replay
  // delivered nothing.
  a.in->push(ip_packet(3));
  auto next = wire.recv();
  ASSERT_TRUE(next.has_value());
  wire.send(*next, b.addr);
  EXPECT_EQ(b.out->pop_wait(10s), ip_packet(3));
  EXPECT_EQ(b.out->size(), 0u);
}

TEST_F(TunnelTest, DropsDatagramsThatCarryNoPacket) {
  End a, b;
  Wire wire;
  start_pair(a, b);
  // Recorded so the end of the test can show that none of the bad datagrams replaced B's session.
  const uint32_t first = current_index(b.handle);

  // Starts with the transport kind byte followed by zeros, and is longer than the receive buffer.
  Bytes oversized(kPacketBufferSize + 100, 0);
  oversized[0] = core::kKindTransport;
  // Has the exact initiation length and kind byte but filler content, so it reaches the rekey path
  // and is refused there.
  Bytes bad_initiation(core::kInitiationSize, 0x5a);
  bad_initiation[0] = core::kKindInitiation;
  struct Case {
    Bytes datagram;
    std::string message;
    Level level;
  };
  // Each case pairs a datagram with the event it must log and that event's level. Only the refused
  // initiation is logged at warn.
  const std::vector<Case> cases = {
      {{}, "ignoring non-WG UDP packet of 0 bytes", Level::trace},
      {{0x07}, "ignoring non-WG UDP packet of 1 bytes", Level::trace},
      {{0x00, 1, 2, 3}, "ignoring non-WG UDP packet of 4 bytes", Level::trace},
      {Bytes(64, 3), "ignoring CookieReply (not implemented)", Level::trace},
      {{4, 0, 0, 0, 1, 2, 3, 4, 5, 6}, "malformed transport packet", Level::trace},
      {{2, 0, 0, 0, 1}, "malformed MessageResponse", Level::trace},
      // Truncated to 1600 bytes by the receive, then fails to authenticate.
      {oversized, "decrypt failed; dropping packet", Level::trace},
      {bad_initiation, "rejecting peer rekey initiation", Level::warn},
  };
  // Each datagram goes from the wire's own address to B. Because every message occurs once here, a
  // count of 1 in wait_for finds exactly this case's event.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    wire.send(c.datagram, b.addr);
    auto r = wait_for(c.message);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->level, c.level);
    EXPECT_EQ(r->target, kTunnelTarget);
  }
  // The 5-byte response is measured against the 92 bytes a response must have.
  EXPECT_EQ(log.find("malformed MessageResponse")[0].field("error"),
            "malformed packet: response: expected 92 bytes, got 5");
  // After all the cases, traffic still flows, the session index is unchanged and no previous
  // session exists.
  expect_carried(a, b, ip_packet(4));
  EXPECT_EQ(current_index(b.handle), first);
  EXPECT_FALSE(previous_index(b.handle).has_value());
}

TEST_F(TunnelTest, RekeysByAgeKeepsTrafficAndPrunesThePreviousSession) {
  // The fake clock is made before either tunnel starts.
  clock.emplace();
  End a, b;
  Wire wire;
  // A rekeys on a 10 ms period and B on a one-hour period, so the rekey seen below is started by
  // A.
  TunnelOptions fast;
  fast.rekey_period = 10ms;
  TunnelOptions never;
  never.rekey_period = 1h;
  start_pair(a, b, {}, fast, never);
  const uint32_t first = current_index(a.handle);

  // Two packets sealed by B under the first session, delivered late.
  auto seal = [&](const Packet& p) {
    return b.handle.bundle()->with([&](core::SessionBundle& s) { return s.encrypt(p)->encode(); });
  };
  const Bytes late1 = seal(ip_packet(10));
  const Bytes late2 = seal(ip_packet(11));

  // Moves the fake clock 121 s ahead of the first session's start.
  clock->advance(121s);
  ASSERT_TRUE(wait_for("rekey driver: new session swapped in"));
  auto started = log.find("rekey driver: initiating fresh handshake");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].level, Level::info);
  EXPECT_EQ(started[0].field("peer"), endpoint_text(b.addr));
  auto answered = wait_for("peer-initiated rekey: new session swapped in");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->field("from"), endpoint_text(a.addr));
  // The responder's and initiator's logs for the one handshake are cross-checked: each side's
  // local index must be the other's remote index.
  auto responded = log.find("handle_incoming_initiation: responded", kRekeyTarget);
  ASSERT_EQ(responded.size(), 1u);
  auto complete = log.find("rekey_outbound: handshake complete", kRekeyTarget);
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].field("local_index"), responded[0].field("remote_index"));
  EXPECT_EQ(complete[0].field("remote_index"), responded[0].field("local_index"));
  EXPECT_EQ(complete[0].field("local_index"), std::to_string(current_index(a.handle)));
  // The first session is kept as A's previous session.
  EXPECT_EQ(previous_index(a.handle), first);

  expect_carried(a, b, ip_packet(12));
  expect_carried(b, a, ip_packet(13));
  // The late packet comes from the wire, not from B, and still opens through the previous session.
  wire.send(late1, a.addr);
  EXPECT_EQ(a.out->pop_wait(10s), ip_packet(10));

  // 180 s after the first session began, the next turn drops it.
  clock->advance(60s);
  ASSERT_TRUE(eventually([&] { return !previous_index(a.handle).has_value(); }));
  // The second late packet now finds no session to open it.
  wire.send(late2, a.addr);
  auto dropped = wait_for("decrypt failed; dropping packet");
  ASSERT_TRUE(dropped);
  EXPECT_NE(dropped->field("error")->find("matches no active session"), std::string::npos);
  // Even after 181 s on the clock, A started only one fresh handshake.
  EXPECT_EQ(log.count("rekey driver: initiating fresh handshake"), 1u);
  expect_carried(a, b, ip_packet(14));
}

TEST_F(TunnelTest, AnswersTheSameInitiationOnceAndIgnoresLateResponses) {
  End a, b;
  Wire wire;  // carries everything A sends; B answers to where initiations come from
  start_pair(a, b, wire.endpoint());
  // Reads datagrams from the wire until one starts with `kind`, discarding the rest. Returns empty
  // Bytes when the wire receives nothing.
  auto next_of_kind = [&](uint8_t kind) {
    for (;;) {
      auto d = wire.recv();
      if (!d) return Bytes{};
      if (!d->empty() && (*d)[0] == kind) return *d;
    }
  };

  // Asks A for an immediate rekey. Its initiation travels to the wire, not to B.
  a.handle.request_rekey();
  const Bytes init1 = next_of_kind(core::kKindInitiation);
  ASSERT_EQ(init1.size(), core::kInitiationSize);
  const uint32_t b_before = current_index(b.handle);
  // B answers to the initiation's source, the wire, so the test holds the response.
  wire.send(init1, b.addr);
  const Bytes response1 = next_of_kind(core::kKindResponse);
  ASSERT_EQ(response1.size(), core::kResponseSize);
  ASSERT_TRUE(wait_for("peer-initiated rekey: new session swapped in"));
  const uint32_t b_after = current_index(b.handle);
  EXPECT_NE(b_after, b_before);

  // The same initiation again is refused by its timestamp. B sends no second response and keeps
  // its sessions: the new one current, the old one previous.
  wire.send(init1, b.addr);
  auto refused = wait_for("rejecting peer rekey initiation");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->level, Level::warn);
  EXPECT_EQ(refused->field("from"), endpoint_text(wire.endpoint()));
  EXPECT_TRUE(refused->field("error")->starts_with("crypto: timestamp replay: old="));
  EXPECT_EQ(log.count("handle_incoming_initiation: responded"), 1u);
  EXPECT_EQ(current_index(b.handle), b_after);
  EXPECT_EQ(previous_index(b.handle), b_before);

  // Only now does A get the response, completing its first rekey.
  wire.send(response1, a.addr);
  ASSERT_TRUE(wait_for("rekey driver: new session swapped in"));
  // A duplicate of the first response waits in the channel for the next attempt.
  wire.send(response1, a.addr);

  // The second attempt first reads the stale duplicate, whose receiver index belongs to the first
  // initiation. It skips it and then completes with the real response.
  a.handle.request_rekey();
  const Bytes init2 = next_of_kind(core::kKindInitiation);
  wire.send(init2, b.addr);
  wire.send(next_of_kind(core::kKindResponse), a.addr);
  ASSERT_TRUE(wait_for("rekey driver: new session swapped in", 2));
  auto ignored = log.find("rekey_outbound: ignoring response to another initiation", kRekeyTarget);
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(log.count("rekey_outbound: consume_response failed"), 0u);
  EXPECT_EQ(log.count("rekey driver: rekey failed"), 0u);

  // After two rekeys, packets still pass in both directions, A's through the wire.
  expect_carried(b, a, ip_packet(20));
  a.in->push(ip_packet(21));
  const Bytes sealed = next_of_kind(core::kKindTransport);
  wire.send(sealed, b.addr);
  EXPECT_EQ(b.out->pop_wait(10s), ip_packet(21));
}

TEST_F(TunnelTest, RefusesInitiationsFromKeysOtherThanItsPeer) {
  End a, b;
  Wire wire;
  const LocalKeyPair stranger = LocalKeyPair::generate();
  const LocalKeyPair other_peer = LocalKeyPair::generate();  // paired, but not this tunnel's peer
  bind(a);
  bind(b);
  auto keys = handshake(a.key, b.key);
  start(a, keys.initiator, b.key.public_key, std::make_shared<KeySet>(KeySet{b.key.public_key}), b.addr, options());
  // B's trust set holds both A and other_peer, yet this tunnel's peer key is A. Both strangers
  // below are refused with the same "not paired" error.
  start(b, keys.responder, a.key.public_key,
        std::make_shared<KeySet>(KeySet{a.key.public_key, other_peer.public_key}), a.addr, options());
  const uint32_t before = current_index(b.handle);

  size_t n = 0;
  // Each loop turn waits for one more refusal: count 1, then count 2.
  for (const LocalKeyPair* who : {&stranger, &other_peer}) {
    // Builds a valid initiation addressed to B's public key from a key that is not A's.
    auto init = core::build_initiation(*who, b.key.public_key);
    wire.send(init->message.encode(), b.addr);
    auto refused = wait_for("rejecting peer rekey initiation", ++n);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->field("error"), "crypto: unknown peer: peer public key is not paired");
  }
  // Neither initiation got a response or changed B's sessions.
  EXPECT_EQ(log.count("handle_incoming_initiation: responded"), 0u);
  EXPECT_EQ(current_index(b.handle), before);
  EXPECT_FALSE(previous_index(b.handle).has_value());
  expect_carried(a, b, ip_packet(5));
}

TEST_F(TunnelTest, AnUnansweredRekeyTimesOutAndTrafficGoesOn) {
  End a, b;
  // The wire never forwards, so A's initiation goes unanswered.
  Wire silent;
  TunnelOptions o;
  // A waits only 50 ms for the response.
  o.rekey_response_wait = 50ms;
  start_pair(a, b, silent.endpoint(), o);

  a.handle.request_rekey();
  auto timeout = wait_for("rekey_outbound: timeout waiting for MessageResponse");
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->level, Level::warn);
  EXPECT_EQ(timeout->target, kRekeyTarget);
  // The first attempt times out. The driver then logs the rekey as failed, with the timeout as its
  // error.
  EXPECT_EQ(timeout->field("attempt"), "1");
  auto failed = wait_for("rekey driver: rekey failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->field("error"), "io: rekey response timed out");
  EXPECT_EQ(failed->field("peer"), endpoint_text(silent.endpoint()));
  EXPECT_EQ(log.find("rekey_outbound: sent initiation")[0].field("attempt"), "1");
  // A failed rekey leaves A's current session in place, so B's packet still opens at A.
  expect_carried(b, a, ip_packet(30));
}

TEST_F(TunnelTest, AForgedResponseToTheAttemptFailsItAndTheOldSessionStays) {
  End a, b;
  Wire wire;
  start_pair(a, b, wire.endpoint());
  const uint32_t before = current_index(a.handle);

  a.handle.request_rekey();
  auto init = wire.recv();
  ASSERT_TRUE(init.has_value());
  auto initiation = core::MessageInitiation::decode(*init);
  ASSERT_TRUE(initiation.has_value());
  core::MessageResponse forged;
  // Any sender index will do. The receiver index matches the attempt's initiation, so the response
  // reaches the waiting attempt, where its MAC check fails.
  forged.sender_index = 77;
  forged.receiver_index = initiation->sender_index;
  wire.send(forged.encode(), a.addr);

  auto refused = wait_for("rekey_outbound: consume_response failed");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->level, Level::warn);
  EXPECT_EQ(refused->field("attempt"), "1");
  EXPECT_EQ(refused->field("error"), "crypto: invalid packet MAC: MessageResponse.mac1");
  auto failed = wait_for("rekey driver: rekey failed");
  ASSERT_TRUE(failed);
  // The driver reports the same error that consume_response gave.
  EXPECT_EQ(failed->field("error"), refused->field("error"));
  // A keeps the session it had before the attempt.
  EXPECT_EQ(current_index(a.handle), before);
  expect_carried(b, a, ip_packet(31));
}

TEST_F(TunnelTest, StopEndsARekeyWaitingForItsResponse) {
  End a, b;
  Wire silent;
  TunnelOptions o;
  // A response wait of one hour means only stop() can end the attempt within the test.
  o.rekey_response_wait = 1h;
  start_pair(a, b, silent.endpoint(), o);

  a.handle.request_rekey();
  ASSERT_TRUE(wait_for("rekey_outbound: sent initiation"));
  // Stopping while the initiation waits for its response fails that rekey with "tunnel shut down".
  a.handle.stop();
  auto failed = wait_for("rekey driver: rekey failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->field("error"), "tunnel shut down");
  EXPECT_TRUE(eventually([&] { return !a.handle.running(TunnelTask::RekeyDriver); }));
}

TEST_F(TunnelTest, ClosingTheDeviceEndsOnlyTunToUdp) {
  End a, b;
  start_pair(a, b);
  // Closing the in-memory device ends A's TunToUdp task without logging a termination.
  a.tun->close();
  ASSERT_TRUE(eventually([&] { return !a.handle.running(TunnelTask::TunToUdp); }));
  EXPECT_EQ(log.count("tun_to_udp terminated"), 0u);

  // B's packet reaches A's UdpToTun task, whose write to the closed device fails with a warning.
  // That task and the rekey driver keep running.
  b.in->push(ip_packet(40));
  auto lost = wait_for("tun write error");
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->level, Level::warn);
  EXPECT_EQ(lost->field("error"), "tun closed");
  EXPECT_TRUE(a.handle.running(TunnelTask::UdpToTun));
  EXPECT_TRUE(a.handle.running(TunnelTask::RekeyDriver));
}

// A device over a SOCK_SEQPACKET pair that signals readiness like the Linux
// TUN device: never blocks, answers WouldBlock when idle. The test holds the
// other end of the pair.
struct ReadyProbe {
  // Counts every read_packet call, including the ones that find nothing.
  std::atomic<int> reads{0};
  // Set by the destructor, so the test can see that the tunnel released the device.
  std::atomic<bool> dropped{false};
  std::atomic<int> close_errno{-1};  // 0 when the device's own close succeeded
};

class ReadyTun final : public TunDevice {
 public:
  // Takes ownership of the descriptor. Only the destructor closes it, because close() below does
  // nothing.
  ReadyTun(int fd, std::shared_ptr<ReadyProbe> probe) : fd_(fd), probe_(std::move(probe)) {}
  ~ReadyTun() override {
    // Records 0 if the close succeeded, otherwise the errno, so the test can tell whether the
    // descriptor was still open.
    probe_->close_errno = ::close(fd_) == 0 ? 0 : errno;
    probe_->dropped = true;
  }
  std::string_view name() const override { return "ready0"; }
  size_t mtu() const override { return 1500; }
  std::expected<size_t, IoError> read_packet(std::span<uint8_t> buf) override {
    ++probe_->reads;
    // MSG_DONTWAIT keeps the read from blocking. SOCK_SEQPACKET keeps message boundaries, so one
    // recv yields one packet.
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    // An idle socket is reported as WouldBlock. Any other errno becomes an OS error.
    if (errno == EAGAIN) return std::unexpected(IoError::custom(IoKind::WouldBlock, "idle"));
    return std::unexpected(IoError::last_os_error());
  }
  std::expected<size_t, IoError> write_packet(std::span<const uint8_t> p) override {
    // Also non-blocking: a send that cannot proceed at once is returned as an OS error rather than
    // waiting.
    const ssize_t n = ::send(fd_, p.data(), p.size(), MSG_DONTWAIT);
    if (n < 0) return std::unexpected(IoError::last_os_error());
    return static_cast<size_t>(n);
  }
  std::expected<void, IoError> close() override { return {}; }
  // Exposes the socket so the tunnel can wait for it to become readable instead of calling
  // read_packet repeatedly.
  int readiness_fd() const override { return fd_; }

 private:
  int fd_;
  std::shared_ptr<ReadyProbe> probe_;
};

TEST_F(TunnelTest, ADeviceWithReadinessIsReadOnlyWhenReadyAndReleasedOnStop) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  auto probe = std::make_shared<ReadyProbe>();
  End a, b;
  // Replacing the device destroys the InMemoryTun that `tun` points at, so the pointer is cleared.
  // a.in and a.out are not used in this test.
  a.device = std::make_unique<ReadyTun>(sv[0], probe);
  a.tun = nullptr;
  TunnelOptions o;
  o.rekey_period = 1h;  // stop must wake the tasks, not their timers
  // Neither the timers nor the UDP poll interval can end the tasks within the test; only stop()
  // can.
  o.udp_poll = 1h;
  start_pair(a, b, {}, o);

  for (uint8_t id = 1; id <= 5; ++id) {
    const Packet p = ip_packet(id);
    // Writing to the test's end of the pair makes the device readable. Each packet must reach B
    // unchanged.
    ASSERT_EQ(::send(sv[1], p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
    EXPECT_EQ(b.out->pop_wait(10s), p);
  }
  // B's packet arrives at A, which writes it to the device. The test reads it from its end of the
  // pair, waiting up to 10 s.
  b.in->push(ip_packet(6));
  pollfd pf{sv[1], POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 10000), 1);
  // A 2000-byte buffer is larger than the packet. It is shrunk to the length recv reports.
  Packet got(2000);
  got.resize(static_cast<size_t>(::recv(sv[1], got.data(), got.size(), 0)));
  EXPECT_EQ(got, ip_packet(6));

  // Idle: no read happens until a packet is waiting. The reader's last
  // read (the one that found nothing) may still be under way; let it land.
  for (int settled = probe->reads.load(), i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(50ms);
    if (probe->reads.load() == settled) break;
    settled = probe->reads.load();
  }
  const int reads = probe->reads.load();
  std::this_thread::sleep_for(100ms);
  // A further 100 ms with no packet waiting must bring no new read.
  EXPECT_EQ(probe->reads.load(), reads);

  // After stop(), the tunnel must destroy the device. That destruction must be the one that closes
  // the descriptor.
  a.handle.stop();
  EXPECT_TRUE(eventually([&] { return probe->dropped.load(); }, 5s));
  EXPECT_EQ(probe->close_errno.load(), 0) << "the descriptor was closed by someone else";
  EXPECT_FALSE(a.handle.running(TunnelTask::UdpToTun));
  EXPECT_FALSE(a.handle.running(TunnelTask::RekeyDriver));
  ::close(sv[1]);
}

// A device whose read waits until a packet arrives, like utun. Its closed
// flag is shared, so a test can end a read without touching a device the
// tunnel may already have dropped.
class BlockingTun final : public TunDevice {
 public:
  std::string_view name() const override { return "block0"; }
  size_t mtu() const override { return 1500; }
  std::expected<size_t, IoError> read_packet(std::span<uint8_t> buf) override {
    // Waits in 10 ms slices so that setting the shared flag ends a read within about one slice,
    // returning NotConnected.
    while (!*closed) {
      if (auto p = in->pop_wait(10ms)) {
        std::copy(p->begin(), p->end(), buf.begin());
        return p->size();
      }
    }
    return std::unexpected(IoError::custom(IoKind::NotConnected, "tun closed"));
  }
  std::expected<size_t, IoError> write_packet(std::span<const uint8_t> p) override {
    // Every written packet goes into `out`, where the test reads it as B's received traffic.
    out->push(Packet(p.begin(), p.end()));
    return p.size();
  }
  std::expected<void, IoError> close() override {
    *closed = true;
    return {};
  }

  std::shared_ptr<PacketQueue> in = std::make_shared<PacketQueue>();
  std::shared_ptr<PacketQueue> out = std::make_shared<PacketQueue>();
  // Shared, so the test can end a blocked read through its own copy after the device has moved
  // into, or been dropped by, the tunnel.
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(TunnelTest, InboundPacketsDoNotWaitBehindABlockedDeviceRead) {
  End a, b;
  auto device = std::make_unique<BlockingTun>();
  BlockingTun* blocking = device.get();
  b.device = std::move(device);
  b.tun = nullptr;
  // B's queues are pointed at the blocking device's queues, so expect_carried reads and writes the
  // right device.
  b.out = blocking->out;
  b.in = blocking->in;
  const auto closed = blocking->closed;
  start_pair(a, b);

  // B's reader sits in a read with nothing to read while these arrive.
  for (uint8_t id = 1; id <= 3; ++id) expect_carried(a, b, ip_packet(id));
  expect_carried(b, a, ip_packet(4));

  // stop() alone may leave the reader inside read_packet. Setting the flag lets that read return
  // so TunToUdp can finish.
  b.handle.stop();
  *closed = true;
  EXPECT_TRUE(eventually([&] { return !b.handle.running(TunnelTask::TunToUdp); }));
}

TEST_F(TunnelTest, ResponsesNobodyWaitsForAreBoundedAndKeptInOrder) {
  // The channel's receive side is woken through this alarm, and the coroutine below runs on the
  // alarm's strand.
  auto alarm = TaskAlarm::create(rt.executor());
  auto [tx, rx] = response_channel(alarm);
  // All 100 sends succeed even though the queue holds fewer. The older entries are discarded to
  // make room.
  for (uint32_t i = 0; i < 100; ++i) {
    core::MessageResponse r;
    r.receiver_index = i;
    ASSERT_TRUE(tx.send(r));
  }
  // Closing the sender lets the receiver drain what is left and then report Closed instead of
  // waiting for its deadline.
  tx.close();

  std::promise<std::vector<uint32_t>> done;
  // The promise carries the received indices from the coroutine back to the test thread, which
  // blocks on the future.
  asio::co_spawn(
      alarm->strand(),
      [&]() -> asio::awaitable<void> {
        std::vector<uint32_t> seen;
        for (;;) {
          auto r = co_await rx.receive_until(TaskAlarm::Clock::now() + 10s);
          if (!r) {
            EXPECT_EQ(r.error(), ResponseReceiver::End::Closed);
            break;
          }
          seen.push_back(r->receiver_index);
        }
        done.set_value(seen);
      },
      asio::detached);
  const auto seen = done.get_future().get();
  ASSERT_EQ(seen.size(), kResponseQueueCapacity);
  // Only the newest kResponseQueueCapacity indices survive, in the order they were sent: the first
  // one kept is 100 minus the capacity.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 100 - kResponseQueueCapacity + i);

  auto [tx2, rx2] = response_channel(alarm);
  { ResponseReceiver gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send(core::MessageResponse{}));
}

// A UDP socket made in a fresh network namespace, where not even loopback is
// up, so every send fails with "network unreachable".
int socket_without_network() {
  // A Unix datagram pair carries the new socket's descriptor from the child process back to this
  // one.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A new user namespace allows an unprivileged process to make a new network namespace. A
    // socket made there stays in that namespace after its descriptor is passed back. Exit codes 1,
    // 2 and 3 mark which step failed.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) ::_exit(1);
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) ::_exit(2);
    char byte = 0;
    iovec iov{&byte, 1};
    // The control buffer holds one SCM_RIGHTS message carrying a single int descriptor, next to
    // one ordinary data byte.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &s, sizeof s);
    ::_exit(::sendmsg(sv[1], &msg, 0) == 1 ? 0 : 3);
  }
  ::close(sv[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  int fd = -1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    char byte;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(sv[0], &msg, 0) == 1) {
      // The received descriptor is a new one in this process, referring to the child's socket.
      if (cmsghdr* c = CMSG_FIRSTHDR(&msg); c && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    }
  }
  ::close(sv[0]);
  return fd;
}

TEST_F(TunnelTest, ATransientSendFailureDropsOnlyThatPacket) {
  const int fd = socket_without_network();
  ASSERT_GE(fd, 0) << "could not make a socket in a fresh network namespace";
  End a, b;
  // Wraps the socket from the other namespace. B is never started, because no datagram can leave.
  a.socket.emplace(rt.io(), Udp::v4(), fd);
  auto keys = handshake(a.key, b.key);
  const Udp::endpoint peer(asio::ip::address_v4::loopback(), 9);
  // Trust is null: only A's sending path is used in this test.
  start(a, keys.initiator, b.key.public_key, nullptr, peer, options());

  for (uint8_t id = 1; id <= 3; ++id) a.in->push(ip_packet(id));
  // All three sends fail. Each failure drops only its own packet.
  ASSERT_TRUE(wait_for("udp send failed; dropping packet", 3));
  auto failures = log.find("udp send failed; dropping packet");
  EXPECT_EQ(failures[0].level, Level::warn);
  // The first failure is logged at warn and the later ones in the same run at trace.
  EXPECT_EQ(failures[1].level, Level::trace);  // the rest of a run stays quiet
  EXPECT_EQ(failures[0].field("error"), "Network is unreachable (os error 101)");
  EXPECT_EQ(failures[0].field("peer"), "127.0.0.1:9");
  EXPECT_EQ(log.count("tun_to_udp terminated"), 0u);
  EXPECT_TRUE(a.handle.running(TunnelTask::TunToUdp));
}

// Calls answer_initiation directly, without a tunnel, to check how a first contact is accepted or
// refused against the trust set.
TEST_F(TunnelTest, AFirstContactIsAnsweredForAnyTrustedKeyOnly) {
  const LocalKeyPair responder = LocalKeyPair::generate();
  const LocalKeyPair paired = LocalKeyPair::generate();
  const LocalKeyPair stranger = LocalKeyPair::generate();
  const KeySet trust{paired.public_key};
  Wire wire;
  Udp::socket socket(rt.io(), Udp::endpoint(asio::ip::address_v4::loopback(), 0));
  // A single timestamp table is shared by every call, so the second call with the same initiation
  // is seen as a replay.
  TimestampTable timestamps;

  // Runs answer_initiation on the io context and blocks the test thread on its result. The test
  // thread is not one of the runtime's threads, so the coroutine can run while it waits.
  auto answer = [&](const core::MessageInitiation& m) {
    const auto bytes = m.encode();
    std::promise<TunnelResult<AcceptedInitiation>> done;
    asio::co_spawn(
        rt.io(),
        [&]() -> asio::awaitable<void> {
          done.set_value(co_await answer_initiation(bytes, wire.endpoint(), responder, std::nullopt, trust, socket,
                                                    timestamps));
        },
        asio::detached);
    return done.get_future().get();
  };

  auto init = core::build_initiation(paired, responder.public_key);
  auto accepted = answer(init->message);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().display();
  EXPECT_EQ(accepted->initiator_static, paired.public_key);
  auto reply = wire.recv();
  ASSERT_TRUE(reply.has_value());
  auto response = core::MessageResponse::decode(*reply);
  ASSERT_TRUE(response.has_value());
  // The initiator finishes the handshake from the reply. Its send key and local index must match
  // the responder's receive key and remote index.
  auto keys = core::consume_response(std::move(init->state), *response);
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->send_key, accepted->keys.receive_key);
  EXPECT_EQ(keys->local_index, accepted->keys.remote_index);

  auto replay = answer(init->message);
  ASSERT_FALSE(replay.has_value());
  EXPECT_TRUE(replay.error().display().starts_with("crypto: timestamp replay:"));

  auto refused = answer(core::build_initiation(stranger, responder.public_key)->message);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "crypto: unknown peer: peer public key is not paired");
  // Only the accepted initiation produced a reply. Neither refusal sends anything to the wire
  // within 50 ms.
  EXPECT_FALSE(wire.recv(50ms).has_value());
}

}  // namespace
}  // namespace vonu_dozi_tunnel
