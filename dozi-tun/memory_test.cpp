/*
 * Tests InMemoryTun and PacketQueue through their public calls only. The device cases cover
 * non-blocking reads, MTU checks on write, loss of a packet too big for the read buffer, and close
 * failing both directions while keeping queued packets. They also cover the outbound bound
 * discarding the oldest packets. A two-thread case checks that pop_wait returns a packet pushed
 * from another thread and returns nothing once its timeout passes.
 */
#include "dozi-tun/memory.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace vonu_dozi_tun {
namespace {

using vonu_dozi_common::IoKind;

// ASSERT_FALSE leaves only this helper on failure, so callers carry on after a failed check.
void expect_error(const std::expected<size_t, IoError>& r, IoKind kind, std::string_view text) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, kind);
  EXPECT_EQ(r.error().display(), text);
}

TEST(InMemoryTun, FreshDeviceHasNameMtuAndAnswersWouldBlockAtOnce) {
  InMemoryTun tun("peer-1");
  EXPECT_EQ(tun.name(), "peer-1");
  EXPECT_EQ(tun.mtu(), 1500u);
  // The in-memory device is expected to give -1, leaving nothing to poll; callers rely on
  // WouldBlock instead.
  EXPECT_EQ(tun.readiness_fd(), -1);
  std::array<uint8_t, 1600> buf{};
  expect_error(tun.read_packet(buf), IoKind::WouldBlock, "no packet in queue");
}

TEST(InMemoryTun, WritesUpToTheMtuReachTheOutboundQueueUnchanged) {
  InMemoryTun tun("t");
  const Packet full(1500, 0x45);
  EXPECT_EQ(tun.write_packet(full), 1500u);
  EXPECT_EQ(tun.write_packet({}), 0u);  // content is not inspected
  expect_error(tun.write_packet(Packet(1501, 0x45)), IoKind::InvalidInput, "packet exceeds MTU");

  auto out = tun.outbound();
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ(out->pop(), full);
  EXPECT_EQ(out->pop(), Packet{});
}

TEST(InMemoryTun, ReadsInQueueOrderAndLosesAPacketTooBigForTheBuffer) {
  InMemoryTun tun("t");
  auto in = tun.inbound();
  in->push({1, 2, 3});
  in->push(Packet(10, 9));
  in->push({4, 5});

  std::array<uint8_t, 4> buf{};
  ASSERT_EQ(tun.read_packet(buf), 3u);
  EXPECT_EQ((std::array<uint8_t, 3>{buf[0], buf[1], buf[2]}), (std::array<uint8_t, 3>{1, 2, 3}));
  // The 10-byte packet cannot fit the 4-byte buffer and is already off the queue, so it is lost.
  expect_error(tun.read_packet(buf), IoKind::InvalidInput, "buffer too small");
  ASSERT_EQ(tun.read_packet(buf), 2u);  // the oversized packet is gone
  EXPECT_EQ(buf[0], 4);
  EXPECT_EQ(buf[1], 5);
  EXPECT_EQ(in->size(), 0u);
}

TEST(InMemoryTun, CloseFailsReadsAndWritesButKeepsQueuedPackets) {
  InMemoryTun tun("t");
  tun.inbound()->push({0x45});
  ASSERT_TRUE(tun.write_packet(Packet{0x45}).has_value());
  ASSERT_TRUE(tun.close().has_value());
  // A second close also succeeds.
  EXPECT_TRUE(tun.close().has_value());

  std::array<uint8_t, 1600> buf{};
  expect_error(tun.read_packet(buf), IoKind::NotConnected, "tun closed");
  expect_error(tun.write_packet(Packet{0x45}), IoKind::NotConnected, "tun closed");
  EXPECT_EQ(tun.inbound()->size(), 1u);
  EXPECT_EQ(tun.outbound()->size(), 1u);
}

TEST(InMemoryTun, OutboundQueueKeepsOnlyTheNewestPackets) {
  InMemoryTun tun("t");
  const size_t total = InMemoryTun::kOutboundCapacity + 3;
  for (size_t i = 0; i < total; ++i) {
    // Two bytes of i make every packet distinct: 4099 writes drop packets 0, 1 and 2, leaving {3,
    // 0} at the front.
    const Packet p{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
    ASSERT_EQ(tun.write_packet(p), 2u);
  }
  auto out = tun.outbound();
  EXPECT_EQ(out->size(), InMemoryTun::kOutboundCapacity);
  EXPECT_EQ(out->dropped(), 3u);
  EXPECT_EQ(out->pop(), (Packet{3, 0}));  // packets 0..2 were the oldest
}

TEST(PacketQueue, PopWaitReturnsAPacketPushedFromAnotherThreadOrNothingAfterTheTimeout) {
  PacketQueue q;
  EXPECT_EQ(q.pop_wait(std::chrono::milliseconds(1)), std::nullopt);
  std::thread producer([&] { q.push({7}); });
  // The long timeout only bounds the wait: pop_wait returns as soon as the push lands, or at once
  // if it landed first.
  EXPECT_EQ(q.pop_wait(std::chrono::seconds(10)), (Packet{7}));
  producer.join();
}

}  // namespace
}  // namespace vonu_dozi_tun
