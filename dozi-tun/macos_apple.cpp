// The kernel-control calls of a real utun device.
#include "dozi-tun/macos.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vonu_dozi_tun {

namespace {

// Forwards each call unchanged to the POSIX function of the same name and keeps no state, so one
// instance can serve every device and thread.
class SystemKernelControl final : public KernelControl {
 public:
  int socket(int domain, int type, int protocol) override { return ::socket(domain, type, protocol); }
  int ioctl(int fd, unsigned long request, void* arg) override { return ::ioctl(fd, request, arg); }
  int connect(int fd, const void* addr, uint32_t len) override {
    return ::connect(fd, static_cast<const struct sockaddr*>(addr), static_cast<socklen_t>(len));
  }
  int getsockopt(int fd, int level, int option, void* value, uint32_t* len) override {
    // socklen_t need not be uint32_t, so the length is copied in, and the value the call writes
    // back is copied out even when it fails.
    socklen_t l = *len;
    const int rc = ::getsockopt(fd, level, option, value, &l);
    *len = static_cast<uint32_t>(l);
    return rc;
  }
  ssize_t read(int fd, void* buf, size_t len) override { return ::read(fd, buf, len); }
  ssize_t write(int fd, const void* buf, size_t len) override { return ::write(fd, buf, len); }
  int close(int fd) override { return ::close(fd); }
};

}  // namespace

std::shared_ptr<KernelControl> system_kernel_control() {
  // The function-local static is built once, with thread-safe initialisation, and every caller
  // shares that one instance.
  static const auto calls = std::make_shared<SystemKernelControl>();
  return calls;
}

std::expected<Utun, IoError> Utun::open(uint32_t unit) { return open(unit, system_kernel_control()); }

}  // namespace vonu_dozi_tun
