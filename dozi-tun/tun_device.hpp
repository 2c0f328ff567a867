// The packet device the tunnel moves whole IP packets through: an in-memory
// device (memory.hpp), the macOS utun interface (macos.hpp) or the Linux TUN
// interface (linux.hpp), all used through `TunDevice`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/io_error.hpp"

namespace vonu_dozi_tun {

using vonu_dozi_common::IoError;
using vonu_dozi_common::IoKind;

// One packet device. A device has one owner at a time and may be moved between
// threads; it is released (and a real device's descriptor closed) when the
// owner drops it. Implementations are not internally synchronised unless their
// class comment says so: the holder serialises calls.
//
// Errors carry the kinds NotConnected (closed device), WouldBlock (no packet
// waiting), InvalidInput, InvalidData, or an operating-system errno.
class TunDevice {
 public:
  virtual ~TunDevice() = default;

  // The interface name; valid as long as the device lives.
  virtual std::string_view name() const = 0;
  // The largest IP packet the device accepts.
  virtual size_t mtu() const = 0;
  // Copies one IP packet into `buf` and returns its length.
  virtual std::expected<size_t, IoError> read_packet(std::span<uint8_t> buf) = 0;
  // Hands one IP packet to the device; returns the number of packet bytes taken.
  virtual std::expected<size_t, IoError> write_packet(std::span<const uint8_t> packet) = 0;
  // Hands several IP packets to the device, in order, as one batch (a device
  // may merge them, as the Linux TUN with offloads merges consecutive TCP
  // segments of one connection). Returns the index and error of each packet
  // that was not taken; empty when all were. The default writes them one by
  // one.
  virtual std::vector<std::pair<size_t, IoError>> write_packets(std::span<const std::span<const uint8_t>> packets);
  virtual std::expected<void, IoError> close() = 0;

  // A descriptor that becomes readable when a packet is waiting, or -1. A
  // device that returns one promises that read_packet never blocks (it answers
  // WouldBlock when idle), so a reader can await readiness instead of sitting
  // in a blocking read while holding the device. The descriptor stays owned by
  // the device: watchers must not close it (release it from any Asio wrapper)
  // and must stop watching before the device is closed or dropped.
  virtual int readiness_fd() const { return -1; }
};

// Opens the platform's real device: utun with a system-chosen unit on macOS,
// a "dozi%d" TUN interface on Linux. An opening failure is returned unchanged.
std::expected<std::unique_ptr<TunDevice>, IoError> open_default();

// The IP version of a packet (the high nibble of its first byte), or 0 for an
// empty packet.
inline unsigned ip_version(std::span<const uint8_t> packet) {
  return packet.empty() ? 0u : static_cast<unsigned>(packet[0] >> 4);
}

}  // namespace vonu_dozi_tun
