// The in-memory packet device used unless a real one is asked for, and the
// packet queue behind it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dozi-tun/tun_device.hpp"

namespace vonu_dozi_tun {

using Packet = std::vector<uint8_t>;

// A FIFO queue of packets, optionally bounded: beyond `capacity` packets the
// oldest is dropped to make room. Safe to use from any number of threads; the
// mutex is held only for one push or pop.
class PacketQueue {
 public:
  static constexpr size_t kUnbounded = 0;

  explicit PacketQueue(size_t capacity = kUnbounded) : capacity_(capacity) {}

  void push(Packet packet);
  std::optional<Packet> pop();
  // Pops the front packet, waiting up to `timeout` for one to arrive.
  std::optional<Packet> pop_wait(std::chrono::milliseconds timeout);
  size_t size() const;
  size_t capacity() const { return capacity_; }
  // How many packets were dropped because the queue was full.
  uint64_t dropped() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> packets_;
  uint64_t dropped_ = 0;
};

// A packet device that reads from an inbound queue and writes to an outbound
// queue, never blocking. Nothing in the program drains the outbound queue, so
// it keeps only the newest kOutboundCapacity packets. Other code reaches the
// queues through inbound() / outbound() to feed packets in and take them out.
//
// read_packet and write_packet may be called from different threads at the
// same time (each queue has its own lock and the closed flag is atomic);
// calls of the same kind are serialised by the holder.
class InMemoryTun final : public TunDevice {
 public:
  static constexpr size_t kMtu = 1500;
  static constexpr size_t kOutboundCapacity = 4096;

  explicit InMemoryTun(std::string name);

  std::string_view name() const override { return name_; }
  size_t mtu() const override { return kMtu; }
  std::expected<size_t, IoError> read_packet(std::span<uint8_t> buf) override;
  std::expected<size_t, IoError> write_packet(std::span<const uint8_t> packet) override;
  std::expected<void, IoError> close() override;

  // Further handles to the device's queues.
  std::shared_ptr<PacketQueue> inbound() const { return inbound_; }
  std::shared_ptr<PacketQueue> outbound() const { return outbound_; }

 private:
  std::string name_;
  std::shared_ptr<PacketQueue> inbound_;
  std::shared_ptr<PacketQueue> outbound_;
  std::atomic<bool> closed_{false};
};

}  // namespace vonu_dozi_tun
