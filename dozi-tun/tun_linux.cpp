#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "dozi-tun/linux.hpp"
#include "dozi-tun/utf8.hpp"

namespace vonu_dozi_tun {

namespace {

std::unexpected<IoError> closed_error() {
  return std::unexpected(IoError::custom(IoKind::NotConnected, "tun closed"));
}

}  // namespace

std::expected<LinuxTun, IoError> LinuxTun::open() {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  // errno is taken before close can overwrite it.
  auto fail = [fd](int err) -> std::unexpected<IoError> {
    ::close(fd);
    return std::unexpected(IoError::from_errno(err));
  };

  struct ifreq ifr {};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, kNameTemplate.data(), kNameTemplate.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) return fail(errno);
  const size_t name_len = ::strnlen(ifr.ifr_name, IFNAMSIZ);
  std::string name = utf8_lossy(std::string_view(ifr.ifr_name, name_len));

  // The MTU is set through an ordinary socket, as for any interface.
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return fail(errno);
  struct ifreq mtu_req {};
  std::memcpy(mtu_req.ifr_name, ifr.ifr_name, IFNAMSIZ);
  mtu_req.ifr_mtu = static_cast<int>(kMtu);
  const int rc = ::ioctl(sock, SIOCSIFMTU, &mtu_req);
  const int mtu_err = errno;
  ::close(sock);
  if (rc < 0) return fail(mtu_err);

  return LinuxTun(std::move(name), fd);
}

LinuxTun::LinuxTun(LinuxTun&& other) noexcept
    : name_(std::move(other.name_)), fd_(other.fd_.exchange(-1)) {}

LinuxTun& LinuxTun::operator=(LinuxTun&& other) noexcept {
  if (this != &other) {
    (void)close();
    name_ = std::move(other.name_);
    fd_.store(other.fd_.exchange(-1));
  }
  return *this;
}

LinuxTun::~LinuxTun() { (void)close(); }

std::expected<size_t, IoError> LinuxTun::read_packet(std::span<uint8_t> buf) {
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) return closed_error();
  if (buf.size() >= kMtu) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) return std::unexpected(IoError::last_os_error());
    return static_cast<size_t>(n);
  }
  // The kernel would silently cut a packet to a short buffer; read it whole
  // and report the loss instead, as the in-memory device does.
  std::array<uint8_t, kMtu> scratch;
  const ssize_t n = ::read(fd, scratch.data(), scratch.size());
  if (n < 0) return std::unexpected(IoError::last_os_error());
  if (static_cast<size_t>(n) > buf.size()) {
    return std::unexpected(IoError::custom(IoKind::InvalidInput, "buffer too small"));
  }
  std::memcpy(buf.data(), scratch.data(), static_cast<size_t>(n));
  return static_cast<size_t>(n);
}

std::expected<size_t, IoError> LinuxTun::write_packet(std::span<const uint8_t> packet) {
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) return closed_error();
  if (packet.size() > kMtu) {
    return std::unexpected(IoError::custom(IoKind::InvalidInput, "packet exceeds MTU"));
  }
  const unsigned version = ip_version(packet);
  if (version != 4 && version != 6) {
    return std::unexpected(IoError::custom(IoKind::InvalidInput, "not IPv4 or IPv6"));
  }
  const ssize_t n = ::write(fd, packet.data(), packet.size());
  if (n < 0) return std::unexpected(IoError::last_os_error());
  return static_cast<size_t>(n);
}

std::expected<void, IoError> LinuxTun::close() {
  const int fd = fd_.exchange(-1, std::memory_order_acq_rel);
  if (fd >= 0) ::close(fd);
  return {};
}

}  // namespace vonu_dozi_tun
