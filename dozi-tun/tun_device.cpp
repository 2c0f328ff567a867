#include "dozi-tun/tun_device.hpp"

#if defined(__APPLE__)
#include "dozi-tun/macos.hpp"
#elif defined(__linux__)
#include "dozi-tun/linux.hpp"
#endif

namespace vonu_dozi_tun {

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
