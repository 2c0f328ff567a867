// The macOS utun packet device, written over a small table of kernel-control
// calls so that its framing and opening logic run against a fake on any
// system; the table of real system calls exists on Apple builds only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dozi-tun/tun_device.hpp"

namespace vonu_dozi_tun {

// macOS constants and records of the kernel-control interface, with the
// system's layout.
namespace utun {
inline constexpr int kPfSystem = 32;  // also AF_SYSTEM
inline constexpr int kAfSystem = 32;
inline constexpr int kSockDgram = 2;
inline constexpr int kSysprotoControl = 2;
inline constexpr uint16_t kAfSysControl = 2;
inline constexpr unsigned long kCtlIocGInfo = 0xC0644E03;  // _IOWR('N', 3, struct ctl_info)
inline constexpr int kUtunOptIfname = 2;
inline constexpr std::string_view kControlName = "com.apple.net.utun_control";
inline constexpr uint32_t kAfInet = 2;    // header value for IPv4 packets
inline constexpr uint32_t kAfInet6 = 30;  // header value for IPv6 packets

struct CtlInfo {
  uint32_t ctl_id;
  char ctl_name[96];
};
static_assert(sizeof(CtlInfo) == 100);

struct SockaddrCtl {
  uint8_t sc_len;
  uint8_t sc_family;
  uint16_t ss_sysaddr;
  uint32_t sc_id;
  uint32_t sc_unit;
  uint32_t sc_reserved[5];
};
static_assert(sizeof(SockaddrCtl) == 32);
}  // namespace utun

// The system calls a utun device makes. Each behaves like the POSIX call of
// the same name: -1 and errno on failure. Implementations must be safe to call
// from several threads at once (the device may read on one thread while it
// writes on another).
class KernelControl {
 public:
  virtual ~KernelControl() = default;
  virtual int socket(int domain, int type, int protocol) = 0;
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  virtual int connect(int fd, const void* addr, uint32_t len) = 0;
  virtual int getsockopt(int fd, int level, int option, void* value, uint32_t* len) = 0;
  virtual ssize_t read(int fd, void* buf, size_t len) = 0;
  virtual ssize_t write(int fd, const void* buf, size_t len) = 0;
  virtual int close(int fd) = 0;
};

#if defined(__APPLE__)
// The real calls (shared, stateless).
std::shared_ptr<KernelControl> system_kernel_control();
#endif

// A utun interface: a connected kernel-control socket in blocking mode. Every
// datagram on it is a 4-byte big-endian address family (2 for IPv4, 30 for
// IPv6) followed by one IP packet. Reads block until a datagram arrives, so
// callers read on a blocking worker thread. The device owns its descriptor:
// close() leaves it open and dropping the device closes it.
//
// One thread may read while another writes (a write touches only the
// descriptor and a stack buffer); reads among themselves, and writes among
// themselves, are serialised by the holder.
class Utun final : public TunDevice {
 public:
  static constexpr size_t kMtu = 1500;

  // Opens utun unit `unit` through `calls` (0 lets the system pick the first
  // free unit). On failure no descriptor is left open.
  static std::expected<Utun, IoError> open(uint32_t unit, std::shared_ptr<KernelControl> calls);
#if defined(__APPLE__)
  static std::expected<Utun, IoError> open(uint32_t unit);
#endif

  Utun(Utun&& other) noexcept;
  Utun& operator=(Utun&& other) noexcept;
  Utun(const Utun&) = delete;
  Utun& operator=(const Utun&) = delete;
  ~Utun() override;

  std::string_view name() const override { return name_; }
  size_t mtu() const override { return kMtu; }
  std::expected<size_t, IoError> read_packet(std::span<uint8_t> buf) override;
  std::expected<size_t, IoError> write_packet(std::span<const uint8_t> packet) override;
  // Does nothing: the descriptor is closed when the device is dropped.
  std::expected<void, IoError> close() override { return {}; }

  int fd() const { return fd_; }

 private:
  Utun(std::string name, int fd, std::shared_ptr<KernelControl> calls);
  void release();

  std::string name_;
  int fd_ = -1;
  std::shared_ptr<KernelControl> calls_;
  std::vector<uint8_t> scratch_;  // read buffer, reused across reads
};

}  // namespace vonu_dozi_tun
