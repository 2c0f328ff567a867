/*
 * Supplies the default batch write, which hands packets to write_packet one at a time, and
 * open_default, which picks the platform's real device at compile time and returns it behind the
 * TunDevice interface.
 */
#include "dozi-tun/tun_device.hpp"

#if defined(__APPLE__)
#include "dozi-tun/macos.hpp"
#elif defined(__linux__)
#include "dozi-tun/linux.hpp"
#endif

namespace vonu_dozi_tun {

std::vector<std::pair<size_t, IoError>> TunDevice::write_packets(std::span<const std::span<const uint8_t>> packets) {
  std::vector<std::pair<size_t, IoError>> failed;
  for (size_t i = 0; i < packets.size(); ++i) {
    // A failure does not stop the batch. Each failed packet keeps its index, so failures at
    // positions 1 and 3 of four packets give {(1, e1), (3, e3)}.
    if (auto r = write_packet(packets[i]); !r) failed.emplace_back(i, std::move(r.error()));
  }
  return failed;
}

std::expected<std::unique_ptr<TunDevice>, IoError> open_default() {
#if defined(__APPLE__)
  auto dev = Utun::open(0);
  if (!dev) return std::unexpected(std::move(dev.error()));
  return std::make_unique<Utun>(std::move(*dev));
#elif defined(__linux__)
  auto dev = LinuxTun::open();
  if (!dev) return std::unexpected(std::move(dev.error()));
  return std::make_unique<LinuxTun>(std::move(*dev));
#else
  return std::unexpected(IoError::custom(IoKind::Unsupported, "no TUN device on this system"));
#endif
}

}  // namespace vonu_dozi_tun
