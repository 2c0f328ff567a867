/*
 * Implements PacketQueue, a mutex-guarded deque with an optional drop-oldest bound and a condition
 * variable for waiting pops. It also implements InMemoryTun, which reads from one such queue and
 * writes to another. Device reads pop the inbound queue without waiting; device writes copy the
 * packet into the bounded outbound queue. Once close sets the atomic closed flag, both fail with
 * NotConnected while the queued packets stay.
 */
#include "dozi-tun/memory.hpp"

#include <algorithm>

namespace vonu_dozi_tun {

void PacketQueue::push(Packet packet) {
  {
    std::lock_guard lock(mu_);
    // Capacity 0 means unbounded; otherwise the oldest packet makes room, so size never exceeds
    // capacity: with capacity 4096, the 4097th push drops packet 0 and dropped_ becomes 1.
    if (capacity_ != kUnbounded && packets_.size() >= capacity_) {
      packets_.pop_front();
      ++dropped_;
    }
    packets_.push_back(std::move(packet));
  }
  // Notified after the lock is released so a woken waiter need not block on the mutex; one waiter
  // suffices for one new packet.
  cv_.notify_one();
}

std::optional<Packet> PacketQueue::pop() {
  std::lock_guard lock(mu_);
  if (packets_.empty()) return std::nullopt;
  Packet p = std::move(packets_.front());
  packets_.pop_front();
  return p;
}

std::optional<Packet> PacketQueue::pop_wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate absorbs spurious wakeups and returns at once when a packet is already queued;
  // nothing is returned only when the timeout passes with the queue still empty.
  if (!cv_.wait_for(lock, timeout, [this] { return !packets_.empty(); })) return std::nullopt;
  Packet p = std::move(packets_.front());
  packets_.pop_front();
  return p;
}

size_t PacketQueue::size() const {
  std::lock_guard lock(mu_);
  return packets_.size();
}

uint64_t PacketQueue::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

InMemoryTun::InMemoryTun(std::string name)
    : name_(std::move(name)),
      inbound_(std::make_shared<PacketQueue>()),
      outbound_(std::make_shared<PacketQueue>(kOutboundCapacity)) {}

std::expected<size_t, IoError> InMemoryTun::read_packet(std::span<uint8_t> buf) {
  // Checked before popping, so packets already queued stay in place after close.
  if (closed_.load(std::memory_order_acquire)) {
    return std::unexpected(IoError::custom(IoKind::NotConnected, "tun closed"));
  }
  auto packet = inbound_->pop();
  if (!packet) {
    return std::unexpected(IoError::custom(IoKind::WouldBlock, "no packet in queue"));
  }
  if (buf.size() < packet->size()) {
    // The packet is already off the queue; it is lost, as on a real device.
    return std::unexpected(IoError::custom(IoKind::InvalidInput, "buffer too small"));
  }
  std::copy(packet->begin(), packet->end(), buf.begin());
  return packet->size();
}

std::expected<size_t, IoError> InMemoryTun::write_packet(std::span<const uint8_t> packet) {
  if (closed_.load(std::memory_order_acquire)) {
    return std::unexpected(IoError::custom(IoKind::NotConnected, "tun closed"));
  }
  // Only the size is checked; contents, even an empty packet, are queued as given.
  if (packet.size() > kMtu) {
    return std::unexpected(IoError::custom(IoKind::InvalidInput, "packet exceeds MTU"));
  }
  outbound_->push(Packet(packet.begin(), packet.end()));
  return packet.size();
}

std::expected<void, IoError> InMemoryTun::close() {
  // Setting the flag again is harmless, so close can be called any number of times.
  closed_.store(true, std::memory_order_release);
  return {};
}

}  // namespace vonu_dozi_tun
