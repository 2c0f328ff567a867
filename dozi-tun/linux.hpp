// The Linux packet device: a TUN interface from /dev/net/tun.
#pragma once

#include <atomic>
#include <expected>
#include <string>
#include <string_view>

#include "dozi-tun/tun_device.hpp"

namespace vonu_dozi_tun {

// A Linux TUN interface (IFF_TUN | IFF_NO_PI, so the descriptor carries bare
// IP packets) named by the kernel from the template "dozi%d", MTU 1500. The
// descriptor is non-blocking: read_packet answers WouldBlock when no packet
// is waiting and readiness_fd() tells when one is. close() closes the
// descriptor (later reads and writes fail with NotConnected "tun closed");
// dropping the device closes it too, which removes the interface.
//
// One thread may read while another writes; reads among themselves, and
// writes among themselves, are serialised by the holder, and close() must not
// race with a read or write in progress.
class LinuxTun final : public TunDevice {
 public:
  static constexpr size_t kMtu = 1500;
  static constexpr std::string_view kNameTemplate = "dozi%d";

  // Creates a new interface (needs CAP_NET_ADMIN).
  static std::expected<LinuxTun, IoError> open();

  LinuxTun(LinuxTun&& other) noexcept;
  LinuxTun& operator=(LinuxTun&& other) noexcept;
  LinuxTun(const LinuxTun&) = delete;
  LinuxTun& operator=(const LinuxTun&) = delete;
  ~LinuxTun() override;

  std::string_view name() const override { return name_; }
  size_t mtu() const override { return kMtu; }
  std::expected<size_t, IoError> read_packet(std::span<uint8_t> buf) override;
  std::expected<size_t, IoError> write_packet(std::span<const uint8_t> packet) override;
  std::expected<void, IoError> close() override;
  int readiness_fd() const override { return fd_.load(std::memory_order_acquire); }

 private:
  LinuxTun(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}

  std::string name_;
  std::atomic<int> fd_{-1};
};

}  // namespace vonu_dozi_tun
